/*
 * Connects the agent to its service and carries requests and answers between the service and the
 * plug-ins. A received text is parsed, then either handled here or packed and passed to a plug-in,
 * whose answer comes back through onPluginNotify(). m_pendingRequests remembers which plug-in type
 * each call id belongs to, since that type is needed to unpack the answer. Answers that arrive
 * without a usable connection wait in m_queue until onConnected() has registered the agent again.
 * A lost connection is retried a limited number of times, after which closed() is emitted.
 */
#include "CommandProcessor.h"

#include "AppLogging.h"
#include "CerBase.h"
#include "Config.h"
#include "Environment.h"
#include "Logging.h"
#include "PluginPayload.h"
#include "PluginsManager.h"
#include "ProtocolDebug.h"
#include "ServiceAddress.h"
#include "TimerInterval.h"
#include "WireForm.h"

#include <QCoreApplication>

#include <chrono>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <utility>

namespace {

// Ticks are 100 ns long. Only differences between two readings are used, to log how long a request
// took.
qint64 wallClockTicks()
{
    using Ticks = std::chrono::duration<qint64, std::ratio<1, 10000000>>;
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

qint64 processId()
{
    return QCoreApplication::applicationPid();
}

// Must name the same actions as the switch in processInternalCommand(): one listed only here would
// be dropped there without a reply, and one listed only there would go to the plug-ins.
bool isInternalCommand(const agent::Service2Agent& request)
{
    switch (request.Action_case()) {
    case agent::Service2Agent::kExit:
    case agent::Service2Agent::kExtendEnvVars:
    case agent::Service2Agent::kInit:
    case agent::Service2Agent::kUpdate:
        return true;
    default:
        return false;
    }
}

// Reads a process id the way std::stol does: leading white space, an optional sign, the longest
// run of decimal digits; what follows is ignored. False when there are no digits or the number
// does not fit a 32-bit int.
bool parseProcessId(const std::string& text, int* pid)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    const size_t digitsStart = i;
    qint64 value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Stops before qint64 can overflow on a long run of digits. The bound is one above the int
        // maximum because the sign is not applied yet: 2147483648 must pass here so that
        // "-2147483648" is accepted.
        if (value > qint64(std::numeric_limits<int>::max()) + 1)
            return false;
    }
    if (i == digitsStart)
        return false;
    if (negative)
        value = -value;
    // Refuses the one magnitude that is valid only with a minus sign, so "2147483648" fails here.
    // " 42abc" gives 42.
    if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min())
        return false;
    *pid = static_cast<int>(value);
    return true;
}

// A reply or notification with its id and status, and no member yet.
agent::Agent2Service envelope(int messageId, agent::AgentExecutionStatus status)
{
    agent::Agent2Service message;
    message.set_message_id(messageId);
    message.set_status(status);
    return message;
}

QString text(const std::string& bytes)
{
    return QString::fromStdString(bytes);
}

} // namespace

CommandProcessor::CommandProcessor(Config* config, PluginsManager* pluginsManager, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_pluginsManager(pluginsManager)
    , m_messenger(config->pingInterval(), config->pongTimeout())
{
    // Standing entries for messages that plug-ins send without a request. sendPluginResponse()
    // finds the plug-in type through them and does not remove them. Their start time of 0 is not
    // read, since negative ids get no timing.
    m_pendingRequests.insert(-2, {PluginVamo, 0});
    m_pendingRequests.insert(-3, {PluginBrowser, 0});

    if (lcApp().isCriticalEnabled()) {
        qCCritical(lcApp) << "Start Agent with PID" << processId() << "and version" << m_config->agentVersion()
                          << "in" << (m_config->isGuiMode() ? "non-silent" : "silent")
                          << "mode; Agent config path:" << logConfigPath()
                          << "CER:" << qEnvironmentVariableIsEmpty("CER_LIC_DISABLE");
    }

    m_serviceUrl = detectServiceAddress(m_config->isThinClient());
    qCDebug(lcApp) << "Connecting to: " << m_serviceUrl;

    // The signals are connected before connectToService(), so that no early result is missed.
    // textMessageReceived is left out here because onConnected() attaches it for each connection.
    connect(&m_messenger, &Messenger::connected, this, &CommandProcessor::onConnected);
    connect(&m_messenger, &Messenger::disconnected, this, &CommandProcessor::onDisconnected);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &CommandProcessor::onReconnectTimer);
    connect(this, &CommandProcessor::sendDataString, &m_messenger, &Messenger::onSendData);
    // One timeout stands for one attempt; onDisconnected() starts the timer again if another is
    // due.
    m_reconnectTimer.setSingleShot(true);

    m_messenger.connectToService(m_serviceUrl);
}

