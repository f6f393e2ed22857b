/*
 * Fills a window with a web control and turns the control's events into window behaviour. The
 * control's object name ties its signals to the on_browser_ slots. Each navigation passes through
 * on_browser_BeforeNavigate2, which keeps the address for url() and emits addressChanged, while a
 * page closing itself or a modeless window losing the focus ends in close(). Deletion goes through
 * release(), because a page's dialog may still be running its event loop on the stack.
 */
#include "IEWebBrowserDlg.h"

#include "BrowserLogging.h"
#include "WinBrowserDlgEventFilter.h"
#include "platform/WebControl.h"

#include <QCoreApplication>
#include <QFocusEvent>
#include <QGridLayout>

namespace {

// The maker's public web site, whose cookies the pages may need.
const QString cookieHost = QStringLiteral("www.kestrova.com");
const QString logCommand = QStringLiteral("orvo://log");

// Finds the command anywhere in the address, ignoring case. The slots that test it leave such an
// address out of their own log lines.
bool isLogCommand(const QString& url)
{
    return url.contains(logCommand, Qt::CaseInsensitive);
}

} // namespace

IEWebBrowserDlg::IEWebBrowserDlg(QWidget* parent)
    : WebBrowserDlg(parent)
    , eventFilter(new WinBrowserDlgEventFilter(this))
    , lastUrl(QString())
{
    setObjectName(QStringLiteral("IEWebBrowserDlg"));

    // The filter is installed on the application, so it is handed native messages for other
    // windows as well. An application object must exist by now.
    QCoreApplication::instance()->installNativeEventFilter(eventFilter);
    connect(eventFilter, &WinBrowserDlgEventFilter::appActivateStateChange, this,
            &WebBrowserDlg::onWindowActivateStateChange);

    control = new WebControl(parent);
    // connectSlotsByName matches this name against the on_browser_ prefix, so the name must be set
    // before that call, and renaming one side alone disconnects all the slots.
    control->setObjectName(QStringLiteral("browser"));

    auto* layout = new QGridLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(control);
    // The control was created under this window's parent; setting the layout makes it a child of
    // this window. connectSlotsByName searches only the children, so it has to come later.
    setLayout(layout);

    control->acceptCookiesFrom(cookieHost);
    qCDebug(lcBrowser) << "IEWebBrowserDlg::IEWebBrowserDlg" << " cookie enabled for host: " << cookieHost;

    // The only connection by name: a second one would deliver every event of the control twice.
    QMetaObject::connectSlotsByName(this);
}

IEWebBrowserDlg::~IEWebBrowserDlg()
{
    // At shutdown the application object may be gone already, and the filter's registration with
    // it.
    if (QCoreApplication* application = QCoreApplication::instance())
        application->removeNativeEventFilter(eventFilter);
    delete eventFilter;
    delete control;
}

void IEWebBrowserDlg::release()
{
    // The dialogs are told to end first. If one is still showing, its event loop is on the call
    // stack above the control, and deleting now would pull the control from under it.
    control->endDialogs();
    if (!control->showsDialog()) {
        // No member may be touched after this, and the caller's pointer is dead as well.
        delete this;
        return;
    }
    hide();
    // deleteLater waits for the event loop, so the control is not destroyed inside its own signal.
    // Until then the window lives on, hidden.
    connect(control, &WebControl::dialogsClosed, this, &QObject::deleteLater);
}

void IEWebBrowserDlg::navigate(const QUrl& url)
{
    // An invalid address is ignored and the current page stays. lastUrl is not set here but when
    // the control announces the navigation.
    if (url.isValid())
        control->navigate(url.toString());
}

void IEWebBrowserDlg::reserved1()
{
}

void IEWebBrowserDlg::reserved2()
{
}

void IEWebBrowserDlg::reserved3(const QVariant& value)
{
    Q_UNUSED(value)
}

QUrl IEWebBrowserDlg::url() const
{
    return lastUrl;
}

QString IEWebBrowserDlg::title() const
{
    return QString();
}

void IEWebBrowserDlg::setTitle(const QString& title)
{
    control->setWindowTitle(title);
}

void IEWebBrowserDlg::focusOutEvent(QFocusEvent* event)
{
    qCDebug(lcBrowser) << "IEWebBrowserDlg::focusOutEvent";
    if (!event)
        return;
    qCDebug(lcBrowser) << "IEWebBrowserDlg::focusOutEvent";
    // Focus loss closes only a modeless window. Passing false spares it when the focus has merely
    // moved into the control.
    if (!modal() && mayBeJudged())
        onModelessLostFocus(false);
    QWidget::focusOutEvent(event);
}

void IEWebBrowserDlg::onModelessLostFocus(bool force)
{
    qCDebug(lcBrowser) << "IEWebBrowserDlg::onModelessLostFocus" << force;
    // A window already hidden is not closed a second time.
    if (!isVisible())
        return;
    if (force || !control->hasFocus()) {
        qCDebug(lcBrowser) << "IEWebBrowserDlg::onModelessLostFocus" << " close window";
        close();
    } else {
        qCDebug(lcBrowser) << "IEWebBrowserDlg::onModelessLostFocus" << "ignore lost focus event";
    }
}

