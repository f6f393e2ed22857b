/*
 * Stands between the agent and the browser engine: a request signal goes straight to the engine,
 * and each engine signal comes back as a call id, a status and a serialised response in pushData.
 * The engine exists only from initialize to uninitialize; outside that span requests reach no
 * engine and getBrowser returns null. Window events and DPI answers share serializeMessage, whose
 * exception is caught in the slot that called it.
 */
#include "BrowserPlugin.h"

#include "BrowserEngine.h"
#include "BrowserLogging.h"
#include "ui.pb.h"

#include <stdexcept>
#include <string>

namespace {

// These numbers leave the plug-in as the status argument of pushData, so renumbering them changes
// what the receiver is told.
enum Status { StatusOk = 0, StatusInvalidRequest = 1, StatusExecutionError = 2 };

} // namespace

BrowserPlugin::BrowserPlugin()
{
    qCDebug(lcBrowser) << "BrowserPlugin::BrowserPlugin";
}

BrowserPlugin::~BrowserPlugin() = default;

QString BrowserPlugin::name() const
{
    return QStringLiteral("BROWSER");
}

QObject* BrowserPlugin::object()
{
    return this;
}

void BrowserPlugin::initialize(GlobalInfo* globalInfo)
{
    Q_UNUSED(globalInfo)
    qCDebug(lcBrowser) << "BrowserPlugin::initialize";

    // The new engine is in place before the old one goes.
    QScopedPointer<BrowserEngine> previous(engine.take());
    // The engine has no QObject parent; the scoped pointer alone owns it.
    engine.reset(new BrowserEngine);
    // Deleting the old engine also drops its connections, so after a second initialize a request
    // is still answered by one engine only.
    previous.reset();

    connect(this, &BrowserPlugin::processRequest, engine.data(), &BrowserEngine::onProcessRequest);
    connect(engine.data(), &BrowserEngine::invalidRequest, this, &BrowserPlugin::onInvalidRequest);
    connect(engine.data(), &BrowserEngine::windowClosed, this, &BrowserPlugin::onNotify_WindowClosed);
    connect(engine.data(), &BrowserEngine::windowOpened, this, &BrowserPlugin::onNotify_WindowOpened);
    connect(engine.data(), &BrowserEngine::modalHeartbeatResponse, this, &BrowserPlugin::onNotify_ModalHeartbeated);
    connect(engine.data(), &BrowserEngine::windowDpiReceived, this, &BrowserPlugin::onWindowDpiReceived);
}

void BrowserPlugin::uninitialize()
{
    qCDebug(lcBrowser) << "BrowserPlugin::uninitialize";
    // take() empties the member before the engine is destroyed at the end of the scope, so
    // getBrowser already returns null while the window is being torn down. Without an engine this
    // does nothing.
    QScopedPointer<BrowserEngine> previous(engine.take());
}

IAgentWebBrowser* BrowserPlugin::getBrowser() const
{
    return engine ? engine->browser() : nullptr;
}

QByteArray BrowserPlugin::serializeMessage(const google::protobuf::Message& message)
{
    std::string bytes;
    if (!message.SerializeToString(&bytes))
        throw std::runtime_error("Protobuff serialization error");
    // The bytes are copied, so the local string may go. Protobuf refuses to serialise a message
    // over 2 GB, which keeps the size within an int.
    return QByteArray(bytes.data(), int(bytes.size()));
}

void BrowserPlugin::onInvalidRequest(int callId)
{
    qCDebug(lcBrowser) << "The browser request is not valid, callId(" << callId << ")";
    // The refusal goes out under the request's own call id, with no body.
    emit pushData(callId, StatusInvalidRequest, QByteArray());
}