CommandProcessor::~CommandProcessor()
{
    if (lcApp().isCriticalEnabled())
        qCCritical(lcApp) << "Exit agent with PID" << processId();
}

void CommandProcessor::onTextMessageReceived(QString message)
{
    qCDebug(lcApp) << "[Service] -> [Agent]:" << message;

    agent::Service2Agent request;
    // A QString's UTF-8 is always well formed: its unpaired surrogates become "?".
    const QByteArray text = message.toUtf8();
    const auto status = WireForm::readRequest(text.constData(), size_t(text.size()), &request, WireForm::Utf8::Trusted);
    if (!status.ok()) {
        qCCritical(lcApp) << "Unable to parse request with error code" << static_cast<int>(status.code())
                          << "and request" << message;
        // A text that cannot be parsed yields no id to answer to, so the error goes out under the
        // push notification id.
        sendError(agent::CMD_ID_PUSH_NOTIFICATION, agent::STATUS_INVALID_REQUEST);
        return;
    }

    // Such a request is dropped with a warning alone; the service gets no reply to it.
    if (request.message_id() <= agent::CMD_RESERVED_BEGIN) {
        qCWarning(lcApp) << "Invalid command ID (" << request.message_id() << ") detected."
                         << "commands with id <=" << agent::CMD_RESERVED_BEGIN << "are reserved by Agent.";
        return;
    }

    if (isInternalCommand(request))
        processInternalCommand(request);
    else
        executePluginCommand(request);
}

void CommandProcessor::processInternalCommand(const agent::Service2Agent& request)
{
    switch (request.Action_case()) {
    case agent::Service2Agent::kExit:
        onExitRequest(request);
        break;
    case agent::Service2Agent::kExtendEnvVars:
        onExtendEnvVars(request);
        break;
    case agent::Service2Agent::kInit:
        onInitRequest(request);
        break;
    case agent::Service2Agent::kUpdate:
        onUpdateRequest(request);
        break;
    default:
        break;
    }
}

void CommandProcessor::onExitRequest(const agent::Service2Agent& request)
{
    // A negative timeout leaves the configured exit timeout unchanged, while 0 is taken as a
    // value.
    const int timeout = request.exit().timout();
    qCDebug(lcApp) << "Exit with timeout" << timeout << "being requested";

    agent::Agent2Service reply = envelope(request.message_id(), agent::STATUS_OK);
    reply.mutable_exit();
    // The reply has to go out before the disconnect below, which closes the way to the service.
    sendMessage(reply);

    if (timeout >= 0)
        m_config->setExitTimeout(timeout);
    // Set before disconnecting, because onDisconnected() reads it to choose between emitting
    // closed() and trying to reconnect.
    m_exitRequested = true;
    m_messenger.disconnectFromService();
}

void CommandProcessor::onExtendEnvVars(const agent::Service2Agent& request)
{
    qCDebug(lcApp) << "Extend env vars (key=value):";

    // One failure does not stop the loop: the remaining variables are still set and those already
    // set stay, but the single reply then reports an execution error for the whole request.
    auto status = agent::STATUS_OK;
    for (const auto& [key, value] : request.extend_env_vars().variables()) {
        if (Platform::setEnvironmentVariable(QByteArray::fromStdString(key), QByteArray::fromStdString(value))) {
            qCDebug(lcApp) << text(key) << "=" << text(value);
        } else {
            status = agent::STATUS_COMMAND_EXECUTION_ERROR;
            qCWarning(lcApp) << "error in setting env var" << text(key) << "=" << text(value);
        }
    }

    agent::Agent2Service reply = envelope(request.message_id(), status);
    reply.mutable_extend_env_vars();
    sendMessage(reply);
}

void CommandProcessor::onInitRequest(const agent::Service2Agent& request)
{
    const agent::Service2Agent_InitRequest& init = request.init();

    // A process id that is not a number is refused; the agent keeps the one it had.
    int pid = 0;
    // Checked before anything is changed, so a refused request leaves the locale as it was too.
    if (!parseProcessId(init.sdk_id(), &pid)) {
        qCWarning(lcApp) << "Invalid SDK PID" << text(init.sdk_id()) << "in request" << request.message_id();
        sendError(request.message_id(), agent::STATUS_INVALID_REQUEST);
        return;
    }

    qCDebug(lcApp) << "SDK PID:" << pid << "locale:" << text(init.locale());
    m_config->setSdkPid(pid);
    // An empty locale means no change here. Passed on, it would replace the reporter's stored
    // locale with an empty one.
    if (!init.locale().empty())
        CerBase::instance()->setLocale(text(init.locale()));

    agent::Agent2Service reply = envelope(request.message_id(), agent::STATUS_OK);
    reply.mutable_init();
    sendMessage(reply);
}