void IEWebBrowserDlg::on_browser_WindowClosing(bool IsChildWindow, bool& Cancel)
{
    // Cancelled in both cases, so the control does not carry out the close itself. For the main
    // window close() takes its place; for a child window nothing more happens.
    Cancel = true;
    qCDebug(lcBrowser) << "IEWebBrowserDlg::on_browser_WindowClosing" << "isChildWindow:" << IsChildWindow
                       << "Cancel:" << Cancel;
    if (!IsChildWindow)
        close();
    else
        qCDebug(lcBrowser) << "IEWebBrowserDlg::on_browser_WindowClosing"
                           << "ignore window closing event for child window";
}

void IEWebBrowserDlg::on_browser_BeforeNavigate2(QObject* pDisp, QVariant& URL, QVariant& Flags,
                                                 QVariant& TargetFrameName, QVariant& PostData,
                                                 QVariant& Headers, bool& Cancel)
{
    Q_UNUSED(pDisp)
    Q_UNUSED(Flags)
    Q_UNUSED(TargetFrameName)
    Q_UNUSED(PostData)
    Q_UNUSED(Headers)
    Q_UNUSED(Cancel)
    const QString text = URL.toString();
    if (!isLogCommand(text))
        qCDebug(lcBrowser) << "IEWebBrowserDlg::on_browser_BeforeNavigate2" << text;

    const QUrl url(text, QUrl::TolerantMode);
    // An invalid address leaves the previous one in place, though addressChanged is still emitted
    // for it.
    if (url.isValid())
        lastUrl = url;
    // Puts the focus in the control, which is where onModelessLostFocus looks before it closes the
    // window.
    control->setFocus(Qt::OtherFocusReason);
    emit addressChanged(url);
}

void IEWebBrowserDlg::on_browser_NavigateComplete2(QObject* pDisp, QVariant& URL)
{
    Q_UNUSED(pDisp)
    const QString text = URL.toString();
    if (!isLogCommand(text))
        qCDebug(lcBrowser) << "IEWebBrowserDlg::on_browser_NavigateComplete2" << text;
    else
        qCDebug(lcBrowser) << "IEWebBrowserDlg::on_browser_NavigateComplete2";
}

void IEWebBrowserDlg::on_browser_NavigateError(QObject* pDisp, QVariant& URL, QVariant& Frame,
                                               QVariant& StatusCode, bool& Cancel)
{
    Q_UNUSED(pDisp)
    const QString text = URL.toString();
    if (!isLogCommand(text))
        qCDebug(lcBrowser) << "IEWebBrowserDlg::on_browser_NavigateError" << text << Frame.toString()
                           << "Http Status or URL Moniker Error Codes: " << StatusCode.toLongLong();
    // Keeps the control from going on to its own error page; this holds for log commands too,
    // whose failure is not logged.
    Cancel = true;
}

// This slot and those below only write a debug line. Their names and parameters must still match
// the control's signals, or connectSlotsByName leaves them unconnected.
void IEWebBrowserDlg::on_browser_DocumentComplete(QObject* pDisp, QVariant& URL)
{
    Q_UNUSED(pDisp)
    qCDebug(lcBrowser) << "IEWebBrowserDlg::on_browser_DocumentComplete" << URL.toString();
}

void IEWebBrowserDlg::on_browser_WindowActivate()
{
    qCDebug(lcBrowser) << "IEWebBrowserDlg::on_browser_WindowActivate";
}

// Only the code is logged; the three texts are dropped.
void IEWebBrowserDlg::on_browser_exception(int code, QString source, QString disc, QString help)
{
    Q_UNUSED(source)
    Q_UNUSED(disc)
    Q_UNUSED(help)
    qCDebug(lcBrowser) << "IEWebBrowserDlg::on_browser_exception" << code;
}

void IEWebBrowserDlg::on_browser_RedirectXDomainBlocked(QObject* pDisp, QVariant& StartURL, QVariant& RedirectURL,
                                                        QVariant& Frame, QVariant& StatusCode)
{
    Q_UNUSED(pDisp)
    Q_UNUSED(Frame)
    Q_UNUSED(StatusCode)
    qCDebug(lcBrowser) << "IEWebBrowserDlg::on_browser_RedirectXDomainBlocked" << StartURL.toString()
                       << RedirectURL.toString();
}

// QWidget emits this signal only under the Qt::CustomContextMenu policy; no menu is shown in
// answer.
void IEWebBrowserDlg::on_browser_customContextMenuRequested(QPoint pos)
{
    Q_UNUSED(pos)
    qCDebug(lcBrowser) << "IEWebBrowserDlg::on_browser_customContextMenuRequested";
}

void IEWebBrowserDlg::on_browser_CommandStateChange(int Command, bool Enable)
{
    Q_UNUSED(Enable)
    qCDebug(lcBrowser) << "IEWebBrowserDlg::on_browser_CommandStateChange" << " command: " << Command;
}

void IEWebBrowserDlg::on_browser_BeforeScriptExecute(QObject* pDispWindow)
{
    Q_UNUSED(pDispWindow)
    qCDebug(lcBrowser) << "IEWebBrowserDlg::on_browser_BeforeScriptExecute";
}
