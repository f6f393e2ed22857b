#pragma once

#include "FrameCodec.h"

#include <QElapsedTimer>
#include <QObject>
#include <QUrl>
#include <QVector>
#include <QWebSocketServer>

#include <functional>
#include <vector>

class QEventLoop;
class QWebSocket;

// Plays the service for one peer: listens on 127.0.0.1, sends encrypted requests to whichever
// peer connected and times its replies.
class ServiceDriver : public QObject
{
    Q_OBJECT

public:
    struct Run
    {
        qint64 elapsedNs = 0;
        std::vector<qint64> latenciesNs;
    };

    explicit ServiceDriver(QObject* parent = nullptr);

    bool listen();
    quint16 port() const;
    QUrl url() const;
    bool waitForPeer(int timeoutMs);

    // Encrypts count requests of one kind ahead, so that the clock sees only the link and the peer.
    void prepare(const std::function<QByteArray(int id)>& request, const QString& kind, int count);
    // Sends what prepare made, keeping up to window requests unanswered. False, with
    // errorString(), when the peer leaves, stops answering or answers what was not asked.
    bool run(int window, Run* result);
    QString errorString() const;

private slots:
    void onNewConnection();
    void onTextMessageReceived(const QString& frame);
    void onPeerDisconnected();

private:
    void sendNext();
    void fail(const QString& error);

    QWebSocketServer m_server;
    QWebSocket* m_peer = nullptr;
    FrameCodec m_codec;
    int m_nextId = 1;

    QVector<QString> m_frames;
    QString m_kind;
    int m_firstId = 0;
    int m_sent = 0;
    int m_answered = 0;
    std::vector<qint64> m_sentAt;
    std::vector<qint64> m_latencies;
    QElapsedTimer m_clock;
    qint64 m_finishedAt = 0;
    QEventLoop* m_loop = nullptr;
    QString m_error;
};