void CommandProcessor::onUpdateRequest(const agent::Service2Agent& request)
{
    const agent::Service2Agent_UpdateRequest& update = request.update();
    qCDebug(lcApp) << "Prod Name: " << text(update.prod_name()) << "Prod Version: " << text(update.prod_ver())
                   << "License Name: " << text(update.lic_name()) << "Serial Nr: " << text(update.lic_serial_nr())
                   << "for Agent PID: " << processId();

    CerBase* reporter = CerBase::instance();
    // All four details are overwritten on each update, so an empty field clears the earlier value,
    // except that the reporter puts its placeholder in place of an empty serial number. Each
    // setter prepares a new crash report plan, so a crash between two of them reports the details
    // set so far.
    reporter->setProductName(update.prod_name());
    reporter->setProductVersion(update.prod_ver());
    reporter->setLicenseName(update.lic_name());
    reporter->setSerialNumber(update.lic_serial_nr());

    agent::Agent2Service reply = envelope(request.message_id(), agent::STATUS_OK);
    reply.mutable_update();
    sendMessage(reply);
}

void CommandProcessor::executePluginCommand(const agent::Service2Agent& request)
{
    const int messageId = request.message_id();
    try {
        // Packing gives both the plug-in type and the bytes for it. The type is stored with the id
        // because the answer brings only the id, a status and data.
        const auto [type, bytes] = packAction(request);
        PluginInterface* plugin = m_pluginsManager->getPlugin(type, this);
        // Pending before the call: a plug-in may answer before processRequest returns.
        m_pendingRequests.insert(messageId, {type, wallClockTicks()});
        qCDebug(lcApp) << "Executing" << plugin->name() << "command" << messageId;
        plugin->processRequest(bytes, messageId);
    } catch (const std::exception& e) {
        // Failures in packing, in finding the plug-in and in the plug-in itself end here, so the
        // service gets an error reply under its own id and the agent goes on.
        qCCritical(lcApp) << "execution error:" << e.what() << "for command:" << messageId;
        sendError(messageId, agent::STATUS_COMMAND_EXECUTION_ERROR);
    }
}

void CommandProcessor::onConnected()
{
    // The registration is sent first on every connection, ahead of the answers that
    // flushPendingResponses() sends at the end.
    sendMessage(registerMessage());
    // The unique connection keeps a repeated connected signal from attaching the slot twice, which
    // would run each request twice.
    connect(&m_messenger, &Messenger::textMessageReceived, this, &CommandProcessor::onTextMessageReceived,
            Qt::UniqueConnection);
    // The attempt limit therefore applies to failures in a row, not to the agent's whole life.
    m_attemptCount = 0;
    m_connected = true;
    qCDebug(lcApp) << "Connection with Service established successfully" << m_serviceUrl;
    flushPendingResponses();
}

void CommandProcessor::onDisconnected()
{
    // From here on onPluginNotify() queues answers instead of sending them.
    m_connected = false;
    disconnect(&m_messenger, &Messenger::textMessageReceived, this, &CommandProcessor::onTextMessageReceived);

    if (m_exitRequested) {
        qCDebug(lcApp) << "Terminating Agent with PID" << processId();
        emit closed();
        return;
    }

    // With 3 attempts allowed, the first three disconnects each start the timer and the fourth
    // emits closed(), unless a successful connection in between has reset the count. With 0
    // allowed, the first disconnect ends the agent's work.
    if (m_attemptCount < m_config->reconnectAttempts()) {
        ++m_attemptCount;
        qCDebug(lcApp) << "Connection lost, next reconnection attempt in" << m_config->reconnectInterval()
                       << "sec. Attempt" << m_attemptCount << "of" << m_config->reconnectAttempts();
        // A negative interval would leave the timer stopped, and the agent waiting for ever.
        m_reconnectTimer.start(qMax(0, millisecondsFromSeconds(m_config->reconnectInterval())));
    } else {
        qCCritical(lcApp) << "Unable to reconnect in " << m_attemptCount << "attempts. Exiting!";
        emit closed();
    }
}

