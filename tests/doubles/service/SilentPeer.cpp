/*
 * Accepts loopback TCP connections and gathers what each socket sends until the blank line that
 * ends a request head. It then records the head's first line, writes the fixed answer if one is
 * set, and emits requestReceived. m_heads holds the bytes of each socket that do not yet form a
 * whole head.
 */
#include "SilentPeer.h"

#include <QTcpSocket>

SilentPeer::SilentPeer(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &SilentPeer::onNewConnection);
}

bool SilentPeer::listen()
{
    return m_server.listen(QHostAddress::LocalHost);
}

quint16 SilentPeer::port() const
{
    return m_server.serverPort();
}

QUrl SilentPeer::url() const
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1/agent/v1/connect/").arg(port()));
}

void SilentPeer::setAnswer(const QByteArray& answer)
{
    m_answer = answer;
}

int SilentPeer::connectionCount() const
{
    return m_connections;
}

QByteArrayList SilentPeer::requestLines() const
{
    return m_requestLines;
}

void SilentPeer::onNewConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        ++m_connections;
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // Dropped together with the socket, so that a later socket allocated at the same
            // address does not begin with old bytes.
            m_heads.remove(socket);
            socket->deleteLater();
        });
    }
}

void SilentPeer::onReadyRead(QTcpSocket* socket)
{
    QByteArray& head = m_heads[socket];
    head.append(socket->readAll());
    const int end = head.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    const QByteArray requestLine = head.left(head.indexOf("\r\n"));
    // The 4 covers the CR LF CR LF itself; bytes after it stay as the start of the next head.
    head.remove(0, end + 4);
    m_requestLines.append(requestLine);
    if (!m_answer.isEmpty())
        socket->write(m_answer);
    emit requestReceived(requestLine);
}
