/*
 * Turns serialised UI requests into actions on one browser window and reports the outcome through
 * signals. onProcessRequest parses a request and dispatches it by its command; opening reuses the
 * window built in the constructor, and the call id and sdk id stored on the way are what the later
 * close report carries. The window sits in a QPointer that turns null once it is deleted, so the
 * slots test it before use.
 */
#include "BrowserEngine.h"

#include "BrowserLogging.h"
#include "IEWebBrowserDlg.h"
#include "ScreenLookup.h"
#include "ui.pb.h"

#include <QCoreApplication>
#include <QSizePolicy>
#include <QUrlQuery>

#include <string>

namespace {

const QString closeCommand = QStringLiteral("orvo://close");
const QString logCommand = QStringLiteral("orvo://log");

} // namespace

BrowserEngine::BrowserEngine(QObject* parent)
    : QObject(parent)
{
    qCDebug(lcBrowser) << "BrowserEngine::BrowserEngine" << this;

    window = new IEWebBrowserDlg(nullptr);
    window->setWindowTitle(QStringLiteral("IE WebBrowser"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    policy.setHeightForWidth(window->sizePolicy().hasHeightForWidth());
    window->setSizePolicy(policy);

    connect(window, &WebBrowserDlg::windowClosed, this, &BrowserEngine::onWindowClosed, Qt::DirectConnection);
    connect(window, &WebBrowserDlg::addressChanged, this, &BrowserEngine::onAddressChanged, Qt::QueuedConnection);
    connect(window, &WebBrowserDlg::modalHeartbeat, this, &BrowserEngine::onModalHeartbeat, Qt::QueuedConnection);
    // The window has connected its control's events by name already.

    // A web page still alive when the application object goes takes the process down with it.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &BrowserEngine::deleteWindow);
}

BrowserEngine::~BrowserEngine()
{
    deleteWindow();
}

void BrowserEngine::deleteWindow()
{
    // Once the application object has gone, deleting a web page only crashes: leave it to the
    // end of the process.
    if (window && QCoreApplication::instance()) {
        // Cutting the connections first keeps whatever release() does to the window from being
        // reported. release() may put the deletion off, so the window can outlive this pointer.
        window->disconnect(this);
        window->release();
    }
    // Cleared even when the window is left alive, so the destructor's call after aboutToQuit finds
    // nothing to do.
    window = nullptr;
}

IAgentWebBrowser* BrowserEngine::browser() const
{
    return window.data();
}

void BrowserEngine::onProcessRequest(const QByteArray& data, int callId)
{
    agent::UiRequest request;
    if (!request.ParseFromString(std::string(data.constData(), size_t(data.size())))) {
        qCWarning(lcBrowser) << "Unable to parse UI request:" << data;
        emit invalidRequest(callId);
        return;
    }

    // Bytes that parse but set no command, or one not listed here, end in the default branch and
    // are answered as invalid.
    switch (request.Command_case()) {
    case agent::UiRequest::kOpenWindow:
        // Stored before the window opens: a close can be reported while onOpenWindow is still
        // running, and onWindowClosed reads this id.
        openCallId = callId;
        onOpenWindow(request.open_window(), callId);
        break;
    case agent::UiRequest::kGetWindowDpi:
        onGetWindowDpi(request.get_window_dpi(), callId);
        break;
    default:
        qCWarning(lcBrowser) << "Unsupported browser command" << int(request.Command_case());
        emit invalidRequest(callId);
        break;
    }
}

void BrowserEngine::onOpenWindow(const agent::UiRequest_OpenWindow& request, int callId)
{
    qCDebug(lcBrowser) << "BrowserEngine::onOpenWindow";
    if (!window)
        return;

    sdkId = QString::fromStdString(request.sdk_id());

    // The address ends at its first NUL byte.
    const QByteArray address(request.content().url().c_str());
    QUrl url(QString::fromUtf8(address), QUrl::TolerantMode);
    QUrlQuery query(url.query());

    const agent::UiRequest_Window& placement = request.window();
    // The sides are unsigned 32-bit: read whole, never wrapped into a negative int.
    const qint64 width = placement.width();
    const qint64 height = placement.height();
    const QPoint pt1(placement.x_anchor(), placement.y_anchor());
    const QPoint pt2(placement.x2_anchor(), placement.y2_anchor());
    const bool modal = placement.modal();
    const bool display = placement.display();
    const quint64 parentPid = placement.parent_pid();
    // The handle is cut to its low 32 bits and widened with zeros: 0xFFFFFFFF80010A2C becomes
    // 0x80010A2C.
    const WId parentHandle = WId(quint32(placement.parent_handle()));

    // The page's own query items stay in front: for call 7, an address ending in ?a=1 becomes
    // ?a=1&msgId=7, with the scale added after it.
    query.addQueryItem(QStringLiteral("msgId"), QString::number(callId));
    const DesktopScreenLookup screens;
    const double scale = WindowPlacement::scaleFor(
        WindowPlacement::dpiAt(screens, WindowPlacement::dpiPoint(modal, pt1, pt2)));
    query.addQueryItem(QStringLiteral("scale"), WindowPlacement::scaleText(scale));
    qCDebug(lcBrowser) << "scale: " << scale;
    url.setQuery(query);

    window->stopTimers();
    // No screen holds a window larger than itself, and the engine cannot even paint one: the
    // window is at most the available area of the screen it is placed on.
    const QRect area = screens.screenAt(pt2).availableGeometry;
    // The limit is applied after scaling, so a high scale cannot push the window past the screen
    // area. The size must be set before positionWindow, which computes from window->size().
    window->resize(WindowPlacement::boundedSize(WindowPlacement::scaledSize(width, height, scale), area));
    positionWindow(window, modal, pt1, pt2);
    window->setModal(modal);
    window->setHidden(!display);
    window->enableForeignModality(parentPid, parentHandle);
    window->navigate(url);

    // winId() creates the native window if there is none yet, so a window that stays hidden has a
    // handle to report as well.
    const WId handle = window->winId();
    qCDebug(lcBrowser) << "BrowserEngine::onOpenWindow" << "create new window, [handle]:" << Qt::hex << Qt::showbase
                       << handle << Qt::dec << Qt::noshowbase << "[is modal]:" << modal << "[display]:" << display;
    // A modal window opens under pushId and closes under its call id; a modeless one does the
    // reverse. For call 7, modal gives -3 then 7, modeless 7 then -3.
    emit windowOpened(modal ? pushId : callId, handle, modal, sdkId);
    // Receivers run during the emit and may cause the window to be deleted, hence the second test.
    if (!window)
        return;

    if (modal) {
        window->enableHeartBeat();
        window->raise();
        window->activateWindow();
        // Pending events, a close among them, are handled inside this call, so the window must not
        // be used after it without a new test.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    } else {
        window->show();
        window->activateWindow();
        window->raise();
        window->setFocus(Qt::OtherFocusReason);
    }
}

void BrowserEngine::onGetWindowDpi(const agent::UiRequest_GetWindowDpi& request, int callId)
{
    qCDebug(lcBrowser) << "BrowserEngine::onGetWindowDpi";
    const QPoint pt1(request.x_anchor(), request.y_anchor());
    const QPoint pt2(request.x2_anchor(), request.y2_anchor());
    // The point is chosen as in onOpenWindow, so the answer is the DPI from which a window with
    // the same anchors would get its scale.
    const int dpi = WindowPlacement::dpiAt(DesktopScreenLookup(),
                                           WindowPlacement::dpiPoint(request.modal(), pt1, pt2));
    emit windowDpiReceived(callId, dpi);
}

void BrowserEngine::positionWindow(QWidget* window, bool modal, const QPoint& pt1, const QPoint& pt2)
{
    window->move(WindowPlacement::position(window->size(), modal, pt1, pt2, DesktopScreenLookup()));
}

void BrowserEngine::onWindowClosed()
{
    qCDebug(lcBrowser) << "BrowserEngine::onWindowClosed" << "call id:" << openCallId;
    // With the window gone, the close is reported as modeless, under pushId and with a zero
    // handle.
    const bool modal = window && window->modal();
    const WId handle = window ? window->winId() : 0;
    emit windowClosed(modal ? openCallId : pushId, handle, modal, openCallId, sdkId);
}

void BrowserEngine::onModalHeartbeat()
{
    qCDebug(lcBrowser) << "BrowserEngine::onModalHeartbeat";
    // A beat still queued when the window closed would tell of a window already reported closed.
    if (!window || window->isClosed())
        return;
    emit modalHeartbeatResponse(pushId, window->winId());
}

void BrowserEngine::onAddressChanged(const QUrl& url)
{
    if (!window)
        return;
    const QString text = url.toString();
    if (text.startsWith(closeCommand, Qt::CaseInsensitive)) {
        qCDebug(lcBrowser) << "close window using orvo scheme";
        window->close();
    } else if (text.startsWith(logCommand, Qt::CaseInsensitive)) {
        qCDebug(lcBrowser) << "WebUI:" << QUrlQuery(url).queryItemValue(QStringLiteral("msg"), QUrl::FullyDecoded);
    }
}
