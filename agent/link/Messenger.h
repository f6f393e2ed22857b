#pragma once

#include "FrameCodec.h"
#include "MaskGenerator.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

class ServiceConnection;

// The agent's link to the local service: a WebSocket client that keeps the link alive with ping
// and pong and carries one JSON text per frame, over one ServiceConnection per opening.
//
// One text frame per text, both ways, in the form of FrameCodec. A frame that does not decode is
// not detected: whatever comes out is emitted as text, for the receiver to reject.
//
// Every opening ends in exactly one disconnected(): after a close by either side, a lost
// connection, or an opening that failed (refused, unreachable, a rejected handshake, an unusable
// URL, a handshake left unanswered for the pong timeout, or for 15 s when the pong timeout is 0
// or less). Nothing of a connection reaches past its disconnected(): a text read on it is handed
// on only while it is still the current one. Texts sent while no connection is open go nowhere.
//
// The agent's own close (disconnectFromService, a pong time-out) is a closing handshake: until
// the service answers the agent's Close, the stream ends, or the handshake gives up, the link
// still delivers what it reads, sends nothing, and has not disconnected.
//
// Keep-alive: a ping every ping interval (seconds), and a close (code 1000) when no pong comes
// within the pong timeout. A ping interval of 0 or less turns the keep-alive off; a negative
// pong timeout never runs out. It stops when a close starts.
class Messenger : public QObject
{
    Q_OBJECT

public:
    Messenger(int pingInterval, int pongTimeout);
    ~Messenger() override;

    // At start and after disconnected(). An opening still under way is let go without a report.
    void connectToService(const QUrl& url);
    void disconnectFromService();
    // The agent's Close is out: nothing more can be sent on this connection.
    bool isClosing() const;

    QByteArray encrypt(const QByteArray& data);
    QByteArray decrypt(const QByteArray& data);

signals:
    void connected();
    void disconnected();
    void textMessageReceived(QString message);

public slots:
    void onPingTimer();
    void onPong();
    void onKillTimer();
    void onSendData(QString data);
    void onConnected();
    void onDisconnected();

private slots:
    void onReceivedData(QString message);

private:
    void closeLink();
    void deliverText(QByteArray plain);
    void letGo();

    MaskGenerator m_maskGenerator;
    FrameCodec m_codec;
    // The opening under way or open; none between a disconnection and the next opening.
    ServiceConnection* m_connection = nullptr;
    QTimer m_pingTimer;
    QTimer m_pongTimer;
    int m_pingInterval;
    int m_pongTimeout;
};