void CommandProcessor::onReconnectTimer()
{
    // Detected anew each time, so that a changed address takes effect.
    m_serviceUrl = detectServiceAddress(m_config->isThinClient());
    m_messenger.connectToService(m_serviceUrl);
}

// An answer that is queued keeps its entry in m_pendingRequests, because only sendPluginResponse()
// removes entries. The plug-in type can thus still be found after the reconnect, and the logged
// processing time then includes the wait.
void CommandProcessor::onPluginNotify(int callId, int status, QByteArray data)
{
    const auto statusValue = static_cast<agent::AgentExecutionStatus>(status);
    // Once the agent's Close is out an answer has no way to the service on this connection:
    // it waits for the next one, as while the link is down.
    if (m_connected && !m_messenger.isClosing()) {
        qCDebug(lcApp) << "Sending response with id(" << callId << ") and status" << statusValue;
        sendPluginResponse(callId, status, data);
    } else {
        qCDebug(lcApp) << "Unsuccessful to send response with id(" << callId << ") and status" << statusValue
                       << "because service is disconnected."
                       << "This response is queued to be sent after reconnection attempt is successful.";
        m_queue.append({callId, status, data});
    }
}

void CommandProcessor::flushPendingResponses()
{
    // The member is emptied before the loop, so an answer queued while these are being sent goes
    // into the new list and does not alter the one being walked.
    const QList<PendingResponse> queue = std::exchange(m_queue, {});
    for (const PendingResponse& response : queue)
        sendPluginResponse(response.callId, response.status, response.data);
}

void CommandProcessor::sendPluginResponse(int callId, int status, const QByteArray& data)
{
    try {
        // Without an entry the data cannot be unpacked, as its type is unknown. The answer is
        // dropped with a warning, which is also what happens to a second answer for an id already
        // removed below.
        const auto entry = m_pendingRequests.constFind(callId);
        if (entry == m_pendingRequests.constEnd()) {
            qCWarning(lcApp) << "Unable to detect plugin type for call " << callId;
            return;
        }

        QString timing = QStringLiteral("Request %1").arg(callId);
        if (callId < 0) {
            timing += QStringLiteral(" processed");
        } else {
            // One millisecond is 10000 ticks, so a difference of 2500000 ticks is logged as 250
            // ms.
            const qint64 elapsedMs = (wallClockTicks() - entry->startTime) / 10000;
            timing += QStringLiteral(" processing time %1ms").arg(elapsedMs);
        }
        qCDebug(lcApp).noquote() << timing;

        // Unpacked before the removal, because `entry` points into the container and is no longer
        // valid once its element is gone.
        agent::Agent2Service reply = unpackResponse(data, entry->type);
        if (callId != -2 && callId != -3)
            m_pendingRequests.remove(callId);

        // The id and status come from the plug-in's call and replace whatever the unpacked message
        // holds.
        reply.set_message_id(callId);
        reply.set_status(static_cast<agent::AgentExecutionStatus>(status));
        sendMessage(reply);
    } catch (const std::runtime_error& e) {
        qCWarning(lcApp) << e.what();
        sendError(callId, agent::STATUS_COMMAND_EXECUTION_ERROR);
    }
}

void CommandProcessor::sendMessage(const agent::Agent2Service& message)
{
    std::string json;
    // A message that cannot be written is only logged. No error reply is tried, since that would
    // come through this same method.
    const auto status = WireForm::writeReply(message, &json);
    if (!status.ok()) {
        qCWarning(lcApp) << "Unable to pack response message with error" << static_cast<int>(status.code());
        return;
    }
    const QString text = QString::fromStdString(json);
    qCDebug(lcApp) << "[Agent] -> [Service]:" << text;
    // The constructor has connected this signal to the messenger, which does the sending.
    emit sendDataString(text);
}

// The reply carries only the id and the status; no action member is set, so the status alone tells
// the service what happened.
void CommandProcessor::sendError(int messageId, int status)
{
    sendMessage(envelope(messageId, static_cast<agent::AgentExecutionStatus>(status)));
}

agent::Agent2Service CommandProcessor::registerMessage() const
{
    agent::Agent2Service message = envelope(agent::CMD_ID_PUSH_NOTIFICATION, agent::STATUS_OK);
    // The trailing underscore is protobuf's way round a field name that is a C++ keyword.
    agent::Agent2Service_Register* announcement = message.mutable_register_();
    announcement->set_host_name(m_config->hostName().toStdString());
    announcement->set_logon_user(m_config->userName().toStdString());
    announcement->set_pair_id(m_config->clientId().toStdString());
    announcement->set_agent_version(m_config->agentVersion().toStdString());
    return message;
}
