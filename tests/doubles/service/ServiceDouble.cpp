/*
 * Serves one WebSocket client at a time over a plain TCP socket. onNewConnection adopts a socket
 * and resets the per-connection state; onReadyRead then collects bytes in m_buffer, which
 * handshake and afterwards readFrames consume. Complete text messages go to deliver, which records
 * them and emits signals. Slots run in the middle of this parsing and may end the connection, so
 * m_client is checked again after signals. m_watch holds a duplicate descriptor, so each way of
 * giving up a client must also release it or the TCP connection stays open.
 */
#include "ServiceDouble.h"

#include "FrameCodec.h"
#include "WebSocketFrame.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTcpSocket>

#include <sys/socket.h>

const char* const ServiceDouble::Path = "/agent/v1/connect/";

namespace {

const QByteArray kHandshakeGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Answers with an empty HTTP response and hands the socket over to itself. The receiver's
// connections are cut first so that this disconnect does not arrive in onClientGone; the socket
// then deletes itself once disconnected. disconnectFromHost sends what is still buffered before it
// closes.
void turnAway(QTcpSocket* socket, const QByteArray& status, QObject* receiver)
{
    QObject::disconnect(socket, nullptr, receiver, nullptr);
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->write("HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    socket->disconnectFromHost();
}

} // namespace

ServiceDouble::ServiceDouble(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &ServiceDouble::onNewConnection);
}

ServiceDouble::~ServiceDouble()
{
    if (m_client) {
        // abort emits disconnected, which would otherwise run onClientGone and its signal during
        // destruction.
        disconnect(m_client, nullptr, this, nullptr);
        m_client->abort();
        delete m_client;
    }
}

bool ServiceDouble::listen(quint16 port)
{
    return m_server.listen(QHostAddress::LocalHost, port);
}

quint16 ServiceDouble::port() const
{
    return m_server.serverPort();
}

QString ServiceDouble::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

QUrl ServiceDouble::url() const
{
    return QUrl(QStringLiteral("ws://%1%2").arg(address(), QLatin1String(Path)));
}

bool ServiceDouble::hasClient() const
{
    return m_client && m_upgraded;
}

int ServiceDouble::connectionCount() const
{
    return m_connections;
}

void ServiceDouble::setAnswerPings(bool answer)
{
    m_answerPings = answer;
}

bool ServiceDouble::answersPings() const
{
    return m_answerPings;
}

void ServiceDouble::setAnswerClose(bool answer)
{
    m_answerClose = answer;
}

QStringList ServiceDouble::receivedTexts() const
{
    return m_texts;
}

QStringList ServiceDouble::receivedFrames() const
{
    return m_frames;
}

int ServiceDouble::pingCount() const
{
    return m_pings;
}

int ServiceDouble::lastCloseCode() const
{
    return m_closeCode;
}

int ServiceDouble::resetCount() const
{
    return m_resets;
}

void ServiceDouble::clearRecords()
{
    m_texts.clear();
    m_frames.clear();
    m_pings = 0;
    m_closeCode = -1;
    m_resets = 0;
}

bool ServiceDouble::sendText(const QString& text)
{
    return sendFrame(encodeFrame(text));
}

bool ServiceDouble::sendFrame(const QString& frameText)
{
    // After a Close has been sent, no further data frame may follow it.
    if (!hasClient() || m_closeSent)
        return false;
    m_client->write(WebSocketFrame::encode(WebSocketFrame::Text, frameText.toUtf8()));
    return true;
}

void ServiceDouble::closeConnection(int code, const QString& reason)
{
    if (!hasClient() || m_closeSent)
        return;
    m_closeSent = true;
    m_client->write(WebSocketFrame::encode(WebSocketFrame::Close, WebSocketFrame::closePayload(code, reason.toUtf8())));
    // The client's Close came earlier and was left unanswered, so this one completes the exchange.
    // Otherwise readFrames hangs up when the client's Close arrives.
    if (m_closeReceived)
        m_client->disconnectFromHost();
}

void ServiceDouble::dropConnection()
{
    if (m_client)
        m_client->abort();
}

void ServiceDouble::resetConnection()
{
    if (!m_client)
        return;
    // Without lingering, the last close of the connection is a reset.
    const linger none { 1, 0 };
    ::setsockopt(int(m_client->socketDescriptor()), SOL_SOCKET, SO_LINGER, &none, sizeof none);
    // This closes Qt's descriptor while the duplicate in m_watch still holds the connection. The
    // disconnected signal leads to onClientGone, whose release closes the last descriptor, and
    // that close sends the reset.
    m_client->abort();
}

bool ServiceDouble::sendBytes(const QByteArray& bytes)
{
    // Unlike sendFrame, this does not look at m_closeSent, so bytes can be written even after a
    // Close.
    if (!hasClient())
        return false;
    m_client->write(bytes);
    return true;
}

