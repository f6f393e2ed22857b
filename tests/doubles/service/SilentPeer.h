#pragma once

#include <QByteArrayList>
#include <QHash>
#include <QObject>
#include <QTcpServer>
#include <QUrl>

class QTcpSocket;

// A TCP peer on 127.0.0.1 that takes every connection and never completes a WebSocket opening:
// it keeps each connection open and either stays silent or answers every request head with a
// fixed text. It records the first line of each request head ("GET <path> HTTP/1.1"), so a
// test sees where a client went.
class SilentPeer : public QObject
{
    Q_OBJECT

public:
    explicit SilentPeer(QObject* parent = nullptr);

    bool listen();
    quint16 port() const;
    QUrl url() const; // ws://127.0.0.1:<port>/agent/v1/connect/

    // Sent back for every request head; nothing when empty (the default).
    void setAnswer(const QByteArray& answer);

    int connectionCount() const;
    QByteArrayList requestLines() const;

signals:
    void requestReceived(const QByteArray& requestLine);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);

    QTcpServer m_server;
    QByteArray m_answer;
    int m_connections = 0;
    QByteArrayList m_requestLines;
    QHash<QTcpSocket*, QByteArray> m_heads; // what each connection sent so far
};
