#pragma once

#include "ClosingHandshake.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

class QMaskGenerator;

// One opening of the service link, from open() to its one disconnected(), on a socket of its
// own with its own opening timer and closing handshake.
//
// A QWebSocket opened again keeps state of its earlier connection: a frame half read when that
// connection ended leaves Qt's 5-second wait for the rest running, and when it runs out it closes
// whatever connection the socket holds by then. So every opening gets a fresh socket, which is let
// go with its connection: nothing of one connection can act on the next.
//
// An opening that fails (refused, unreachable, a rejected handshake, an unusable URL, a handshake
// left unanswered for the opening timeout) ends in disconnected() too, never from inside open().
// After disconnected() the connection is silent: no frame, pong or second report comes from it.
// Deleted while still connected, it closes with code 1001, as QWebSocket does.
class ServiceConnection : public QObject
{
    Q_OBJECT

public:
    // The masks are drawn from the generator while the connection lives; it must outlive it.
    explicit ServiceConnection(QMaskGenerator* masks, QObject* parent = nullptr);
    ~ServiceConnection() override;

    void open(const QUrl& url, int openingTimeoutMs);
    // Sent only while connected and before the agent's Close: nothing may follow that.
    void sendFrame(const QString& frameText);
    void ping();
    // The agent's Close: the closing handshake on an open connection, else the socket's close.
    void close(QWebSocketProtocol::CloseCode code);
    bool isClosing() const;

signals:
    void connected();
    void disconnected();
    void frameReceived(const QString& frameText);
    void pong();

private slots:
    void onSocketConnected();
    void onSocketDisconnected();
    void onSocketError();
    void onOpeningTimeout();
    void onClosingTimeout();

private:
    void abandonOpening();
    void end();

    QWebSocket m_socket;
    ClosingHandshake m_closing;
    QTimer m_openingTimer;
    // From open() until the one report of the end.
    bool m_live = false;
};
