#include "Messenger.h"

#include "AppLogging.h"
#include "TimerInterval.h"

namespace {
// Seconds; the command line's default.
constexpr int DefaultPongTimeout = 15;
} // namespace

Messenger::Messenger(int pingInterval, int pongTimeout)
    : QObject(nullptr)
    , m_socket(QString(), QWebSocketProtocol::Version13, nullptr)
    , m_closing(&m_socket, &m_maskGenerator)
    , m_pingInterval(pingInterval)
    , m_pongTimeout(pongTimeout)
{
    m_pongTimer.setSingleShot(true);
    m_openingTimer.setSingleShot(true);
    connect(&m_openingTimer, &QTimer::timeout, this, &Messenger::onOpeningTimeout);
    connect(&m_closing, &ClosingHandshake::timedOut, this, &Messenger::onClosingTimeout);

    connect(&m_socket, &QWebSocket::connected, this, &Messenger::onConnected, Qt::DirectConnection);
    connect(&m_socket, &QWebSocket::disconnected, this, &Messenger::onDisconnected, Qt::DirectConnection);
    // Decoded at once, while the socket still holds the frame's text, and handed on in a later
    // pass of the event loop, once the socket's own processing has returned: the frame's base64
    // text and its plain text are never held together with the text handed on.
    connect(&m_socket, &QWebSocket::textMessageReceived, this, &Messenger::onReceivedData, Qt::DirectConnection);
    // Some failed openings (an unusable URL, a rejected handshake) report only an error,
    // perhaps from inside open(): see onSocketError.
    connect(&m_socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            &Messenger::onSocketError, Qt::DirectConnection);
}

Messenger::~Messenger()
{
    // The socket outlives the other members and may still close: nothing of ours is called
    // then, and it masks with its own generator.
    m_socket.disconnect(this);
    m_socket.setMaskGenerator(nullptr);
    // Its own Close frame must not follow ours.
    if (m_closing.isRunning())
        m_socket.abort();
}

void Messenger::connectToService(const QUrl& url)
{
    m_opened = true;
    ++m_openings;
    // The socket itself would wait for ever on a peer that never answers the handshake. Without
    // a pong timeout of its own the link is still given up after the default one.
    m_openingTimer.start(millisecondsFromSeconds(m_pongTimeout > 0 ? m_pongTimeout : DefaultPongTimeout));
    m_socket.setMaskGenerator(&m_maskGenerator);
    m_socket.open(url);
}

void Messenger::disconnectFromService()
{
    closeLink();
}

bool Messenger::isClosing() const
{
    return m_closing.isRunning();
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
    m_socket.ping(QByteArray());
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
    // Nothing may follow the Close frame.
    if (m_closing.isRunning())
        return;
    m_socket.sendTextMessage(m_codec.encode(data));
}

void Messenger::onConnected()
{
    m_openingTimer.stop();
    emit connected();

    connect(&m_pingTimer, &QTimer::timeout, this, &Messenger::onPingTimer, Qt::UniqueConnection);
    connect(&m_pongTimer, &QTimer::timeout, this, &Messenger::onKillTimer, Qt::UniqueConnection);
    connect(&m_socket, &QWebSocket::pong, this, &Messenger::onPong, Qt::UniqueConnection);
    // An interval of 0 would ping on every pass of the event loop: no keep-alive then.
    if (m_pingInterval > 0)
        m_pingTimer.start(millisecondsFromSeconds(m_pingInterval));
}

void Messenger::onDisconnected()
{
    // One report per opening, however the socket tells of its end.
    if (!m_opened)
        return;
    m_opened = false;

    m_closing.finish();
    m_openingTimer.stop();
    m_pingTimer.stop();
    m_pongTimer.stop();
    emit disconnected();

    disconnect(&m_pingTimer, &QTimer::timeout, this, &Messenger::onPingTimer);
    disconnect(&m_pongTimer, &QTimer::timeout, this, &Messenger::onKillTimer);
    disconnect(&m_socket, &QWebSocket::pong, this, &Messenger::onPong);
}

void Messenger::onReceivedData(QString message)
{
    QMetaObject::invokeMethod(
        this, [this, plain = m_codec.decodeBytes(message)]() mutable { deliverText(std::move(plain)); },
        Qt::QueuedConnection);
}

void Messenger::deliverText(QByteArray plain)
{
    const QString text = FrameCodec::textOf(plain);
    // Not held while the text is read: a large frame's bytes would only add to the peak.
    plain = QByteArray();
    emit textMessageReceived(text);
}

void Messenger::onSocketError()
{
    if (!m_opened || m_socket.state() == QAbstractSocket::ConnectedState)
        return;
    // Turned into a disconnection later, outside the caller of connectToService, and only
    // if no newer opening has begun in the meantime.
    const quint64 opening = m_openings;
    QMetaObject::invokeMethod(this, [this, opening] { failOpening(opening); }, Qt::QueuedConnection);
}

void Messenger::onOpeningTimeout()
{
    abandonOpening();
}

void Messenger::onClosingTimeout()
{
    m_socket.abort();
    onDisconnected();
}

void Messenger::closeLink()
{
    m_pingTimer.stop();
    m_pongTimer.stop();
    m_closing.start(QWebSocketProtocol::CloseCodeNormal);
}

void Messenger::failOpening(quint64 opening)
{
    if (opening == m_openings)
        abandonOpening();
}

void Messenger::abandonOpening()
{
    if (!m_opened || m_socket.state() == QAbstractSocket::ConnectedState)
        return;
    // A handshake that the service turned down, or never answered, can leave the connection
    // open underneath: close it, so that every failed opening ends in disconnected().
    m_socket.abort();
    onDisconnected();
}
