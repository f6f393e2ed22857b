#pragma once

#include <QObject>
#include <QTimer>
#include <QWebSocketProtocol>

class QMaskGenerator;
class QWebSocket;

// The agent's half of the WebSocket closing handshake: after its Close frame the connection stays
// open, and the socket goes on reading and delivering frames, until the service's Close (on which
// the socket ends the connection) or the end of the stream. A service that answers neither within
// Timeout gets timedOut().
//
// QWebSocket::close() ends the TCP connection right after its Close frame. Whatever the service
// still sends then meets a closed socket, Linux answers with a reset, and the service loses what it
// had not yet read, the agent's last replies among it. So the Close frame is written here, behind
// every frame the socket has sent, on the socket's own TCP connection (Qt 5 keeps it as a child of
// the QWebSocket); the socket itself does not know that it is closing.
//
// Nothing of ours may follow the Close frame. The socket's own answers still may: a pong to a ping
// of the service's, and the echo of the service's Close, which a service that ends the connection
// after its Close never reads.
class ClosingHandshake : public QObject
{
    Q_OBJECT

public:
    // Milliseconds from the Close frame to giving up on the service's answer.
    static constexpr int Timeout = 5000;

    ClosingHandshake(QWebSocket* socket, QMaskGenerator* masks);

    // Sends the Close frame. A socket that is not connected, or without a connection of its own
    // to write on, is closed as QWebSocket does it.
    void start(QWebSocketProtocol::CloseCode code);
    // From start() until finish().
    bool isRunning() const;
    // The connection has ended.
    void finish();

signals:
    void timedOut();

private:
    QWebSocket* m_socket;
    QMaskGenerator* m_masks;
    QTimer m_timer;
    bool m_running = false;
};
