/*
 * Keeps a fixed number of requests in flight over one socket: a run sends the first window of
 * frames, and then each accepted reply releases one more until all are answered. The order of
 * calls is listen(), waitForPeer(), prepare(), run(). Ids keep rising across batches, so an id
 * minus the batch's first is the index into frames, send times and latencies. Replies arrive in
 * the event loop nested in run(), which the last reply or the first error ends.
 */
#include "ServiceDriver.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QWebSocket>

namespace {

constexpr int RunTimeoutMs = 120000;
// The agent's Register text, and anything else it says unasked.
constexpr int UnsolicitedId = -1;

} // namespace

ServiceDriver::ServiceDriver(QObject* parent)
    : QObject(parent)
    , m_server(QStringLiteral("krva-bench"), QWebSocketServer::NonSecureMode)
{
    connect(&m_server, &QWebSocketServer::newConnection, this, &ServiceDriver::onNewConnection);
}

bool ServiceDriver::listen()
{
    return m_server.listen(QHostAddress::LocalHost);
}

quint16 ServiceDriver::port() const
{
    return m_server.serverPort();
}

QUrl ServiceDriver::url() const
{
    return m_server.serverUrl();
}

bool ServiceDriver::waitForPeer(int timeoutMs)
{
    if (m_peer)
        return true;
    QEventLoop loop;
    // The constructor connected onNewConnection() to this signal first, so m_peer is already set
    // when the loop quits.
    connect(&m_server, &QWebSocketServer::newConnection, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return m_peer != nullptr;
}

void ServiceDriver::prepare(const std::function<QByteArray(int id)>& request, const QString& kind, int count)
{
    m_kind = kind;
    m_firstId = m_nextId;
    m_frames.clear();
    m_frames.reserve(count);
    for (int i = 0; i < count; ++i)
        m_frames.append(m_codec.encode(request(m_nextId++)));
}

bool ServiceDriver::run(int window, Run* result)
{
    const int count = m_frames.size();
    m_error.clear();
    m_sent = 0;
    m_answered = 0;
    m_sentAt.assign(count, 0);
    m_latencies.assign(count, 0);
    if (!m_peer) {
        m_error = QStringLiteral("no peer connected");
        return false;
    }

    QEventLoop loop;
    m_loop = &loop;
    // The limit covers the whole run, not one reply. The loop is the timer's context, so a run
    // that ends earlier takes its timer with it.
    QTimer::singleShot(RunTimeoutMs, &loop, [this] { fail(QStringLiteral("the peer stopped answering")); });
    m_clock.start();
    while (m_sent < std::min(window, count))
        sendNext();
    // A failure during the first sends has already called quit(), which has no effect on a loop
    // that is not running yet.
    if (m_answered < count && m_error.isEmpty())
        loop.exec();
    m_loop = nullptr;

    result->elapsedNs = m_finishedAt;
    result->latenciesNs = m_latencies;
    return m_error.isEmpty();
}

QString ServiceDriver::errorString() const
{
    return m_error;
}

void ServiceDriver::onNewConnection()
{
    while (QWebSocket* socket = m_server.nextPendingConnection()) {
        // A reconnecting peer replaces the one before.
        if (m_peer)
            m_peer->deleteLater();
        m_peer = socket;
        socket->setParent(this);
        connect(socket, &QWebSocket::textMessageReceived, this, &ServiceDriver::onTextMessageReceived);
        connect(socket, &QWebSocket::disconnected, this, &ServiceDriver::onPeerDisconnected);
    }
}

void ServiceDriver::onTextMessageReceived(const QString& frame)
{
    const qint64 now = m_clock.nsecsElapsed();
    QByteArray text;
    if (!m_codec.decode(frame, &text)) {
        fail(QStringLiteral("a reply that does not decrypt"));
        return;
    }
    const QJsonObject reply = QJsonDocument::fromJson(text).object();
    const int id = reply.value(QLatin1String("messageId")).toInt();
    if (id == UnsolicitedId)
        return;
    const int index = id - m_firstId;
    // With a first id of 4, the reply to id 5 has index 1. A missing id reads as 0 and gives a
    // negative index; a second reply finds its latency already set.
    if (!m_loop || index < 0 || index >= m_sent || m_latencies[index] != 0
        || !reply.value(m_kind).isObject()) {
        fail(QStringLiteral("an unexpected reply: ") + QString::fromUtf8(text.left(200)));
        return;
    }
    // Zero marks an unanswered request, so the shortest latency kept is 1.
    m_latencies[index] = std::max<qint64>(1, now - m_sentAt[index]);
    ++m_answered;
    if (m_sent < m_frames.size())
        sendNext();
    if (m_answered == m_frames.size()) {
        m_finishedAt = now;
        m_loop->quit();
    }
}

void ServiceDriver::onPeerDisconnected()
{
    // A replaced socket may still report its end here, and must not take the new peer down.
    if (sender() != m_peer)
        return;
    m_peer->deleteLater();
    m_peer = nullptr;
    fail(QStringLiteral("the peer went away"));
}

void ServiceDriver::sendNext()
{
    m_sentAt[m_sent] = m_clock.nsecsElapsed();
    m_peer->sendTextMessage(m_frames.at(m_sent));
    ++m_sent;
}

void ServiceDriver::fail(const QString& error)
{
    if (!m_loop || !m_error.isEmpty())
        return;
    m_error = error;
    m_loop->quit();
}
