#include "WebBrowserDlg.h"

#include "BrowserLogging.h"
#include "IProxyPlugin.h"
#include "platform/WindowSystem.h"

#include <QCloseEvent>
#include <QPluginLoader>
#include <QTimer>

WebBrowserDlg::WebBrowserDlg(QWidget* parent)
    : QWidget(parent)
{
    qCDebug(lcBrowser) << "WebBrowserDlg::WebBrowserDlg" << this;

    setWindowFlags((windowFlags() & ~Qt::WindowTitleHint) | Qt::SplashScreen | Qt::FramelessWindowHint);
    // A close only hides the window, which is reused for the next page.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAttribute(Qt::WA_QuitOnClose, true);

    pluginLoader.reset(new QPluginLoader(QStringLiteral("proxy")));
    if (QObject* instance = pluginLoader->instance())
        proxyPlugin = qobject_cast<IProxyPlugin*>(instance);
    if (proxyPlugin)
        qCDebug(lcBrowser) << "WebBrowserDlg::WebBrowserDlg" << "load proxy plugin OK";
    else
        qCCritical(lcBrowser) << "failed to load proxy, error:" << pluginLoader->errorString();

    qCDebug(lcBrowser) << "device pixel ratio:" << devicePixelRatio();
}

WebBrowserDlg::~WebBrowserDlg()
{
    if (activeTimer)
        activeTimer->stop();
    if (heartbeatTimer)
        heartbeatTimer->stop();
    pluginLoader.reset();
}

void WebBrowserDlg::enableForeignModality(quint64 pid, WId parent)
{
    qCDebug(lcBrowser) << "WebBrowserDlg::enableForeignModality" << "modality PID: " << pid
                       << " modality parent: " << Qt::hex << Qt::showbase << parent;
    parentPid = pid;
    parentWindow = parent;

    WindowSystem* windows = WindowSystem::instance();
    windows->allowSetForeground(quint32(pid));
    windows->noteForeground(winId());
    foregroundWait.setRemainingTime(foregroundBound);

    if (!m_modal) {
        const WId own = winId();
        const WId foreground = windows->foregroundWindow();
        windows->attachInput(foreground, true);
        // On top of the others, without staying above them afterwards.
        windows->raise(own);
        windows->setForeground(own);
        windows->attachInput(foreground, false);
        windows->setFocus(own);
        windows->setActive(own);
    }

    if (pid != 0 && !activeTimer) {
        qCDebug(lcBrowser) << "WebBrowserDlg::enableForeignModality" << "start modality timer, interval: "
                           << activeInterval;
        activeTimer = new QTimer(this);
        activeTimer->setInterval(activeInterval);
        connect(activeTimer, SIGNAL(timeout()), this, SLOT(onTimeout_UpdateForActive()));
    }
    if (activeTimer)
        activeTimer->start();
}

void WebBrowserDlg::enableHeartBeat()
{
    qCDebug(lcBrowser) << "WebBrowserDlg::enableHeartBeat" << "Enabled heartbeat";
    if (!heartbeatTimer) {
        qCDebug(lcBrowser) << "WebBrowserDlg::enableHeartBeat" << "start heartbeat timer, interval: "
                           << heartbeatInterval;
        heartbeatTimer = new QTimer(this);
        heartbeatTimer->setInterval(heartbeatInterval);
        connect(heartbeatTimer, SIGNAL(timeout()), this, SLOT(onTimeout_Heartbeat()));
    }
    heartbeatTimer->start();
}

void WebBrowserDlg::stopTimers()
{
    closed = false;
    if (activeTimer)
        activeTimer->stop();
    if (heartbeatTimer)
        heartbeatTimer->stop();
}

void WebBrowserDlg::updateForActive(QWidget* window, quint64 parentPid, WId parentWindow, bool modal)
{
    if (!window->isVisible())
        window->show();

    WindowSystem* windows = WindowSystem::instance();
    const WId own = window->winId();
    const WId active = windows->activeWindow();
    const WId foreground = windows->foregroundWindow();
    if (!foreground)
        return;

    // The owner's id is widened as a signed 32-bit value. An owner that is not known (0) is no
    // process at all, not a caller whose id was not given.
    const quint32 ownerPid = windows->windowProcessId(foreground);
    const quint64 foregroundPid = quint64(qint64(qint32(ownerPid)));
    if ((ownerPid != 0 && foregroundPid == parentPid) || (active == parentWindow && parentWindow)) {
        windows->setForeground(own);
        windows->raise(own);
    }

    if (modal)
        windows->stackBelow(parentWindow, own);
    else
        windows->raise(own);
}

void WebBrowserDlg::onTimeout_UpdateForActive()
{
    // Once it has had the foreground, a modeless window never takes it back: whoever has it now,
    // the user put it there.
    WindowSystem* windows = WindowSystem::instance();
    if (!m_modal && windows->hasBeenForeground(winId())) {
        if (isForeground())
            windows->raise(winId());
        else
            closeAsNotForeground();
        return;
    }

    updateForActive(this, parentPid, parentWindow, m_modal);
    if (!m_modal && foregroundWait.hasExpired() && !isForeground())
        closeAsNotForeground();
}

bool WebBrowserDlg::isForeground() const
{
    return winId() == WindowSystem::instance()->foregroundWindow();
}

void WebBrowserDlg::closeAsNotForeground()
{
    qCDebug(lcBrowser) << "WebBrowserDlg::onTimeout_UpdateForActive" << "close modeless window as it's not foreground";
    onModelessLostFocus(true);
}

void WebBrowserDlg::onTimeout_Heartbeat()
{
    emit modalHeartbeat();
}

void WebBrowserDlg::onWindowActivateStateChange(bool active)
{
    qCDebug(lcBrowser) << "WebBrowserDlg::onWindowActivateStateChange" << active;
    // A deactivation may be told late: one from before the window had the foreground (the
    // application was losing it while the window was being shown), or one after which the window
    // is in the foreground, is not the user leaving the window.
    if (!m_modal && !active && mayBeJudged() && !isForeground())
        onModelessLostFocus(true);
}

QString WebBrowserDlg::title() const
{
    return windowTitle();
}

void WebBrowserDlg::setTitle(const QString& title)
{
    setWindowTitle(title);
}

QWidget* WebBrowserDlg::widget()
{
    return this;
}

void WebBrowserDlg::focusInEvent(QFocusEvent* event)
{
    qCDebug(lcBrowser) << "WebBrowserDlg::focusInEvent";
    QWidget::focusInEvent(event);
}

void WebBrowserDlg::closeEvent(QCloseEvent* event)
{
    Q_UNUSED(event)
    qCDebug(lcBrowser) << "WebBrowserDlg::closeEvent";
    if (activeTimer)
        activeTimer->stop();
    if (heartbeatTimer)
        heartbeatTimer->stop();
    if (closed)
        return;

    emit windowClosed();
    closed = true;

    // The caller's window gets the top back from its modal page.
    if (m_modal)
        WindowSystem::instance()->raise(parentWindow);
}

void WebBrowserDlg::showEvent(QShowEvent* event)
{
    Q_UNUSED(event)
    qCDebug(lcBrowser) << "WebBrowserDlg::showEvent";
    foregroundWait.setRemainingTime(foregroundBound);
}

bool WebBrowserDlg::mayBeJudged() const
{
    return foregroundWait.hasExpired() || WindowSystem::instance()->hasBeenForeground(winId());
}
