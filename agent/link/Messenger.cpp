#include "Messenger.h"

#include "AppLogging.h"
#include "ServiceConnection.h"
#include "TimerInterval.h"

namespace {
// Seconds; the command line's default.
constexpr int DefaultPongTimeout = 15;
} // namespace

Messenger::Messenger(int pingInterval, int pongTimeout)
    : QObject(nullptr)
    , m_pingInterval(pingInterval)
    , m_pongTimeout(pongTimeout)
{
    m_pongTimer.setSingleShot(true);
}

Messenger::~Messenger()
{
    // Before the mask generator goes: a connection still open closes as it is deleted, and so
    // may one let go that still waits for its deletion.
    qDeleteAll(findChildren<ServiceConnection*>(QString(), Qt::FindDirectChildrenOnly));
}

void Messenger::connectToService(const QUrl& url)
{
    letGo();
    m_connection = new ServiceConnection(&m_maskGenerator, this);
    connect(m_connection, &ServiceConnection::connected, this, &Messenger::onConnected);
    connect(m_connection, &ServiceConnection::disconnected, this, &Messenger::onDisconnected);
    // Decoded at once, while the socket still holds the frame's text, and handed on in a later
    // pass of the event loop, once the socket's own processing has returned: the frame's base64
    // text and its plain text are never held together with the text handed on.
    connect(m_connection, &ServiceConnection::frameReceived, this, &Messenger::onReceivedData);
    // Without a pong timeout of its own the link is still given up after the default one.
    m_connection->open(url, millisecondsFromSeconds(m_pongTimeout > 0 ? m_pongTimeout : DefaultPongTimeout));
}

void Messenger::disconnectFromService()
{
    closeLink();
}

bool Messenger::isClosing() const
{
    return m_connection && m_connection->isClosing();
}

QByteArray Messenger::encrypt(const QByteArray& data)
{
    return m_codec.encrypt(data);
}

QByteArray Messenger::decrypt(const QByteArray& data)
{
    return m_codec.decrypt(data);
}

void Messenger::onPingTimer()
{
    qCDebug(lcApp) << "Ping KrvaLicensingService";
    // A negative timeout never runs out.
    if (m_pongTimeout >= 0)
        m_pongTimer.start(millisecondsFromSeconds(m_pongTimeout));
    if (m_connection)
        m_connection->ping();
}

void Messenger::onPong()
{
    qCDebug(lcApp) << "Pong received.";
    m_pongTimer.stop();
}

void Messenger::onKillTimer()
{
    qCDebug(lcApp) << "Pong not received. Disconnecting...";
    closeLink();
}

void Messenger::onSendData(QString data)
{
    if (m_connection)
        m_connection->sendFrame(m_codec.encode(data));
}

void Messenger::onConnected()
{
    emit connected();

    connect(&m_pingTimer, &QTimer::timeout, this, &Messenger::onPingTimer, Qt::UniqueConnection);
    connect(&m_pongTimer, &QTimer::timeout, this, &Messenger::onKillTimer, Qt::UniqueConnection);
    connect(m_connection, &ServiceConnection::pong, this, &Messenger::onPong, Qt::UniqueConnection);
    // An interval of 0 would ping on every pass of the event loop: no keep-alive then.
    if (m_pingInterval > 0)
        m_pingTimer.start(millisecondsFromSeconds(m_pingInterval));
}

void Messenger::onDisconnected()
{
    if (!m_connection)
        return;
    // Gone before anyone hears of it, so that a new opening made on the news starts afresh.
    letGo();
    emit disconnected();

    disconnect(&m_pingTimer, &QTimer::timeout, this, &Messenger::onPingTimer);
    disconnect(&m_pongTimer, &QTimer::timeout, this, &Messenger::onKillTimer);
}

void Messenger::onReceivedData(QString message)
{
    // Handed on only if its connection is still the current one by then. The connection, as the
    // call's context, is still there when the call runs, so no later one can have its address.
    QMetaObject::invokeMethod(
        m_connection,
        [this, from = m_connection, plain = m_codec.decodeBytes(message)]() mutable {
            if (from == m_connection)
                deliverText(std::move(plain));
        },
        Qt::QueuedConnection);
}

void Messenger::deliverText(QByteArray plain)
{
    const QString text = FrameCodec::textOf(plain);
    // Not held while the text is read: a large frame's bytes would only add to the peak.
    plain = QByteArray();
    emit textMessageReceived(text);
}

void Messenger::closeLink()
{
    m_pingTimer.stop();
    m_pongTimer.stop();
    if (m_connection)
        m_connection->close(QWebSocketProtocol::CloseCodeNormal);
}

// The current connection is heard no more and deleted once its own signal has returned; the
// keep-alive stops with it.
void Messenger::letGo()
{
    m_pingTimer.stop();
    m_pongTimer.stop();
    if (!m_connection)
        return;
    m_connection->disconnect(this);
    m_connection->deleteLater();
    m_connection = nullptr;
}
