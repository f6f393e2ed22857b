#pragma once

#include "FrameCodec.h"

#include <QObject>
#include <QStringList>
#include <QWebSocket>

// The yardstick for the agent: a plain Qt client that does the agent's work for a request it
// answers itself (decrypt, read the JSON text, build the reply, write it, encrypt) with the
// field's common libraries: OpenSSL for the cipher, QJsonDocument for the text.
class EchoClient : public QObject
{
    Q_OBJECT

public:
    explicit EchoClient(QObject* parent = nullptr);

    void open(const QUrl& url);
    // The reply the agent gives to a request it answers itself: the request's id and an empty
    // object of its kind, {"messageId":N,"init":{}}. Empty when the text is no request.
    QByteArray replyTo(const QByteArray& request);

signals:
    void closed();

private slots:
    void onTextMessageReceived(const QString& frame);

private:
    QWebSocket m_socket;
    FrameCodec m_codec;
    // The last request's fields, kept as the agent keeps them.
    QStringList m_fields;
};
