/*
 * Converts between raw stream bytes and WebSocket frames. take() decodes the header step by step,
 * returning NeedMore as soon as a byte it needs is absent, and touches the buffer and the output
 * frame only once the whole frame is there, so a caller can append data and call again. encode()
 * writes the shortest of the three length forms, and closePayload() builds the body to pass to it
 * for a Close frame.
 */
#include "WebSocketFrame.h"

namespace {

// Anything larger is not a message of this link.
const quint64 kMaxPayload = 64u * 1024u * 1024u;

} // namespace

WebSocketFrame::Parse WebSocketFrame::take(QByteArray& buffer, WebSocketFrame& frame)
{
    const auto byte = [&buffer](int index) { return quint8(buffer.at(index)); };
    if (buffer.size() < 2)
        return Parse::NeedMore;

    const bool final = byte(0) & 0x80;
    const int opCode = byte(0) & 0x0F;
    const bool masked = byte(1) & 0x80;
    quint64 length = byte(1) & 0x7F;
    int position = 2;

    // The three reserved bits carry a meaning only under a negotiated extension, and none is
    // supported here.
    if (byte(0) & 0x70)
        return Parse::Invalid;
    if (length == 126) {
        if (buffer.size() < 4)
            return Parse::NeedMore;
        // Big-endian: the bytes 0x01 0x2C give 300.
        length = (quint64(byte(2)) << 8) | byte(3);
        position = 4;
    } else if (length == 127) {
        if (buffer.size() < 10)
            return Parse::NeedMore;
        length = 0;
        for (int i = 2; i < 10; ++i)
            length = (length << 8) | byte(i);
        position = 10;
    }
    // Checked before waiting for the payload, so an oversized frame is refused from its header
    // alone; it also keeps the int conversions of length below in range.
    if (length > kMaxPayload)
        return Parse::Invalid;

    quint8 mask[4] = { 0, 0, 0, 0 };
    if (masked) {
        if (buffer.size() < position + 4)
            return Parse::NeedMore;
        for (int i = 0; i < 4; ++i)
            mask[i] = byte(position + i);
        position += 4;
    }
    if (quint64(buffer.size()) < quint64(position) + length)
        return Parse::NeedMore;

    QByteArray payload = buffer.mid(position, int(length));
    if (masked) {
        // The four mask bytes repeat along the payload, so byte 5 is combined with mask[1].
        for (int i = 0; i < payload.size(); ++i)
            payload[i] = char(payload.at(i) ^ mask[i % 4]);
    }
    buffer.remove(0, position + int(length));

    frame.final = final;
    frame.opCode = opCode;
    frame.payload = payload;
    return Parse::Complete;
}

QByteArray WebSocketFrame::encode(int opCode, const QByteArray& payload)
{
    QByteArray frame;
    frame.append(char(0x80 | (opCode & 0x0F)));
    const quint64 length = quint64(payload.size());
    if (length < 126) {
        frame.append(char(length));
    } else if (length <= 0xFFFF) {
        // A payload of 300 bytes gives 126, 0x01, 0x2C.
        frame.append(char(126));
        frame.append(char(length >> 8));
        frame.append(char(length & 0xFF));
    } else {
        frame.append(char(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(char((length >> shift) & 0xFF));
    }
    frame.append(payload);
    return frame;
}

QByteArray WebSocketFrame::closePayload(int code, const QByteArray& reason)
{
    QByteArray payload;
    payload.append(char((code >> 8) & 0xFF));
    payload.append(char(code & 0xFF));
    // A control frame carries at most 125 payload bytes; the code takes two and leaves 123 for the
    // reason.
    payload.append(reason.left(123));
    return payload;
}
