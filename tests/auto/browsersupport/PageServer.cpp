/*
 * Answers each connection with one response and then closes it. A request is recorded with its
 * query, looked up by its path alone, answered with the page or a 404, and announced through the
 * signal last. Call listen() before url(), which needs the port.
 */
#include "PageServer.h"

#include <QTcpSocket>
#include <QUrl>

PageServer::PageServer(QObject* parent)
    : QObject(parent)
{
    connect(&server, &QTcpServer::newConnection, this, &PageServer::onNewConnection);
}

bool PageServer::listen()
{
    // Port 0 lets the system pick a free one.
    return server.listen(QHostAddress::LocalHost, 0);
}

void PageServer::setPage(const QString& path, const QByteArray& html)
{
    pages.insert(path, html);
}

QString PageServer::url(const QString& pathAndQuery) const
{
    // The path goes in last, since a further arg() could take an escape such as %20 in it for a
    // place marker.
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(pathAndQuery);
}

void PageServer::onNewConnection()
{
    while (QTcpSocket* socket = server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            // Without a whole request line, wait for the next readyRead.
            if (!socket->canReadLine())
                return;
            // "GET /a?x=1 HTTP/1.1" gives the target "/a?x=1", which is looked up as "/a".
            const QList<QByteArray> requestLine = socket->readLine().trimmed().split(' ');
            socket->readAll();
            const QString target = requestLine.value(1).isEmpty() ? QStringLiteral("/")
                                                                   : QString::fromLatin1(requestLine.value(1));
            targets.append(target);
            const QString path = QUrl(target).path();
            const bool found = pages.contains(path);
            const QByteArray body = found ? pages.value(path) : QByteArray("not found");
            QByteArray response = found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
            response += "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n";
            response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
            socket->write(response);
            // Closes only after the pending response is written; the disconnected signal then
            // deletes the socket.
            socket->disconnectFromHost();
            emit requested(target);
        });
    }
}