void BrowserPlugin::onNotify_WindowClosed(int callId, WId handle, bool modal, int wndOpenCallId, QString sdkId)
{
    qCDebug(lcBrowser) << "BrowserPlugin::onNotify_WindowClosed" << "[callId]:" << callId << "[is modal]:" << modal
                       << "[handle]" << Qt::hex << Qt::showbase << handle;
    agent::UiResponse response;
    // A modal close comes under the call id that opened the window, so it needs no further
    // reference. A modeless close comes under the push id, so the opening call travels in
    // messageid: for call 7, callId is -3 and messageid is 7. The handle is logged but not sent.
    if (modal) {
        agent::UiResponse_ModalClose* close = response.mutable_modal_close();
        close->set_result(agent::UiResponse_ModalClose_UIResult_UI_OK);
        close->set_sdk_id(sdkId.toStdString());
    } else {
        agent::UiResponse_ModelessClose* close = response.mutable_modeless_close();
        close->set_messageid(wndOpenCallId);
        close->set_sdk_id(sdkId.toStdString());
    }
    // A failure is only logged here; the receiver gets no message for this event.
    try {
        emit pushData(callId, StatusOk, serializeMessage(response));
    } catch (const std::runtime_error& error) {
        qCWarning(lcBrowser) << "can't notify window closed. error: " << error.what();
    }
}

void BrowserPlugin::onNotify_WindowOpened(int callId, WId handle, bool modal, QString sdkId)
{
    qCDebug(lcBrowser) << "BrowserPlugin::onNotify_WindowOpened" << "callId:" << callId << "handle:" << Qt::hex
                       << Qt::showbase << handle << Qt::dec << Qt::noshowbase << "modal:" << modal;
    // Native handles are 32 bits wide and travel zero-extended.
    const quint64 wideHandle = quint64(quint32(handle));
    agent::UiResponse response;
    if (modal) {
        agent::UiResponse_ModalOpen* open = response.mutable_modal_open();
        // A zero handle is reported as an error for a modal window. The modeless answer sets no
        // result, so there the zero handle itself is the only sign.
        open->set_result(handle == 0 ? agent::UiResponse_ModalOpen_UIResult_UI_ERROR
                                     : agent::UiResponse_ModalOpen_UIResult_UI_OK);
        open->set_handle(wideHandle);
        open->set_sdk_id(sdkId.toStdString());
    } else {
        agent::UiResponse_ModelessOpen* open = response.mutable_modeless_open();
        open->set_handle(wideHandle);
        open->set_sdk_id(sdkId.toStdString());
    }
    try {
        emit pushData(callId, StatusOk, serializeMessage(response));
    } catch (const std::runtime_error& error) {
        qCWarning(lcBrowser) << "can't notify window opened. error: " << error.what();
    }
}

void BrowserPlugin::onNotify_ModalHeartbeated(int callId, WId handle)
{
    qCDebug(lcBrowser) << "BrowserPlugin::onNotify_ModalHeartbeated";
    agent::UiResponse response;
    // The handle takes the same zero-extended 32-bit form as in the opened message, so the
    // receiver can match the two.
    response.mutable_modal_heartbeat()->set_handle(quint64(quint32(handle)));
    try {
        emit pushData(callId, StatusOk, serializeMessage(response));
    } catch (const std::runtime_error& error) {
        qCWarning(lcBrowser) << "can't send heartbeat. error: " << error.what();
    }
}

void BrowserPlugin::onWindowDpiReceived(int callId, int dpiX)
{
    qCDebug(lcBrowser) << "BrowserPlugin::onWindowDpiReceived";
    agent::UiResponse response;
    response.mutable_window_dpi()->set_logical_x(dpiX);
    // Unlike the window events, a failure here is also answered, with StatusExecutionError and an
    // empty body, so the DPI request does not go without a reply.
    try {
        emit pushData(callId, StatusOk, serializeMessage(response));
    } catch (const std::runtime_error& error) {
        qCWarning(lcBrowser) << "exception when sending window dpi, error: " << error.what();
        emit pushData(callId, StatusExecutionError, QByteArray());
    }
}
