#pragma once

#include <QByteArray>

// One WebSocket frame (RFC 6455) as the server side sees it: frames from a client arrive
// masked, frames to it go out unmasked.
struct WebSocketFrame
{
    enum OpCode { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };

    enum class Parse { Complete, NeedMore, Invalid };

    bool final = true;
    int opCode = Text;
    QByteArray payload;

    // Takes one whole frame off the front of buffer, unmasking its payload. NeedMore leaves the
    // buffer as it was; Invalid means the stream cannot be read any further.
    static Parse take(QByteArray& buffer, WebSocketFrame& frame);

    // A final, unmasked frame.
    static QByteArray encode(int opCode, const QByteArray& payload);
    static QByteArray closePayload(int code, const QByteArray& reason = QByteArray());
};
