/*
 * Answers encrypted requests arriving on a WebSocket. After open(), each text frame is decoded,
 * passed to replyTo() and the reply sent back encoded. A frame that cannot be decoded or holds no
 * request is reported on stderr and left unanswered, while the connection stays open.
 */
#include "EchoClient.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

EchoClient::EchoClient(QObject* parent)
    : QObject(parent)
{
    connect(&m_socket, &QWebSocket::textMessageReceived, this, &EchoClient::onTextMessageReceived);
    connect(&m_socket, &QWebSocket::disconnected, this, &EchoClient::closed);
}

void EchoClient::open(const QUrl& url)
{
    m_socket.open(url);
}

QByteArray EchoClient::replyTo(const QByteArray& request)
{
    const QJsonObject message = QJsonDocument::fromJson(request).object();
    const QJsonValue id = message.value(QLatin1String("messageId"));
    // Text that is not a JSON object ends here too, since it parses to an empty object without an
    // id.
    if (!id.isDouble())
        return {};
    QJsonObject reply { { QStringLiteral("messageId"), id.toInt() } };
    for (auto member = message.begin(); member != message.end(); ++member) {
        // Skips the numeric messageId; the first member holding an object names the kind of
        // request.
        if (!member.value().isObject())
            continue;
        m_fields.clear();
        const QJsonObject action = member.value().toObject();
        for (const QJsonValue& field : action)
            m_fields.append(field.toString());
        reply.insert(member.key(), QJsonObject());
        break;
    }
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

void EchoClient::onTextMessageReceived(const QString& frame)
{
    QByteArray request;
    const QByteArray reply = m_codec.decode(frame, &request) ? replyTo(request) : QByteArray();
    if (reply.isEmpty()) {
        std::fprintf(stderr, "echo: a frame that is no request\n");
        return;
    }
    m_socket.sendTextMessage(m_codec.encode(reply));
}
