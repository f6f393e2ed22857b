#include "ServiceConnection.h"

ServiceConnection::ServiceConnection(QMaskGenerator* masks, QObject* parent)
    : QObject(parent)
    , m_socket(QString(), QWebSocketProtocol::Version13, nullptr)
    , m_closing(&m_socket, masks)
{
    m_socket.setMaskGenerator(masks);
    m_openingTimer.setSingleShot(true);
    connect(&m_openingTimer, &QTimer::timeout, this, &ServiceConnection::onOpeningTimeout);
    connect(&m_closing, &ClosingHandshake::timedOut, this, &ServiceConnection::onClosingTimeout);

    connect(&m_socket, &QWebSocket::connected, this, &ServiceConnection::onSocketConnected);
    connect(&m_socket, &QWebSocket::disconnected, this, &ServiceConnection::onSocketDisconnected);
    // Whatever the socket still reads in the pass that ends the connection stays with it.
    connect(&m_socket, &QWebSocket::textMessageReceived, this, [this](const QString& frameText) {
        if (m_live)
            emit frameReceived(frameText);
    });
    connect(&m_socket, &QWebSocket::pong, this, [this] {
        if (m_live)
            emit pong();
    });
    // Some failed openings (an unusable URL, a rejected handshake) report only an error,
    // perhaps from inside open(): see onSocketError.
    connect(&m_socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            &ServiceConnection::onSocketError);
}

ServiceConnection::~ServiceConnection()
{
    // The socket may still close as it goes: nothing of ours is called then.
    m_socket.disconnect(this);
    // Its own Close frame must not follow ours.
    if (m_closing.isRunning())
        m_socket.abort();
}

void ServiceConnection::open(const QUrl& url, int openingTimeoutMs)
{
    m_live = true;
    // The socket itself would wait for ever on a peer that never answers the handshake.
    m_openingTimer.start(openingTimeoutMs);
    m_socket.open(url);
}

void ServiceConnection::sendFrame(const QString& frameText)
{
    if (m_closing.isRunning() || m_socket.state() != QAbstractSocket::ConnectedState)
        return;
    m_socket.sendTextMessage(frameText);
}

void ServiceConnection::ping()
{
    m_socket.ping(QByteArray());
}

void ServiceConnection::close(QWebSocketProtocol::CloseCode code)
{
    m_closing.start(code);
}

bool ServiceConnection::isClosing() const
{
    return m_closing.isRunning();
}

void ServiceConnection::onSocketConnected()
{
    m_openingTimer.stop();
    emit connected();
}

void ServiceConnection::onSocketDisconnected()
{
    end();
}

void ServiceConnection::onSocketError()
{
    if (!m_live || m_socket.state() == QAbstractSocket::ConnectedState)
        return;
    // Turned into the end later, outside the caller of open().
    QMetaObject::invokeMethod(this, &ServiceConnection::abandonOpening, Qt::QueuedConnection);
}

void ServiceConnection::onOpeningTimeout()
{
    abandonOpening();
}

void ServiceConnection::onClosingTimeout()
{
    m_socket.abort();
    end();
}

void ServiceConnection::abandonOpening()
{
    if (!m_live || m_socket.state() == QAbstractSocket::ConnectedState)
        return;
    // A handshake that the service turned down, or never answered, can leave the connection
    // open underneath: close it, so that every failed opening ends in disconnected().
    m_socket.abort();
    end();
}

// One report, however the socket tells of its end.
void ServiceConnection::end()
{
    if (!m_live)
        return;
    m_live = false;
    m_closing.finish();
    m_openingTimer.stop();
    emit disconnected();
}
