/*
 * Writes the Close frame straight to the TCP connection under the WebSocket, then leaves the
 * socket reading while a single-shot timer bounds the wait. Whoever sees the connection end must
 * call finish(), or timedOut() still fires.
 */
#include "ClosingHandshake.h"

#include <QMaskGenerator>
#include <QTcpSocket>
#include <QWebSocket>

namespace {

constexpr char FinalClose = char(0x88);
constexpr char MaskedTwoBytes = char(0x82);

// A client's Close frame (RFC 6455): final, masked, the code as its whole payload.
QByteArray closeFrame(quint16 code, quint32 mask)
{
    QByteArray frame;
    frame.append(FinalClose);
    frame.append(MaskedTwoBytes);
    for (int shift = 24; shift >= 0; shift -= 8)
        frame.append(char(mask >> shift));
    // The mask's first two bytes cover the payload, high byte first: code 1000 (0x03E8) under mask
    // 0x12345678 goes out as 0x11 0xDC.
    frame.append(char((code >> 8) ^ (mask >> 24)));
    frame.append(char(code ^ (mask >> 16)));
    return frame;
}

} // namespace

ClosingHandshake::ClosingHandshake(QWebSocket* socket, QMaskGenerator* masks)
    : m_socket(socket)
    , m_masks(masks)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ClosingHandshake::timedOut);
}

void ClosingHandshake::start(QWebSocketProtocol::CloseCode code)
{
    // A repeated close neither sends a second frame nor extends the wait.
    if (m_running)
        return;
    auto* connection = m_socket->findChild<QTcpSocket*>(QString(), Qt::FindDirectChildrenOnly);
    if (m_socket->state() != QAbstractSocket::ConnectedState || !connection) {
        // isRunning() stays false on this path, and no timer starts.
        m_socket->close(code, QString());
        return;
    }
    m_running = true;
    connection->write(closeFrame(code, m_masks->nextMask()));
    connection->flush();
    m_timer.start(Timeout);
}

bool ClosingHandshake::isRunning() const
{
    return m_running;
}

void ClosingHandshake::finish()
{
    m_running = false;
    m_timer.stop();
}