void ServiceDouble::setReading(bool reading)
{
    m_reading = reading;
    if (!m_client)
        return;
    constexpr int SmallBuffer = 16 * 1024;
    // With a bounded read buffer Qt stops draining the socket once 16 KiB are waiting, and the
    // kernel's receive buffer fills next. Without the bound Qt would go on reading into memory and
    // the client would notice nothing.
    if (!reading) {
        m_client->setReadBufferSize(SmallBuffer);
        m_client->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, SmallBuffer);
        return;
    }
    // Zero means no limit. Bytes already waiting in Qt's buffer may cause no new readyRead, so
    // onReadyRead is called explicitly, queued so that it runs after this method has returned.
    m_client->setReadBufferSize(0);
    QMetaObject::invokeMethod(this, &ServiceDouble::onReadyRead, Qt::QueuedConnection);
}

// The service shares the agent's frame form; the link's tests check that form against Crypto++.
QString ServiceDouble::encodeFrame(const QString& text)
{
    return FrameCodec().encode(text);
}

QString ServiceDouble::decodeFrame(const QString& frameText)
{
    return FrameCodec().decode(frameText);
}

QString ServiceDouble::configFilePath(const QString& allUsersProfile)
{
    return allUsersProfile + QStringLiteral("/Kestrova/KrvaLicensingService/KrvaLicensingService.data");
}

bool ServiceDouble::writeConfigFile(const QString& allUsersProfile, const QString& address)
{
    const QString path = configFilePath(allUsersProfile);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    // The content goes to a temporary file that commit renames into place, so a reader finds the
    // old file or the complete new one.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QJsonDocument(QJsonObject { { QStringLiteral("Addr"), address } }).toJson(QJsonDocument::Compact));
    return file.commit();
}

bool ServiceDouble::writeConfigFile(const QString& allUsersProfile) const
{
    return writeConfigFile(allUsersProfile, address());
}

void ServiceDouble::onNewConnection()
{
    // One newConnection signal can stand for several pending sockets, hence the loop.
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        if (m_client) {
            turnAway(socket, "503 Service Unavailable", this);
            continue;
        }
        m_client = socket;
        // Leftovers of the previous client must not reach the new one. The records, the counters
        // and the answer switches are kept across connections.
        m_buffer.clear();
        m_upgraded = false;
        m_closeSent = false;
        m_closeReceived = false;
        m_inMessage = false;
        m_message.clear();
        // The duplicate has to be taken while Qt's descriptor is still open.
        m_watch.watch(socket->socketDescriptor());
        connect(socket, &QTcpSocket::readyRead, this, &ServiceDouble::onReadyRead);
        connect(socket, &QTcpSocket::disconnected, this, &ServiceDouble::onClientGone);
    }
}

void ServiceDouble::onReadyRead()
{
    if (!m_client || !m_reading)
        return;
    m_buffer.append(m_client->readAll());
    // Frames that arrived together with the handshake are still in m_buffer and are read in the
    // same call.
    if (!m_upgraded && !handshake())
        return;
    readFrames();
}

void ServiceDouble::onClientGone()
{
    if (!m_client)
        return;
    // Remembered before the state is cleared: a client that left before its upgrade was not
    // announced by clientConnected, so its going is not announced either.
    const bool wasUpgraded = m_upgraded;
    if (m_watch.release())
        ++m_resets;
    disconnect(m_client, nullptr, this, nullptr);
    // Deletion is deferred because this runs inside a signal of that same socket. m_client is
    // cleared before the emit, so slots see hasClient() as false.
    m_client->deleteLater();
    m_client = nullptr;
    m_upgraded = false;
    m_buffer.clear();
    if (wasUpgraded)
        emit clientDisconnected();
}

// Reads the opening handshake once it is complete; true once the client is upgraded.
bool ServiceDouble::handshake()
{
    const int end = m_buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        // A head that passes 16 KiB without its closing blank line is refused, which bounds
        // m_buffer. A shorter one waits for more bytes.
        if (m_buffer.size() > 16 * 1024) {
            turnAway(m_client, "400 Bad Request", this);
            m_watch.release();
            m_client = nullptr;
        }
        return false;
    }
    // Splitting at the line feed leaves a carriage return on the lines, which trimmed() removes
    // below.
    const QList<QByteArray> lines = m_buffer.left(end).split('\n');
    m_buffer.remove(0, end + 4);

    const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
    QHash<QByteArray, QByteArray> headers;
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0)
            headers.insert(lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed());
    }

    // The query is ignored: "/agent/v1/connect/?a=1" is compared as "/agent/v1/connect/".
    const QByteArray path = request.value(1).split('?').value(0);
    const QByteArray key = headers.value("sec-websocket-key");
    QByteArray status;
    if (request.size() != 3 || request.at(0) != "GET")
        status = "400 Bad Request";
    else if (path != Path)
        status = "404 Not Found";
    else if (!headers.value("upgrade").toLower().contains("websocket") || key.isEmpty()
             || headers.value("sec-websocket-version") != "13")
        status = "400 Bad Request";
    if (!status.isEmpty()) {
        turnAway(m_client, status, this);
        // Without this the duplicate would keep the connection open after Qt closes its own. The
        // result is dropped, so a refused handshake does not count as a reset.
        m_watch.release();
        m_client = nullptr;
        return false;
    }

    // The accept value proves that the server read this key: the SHA-1 of key and GUID, 20 bytes,
    // becomes 28 base64 characters.
    const QByteArray accept = QCryptographicHash::hash(key + kHandshakeGuid, QCryptographicHash::Sha1).toBase64();
    m_client->write("HTTP/1.1 101 Switching Protocols\r\n"
                    "Upgrade: websocket\r\n"
                    "Connection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
    // Set before the signal so that a slot can send at once. The slot may also drop the client,
    // hence the check in the return value.
    m_upgraded = true;
    ++m_connections;
    emit clientConnected();
    return m_client != nullptr;
}

