/*
 * Plays a list of requests to the agent through a ServiceDouble and logs both directions. The
 * first text received starts the script; after that sendNext sends one request and picks what to
 * wait for: a matching reply, or a quiet period when no reply can be matched. After the last
 * request it waits for the agent to disconnect. m_stage decides how an incoming signal or time-out
 * is read, and finish reports 0 for a completed script, 1 for an early disconnect and 2 for a
 * time-out.
 */
#include "SessionScript.h"

#include "ServiceDouble.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

namespace {

// A messageId as the agent reads it: a number, or a string holding one; 0 when absent.
int messageIdOf(const QJsonObject& object)
{
    QJsonValue value = object.value(QStringLiteral("messageId"));
    if (value.isUndefined())
        value = object.value(QStringLiteral("message_id"));
    if (value.isDouble())
        return value.toInt();
    // The string " 42 " gives 42, and one that holds no number gives 0, the same as an absent id.
    if (value.isString())
        return value.toString().trimmed().toInt();
    return 0;
}

} // namespace

SessionScript::SessionScript(ServiceDouble* service, const QStringList& requests, int timeoutMs, int quietMs,
                             QTextStream& out, QObject* parent)
    : QObject(parent)
    , m_service(service)
    , m_requests(requests)
    , m_timeoutMs(timeoutMs)
    , m_quietMs(quietMs)
    , m_out(out)
{
    m_timeout.setSingleShot(true);
    m_quiet.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this, &SessionScript::onTimeout);
    connect(&m_quiet, &QTimer::timeout, this, &SessionScript::sendNext);
    connect(service, &ServiceDouble::clientConnected, this, &SessionScript::onClientConnected);
    connect(service, &ServiceDouble::clientDisconnected, this, &SessionScript::onClientDisconnected);
    connect(service, &ServiceDouble::textReceived, this, &SessionScript::onTextReceived);
}

void SessionScript::start()
{
    waitWithTimeout(Stage::WaitingForAgent);
}

void SessionScript::onClientConnected()
{
    m_out << "# agent connected" << Qt::endl;
}

void SessionScript::onClientDisconnected()
{
    m_out << "# agent disconnected" << Qt::endl;
    if (m_stage == Stage::WaitingForDisconnect)
        finish(0, QString());
    else if (m_stage != Stage::Done && m_stage != Stage::WaitingForAgent)
        finish(1, QStringLiteral("the agent disconnected before the end of the script"));
}

void SessionScript::onTextReceived(const QString& text)
{
    m_out << "agent -> service: " << text << Qt::endl;
    // The agent opens every connection with its Register message; the script starts after it.
    if (m_stage == Stage::WaitingForAgent) {
        sendNext();
        return;
    }
    // Texts that come during the quiet period or after the last request are logged but do not move
    // the script.
    if (m_stage != Stage::WaitingForReply)
        return;

    const QJsonObject reply = QJsonDocument::fromJson(text.toUtf8()).object();
    const int id = messageIdOf(reply);
    // A refusal carries -1 instead of the request's own id, so it is taken as the reply to
    // whichever request is waiting.
    const bool refused = id == -1 && reply.value(QStringLiteral("status")).toString() == QLatin1String("STATUS_INVALID_REQUEST");
    if ((m_expectedId > 0 && id == m_expectedId) || refused)
        sendNext();
}

void SessionScript::onTimeout()
{
    switch (m_stage) {
    case Stage::WaitingForAgent:
        finish(2, QStringLiteral("time-out waiting for the agent to connect"));
        break;
    case Stage::WaitingForReply:
        finish(2, QStringLiteral("time-out waiting for the reply with messageId %1").arg(m_expectedId));
        break;
    case Stage::WaitingForDisconnect:
        finish(2, QStringLiteral("time-out waiting for the agent to disconnect"));
        break;
    case Stage::Quiet:
    case Stage::Done:
        break;
    }
}

void SessionScript::sendNext()
{
    // Ends the previous wait, since the quiet period runs without a time-out.
    m_timeout.stop();
    if (m_next >= m_requests.size()) {
        waitWithTimeout(Stage::WaitingForDisconnect);
        return;
    }

    const QString request = m_requests.at(m_next++);
    const QJsonDocument document = QJsonDocument::fromJson(request.toUtf8());
    m_out << "service -> agent: " << request << Qt::endl;
    m_service->sendText(request);

    if (!document.isObject()) {
        // Text that is not a JSON object has no id to match, so just a refusal moves the script
        // on.
        m_expectedId = -1;
        waitWithTimeout(Stage::WaitingForReply);
    } else if ((m_expectedId = messageIdOf(document.object())) > 0) {
        waitWithTimeout(Stage::WaitingForReply);
    } else {
        m_stage = Stage::Quiet;
        m_quiet.start(m_quietMs);
    }
}

void SessionScript::waitWithTimeout(Stage stage)
{
    m_stage = stage;
    // With zero or less no timer starts and the wait is unlimited.
    if (m_timeoutMs > 0)
        m_timeout.start(m_timeoutMs);
}

void SessionScript::finish(int exitCode, const QString& why)
{
    // Set before the signal, so a disconnect that follows is not reported as a second result.
    m_stage = Stage::Done;
    m_timeout.stop();
    m_quiet.stop();
    if (!why.isEmpty())
        m_out << "# " << why << Qt::endl;
    emit finished(exitCode);
}