void ServiceDouble::readFrames()
{
    // Checked on each pass because a slot called for the previous frame may have ended the
    // connection.
    while (m_client && m_upgraded) {
        WebSocketFrame frame;
        const WebSocketFrame::Parse result = WebSocketFrame::take(m_buffer, frame);
        if (result == WebSocketFrame::Parse::NeedMore)
            return;
        if (result == WebSocketFrame::Parse::Invalid) {
            fail();
            return;
        }

        switch (frame.opCode) {
        case WebSocketFrame::Ping:
            ++m_pings;
            if (m_answerPings && !m_closeSent)
                m_client->write(WebSocketFrame::encode(WebSocketFrame::Pong, frame.payload));
            emit pingReceived(m_pings);
            break;
        case WebSocketFrame::Pong:
            break;
        case WebSocketFrame::Close: {
            // The handshake is over with the first.
            if (m_closeReceived)
                break;
            m_closeReceived = true;
            const QByteArray& payload = frame.payload;
            // The code is two bytes, high byte first: 0x03 0xE8 gives 3 * 256 + 232 = 1000.
            m_closeCode = payload.size() >= 2 ? (quint8(payload.at(0)) << 8) | quint8(payload.at(1)) : 1005;
            // True when both Closes are exchanged or this one is answered now. With answering
            // switched off and none sent yet, the loop goes on reading until closeConnection
            // replies.
            const bool hangUp = m_closeSent || m_answerClose;
            if (!m_closeSent && m_answerClose) {
                m_closeSent = true;
                m_client->write(WebSocketFrame::encode(WebSocketFrame::Close, payload.left(2)));
            }
            // Kept for comparison: a slot may drop this client, and the hang-up must then not hit
            // whatever m_client holds afterwards.
            QTcpSocket* client = m_client;
            emit closeReceived(m_closeCode);
            if (!hangUp)
                break;
            if (client == m_client && m_client)
                m_client->disconnectFromHost();
            return;
        }
        case WebSocketFrame::Text:
        case WebSocketFrame::Binary:
            // A new data frame may not start before the fragmented message has ended. Control
            // frames may come between fragments and leave m_inMessage alone.
            if (m_inMessage) {
                fail();
                return;
            }
            if (frame.final) {
                deliver(frame.opCode, frame.payload);
            } else {
                m_inMessage = true;
                // Continuation frames do not carry the message type, so it is kept from the first
                // fragment: Text "Hel" followed by a final Continuation "lo" is delivered as Text
                // "Hello".
                m_messageOpCode = frame.opCode;
                m_message = frame.payload;
            }
            break;
        case WebSocketFrame::Continuation:
            if (!m_inMessage) {
                fail();
                return;
            }
            m_message.append(frame.payload);
            if (frame.final) {
                m_inMessage = false;
                deliver(m_messageOpCode, m_message);
                m_message.clear();
            }
            break;
        default:
            fail();
            return;
        }
    }
}

void ServiceDouble::deliver(int opCode, const QByteArray& payload)
{
    // Binary messages are accepted by the protocol but neither recorded nor announced.
    if (opCode != WebSocketFrame::Text)
        return;
    const QString frameText = QString::fromUtf8(payload);
    const QString text = decodeFrame(frameText);
    // Both lists are extended before the signals, so a slot finds the message at the same index in
    // each.
    m_frames.append(frameText);
    m_texts.append(text);
    emit frameReceived(frameText);
    emit textReceived(text);
}

// A protocol error: close with 1002 and hang up.
void ServiceDouble::fail()
{
    if (!m_client)
        return;
    if (!m_closeSent) {
        m_closeSent = true;
        m_client->write(WebSocketFrame::encode(WebSocketFrame::Close, WebSocketFrame::closePayload(1002)));
    }
    m_client->disconnectFromHost();
}
