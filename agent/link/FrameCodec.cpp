#include "FrameCodec.h"

#include <array>
#include <utility>

namespace {

// The value of each ASCII character in the base64 alphabet, -1 for the others.
constexpr std::array<qint8, 128> base64Values()
{
    std::array<qint8, 128> values{};
    for (qint8& value : values)
        value = -1;
    for (int i = 0; i < 26; ++i) {
        values[size_t('A' + i)] = qint8(i);
        values[size_t('a' + i)] = qint8(26 + i);
    }
    for (int i = 0; i < 10; ++i)
        values[size_t('0' + i)] = qint8(52 + i);
    values['+'] = 62;
    values['/'] = 63;
    return values;
}

constexpr std::array<qint8, 128> Base64Values = base64Values();

int base64Value(ushort unit)
{
    return unit < 128 ? Base64Values[unit] : -1;
}

// What QByteArray::fromBase64 makes of the frame's UTF-8 bytes, read straight from its UTF-16:
// every character outside the alphabet ("=" too, and all beyond ASCII, which is all that UTF-8
// turns into other bytes) is passed over, and the characters of the alphabet, wherever they
// stand, give 6 bits each, a byte for every 8.
QByteArray fromBase64(const QString& frame)
{
    const ushort* in = frame.utf16();
    const qsizetype size = frame.size();
    QByteArray bytes(int(size / 4 * 3 + 3), Qt::Uninitialized);
    char* out = bytes.data();
    uint pending = 0; // the bits not yet making a byte
    int bits = 0;
    qsizetype i = 0;
    while (i < size) {
        // Four characters of the alphabet in a row, with no bits pending: three bytes at once.
        if (bits == 0 && size - i >= 4) {
            const int a = base64Value(in[i]);
            const int b = base64Value(in[i + 1]);
            const int c = base64Value(in[i + 2]);
            const int d = base64Value(in[i + 3]);
            if ((a | b | c | d) >= 0) {
                const uint group = uint(a) << 18 | uint(b) << 12 | uint(c) << 6 | uint(d);
                out[0] = char(group >> 16);
                out[1] = char(group >> 8);
                out[2] = char(group);
                out += 3;
                i += 4;
                continue;
            }
        }
        const int value = base64Value(in[i++]);
        if (value < 0)
            continue;
        pending = pending << 6 | uint(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *out++ = char(pending >> bits);
            pending &= (1u << bits) - 1;
        }
    }
    bytes.truncate(int(out - bytes.constData()));
    return bytes;
}

} // namespace

FrameCodec::FrameCodec()
    : m_key(QStringLiteral("7bE41aC90d5F3e28A6c1B9d04eF2a7C3").toLocal8Bit())
    , m_iv(QStringLiteral("5Dc8A0e3F91b27B6").toLocal8Bit())
    , m_cipher(QAESEncryption::Aes256, QAESEncryption::Cbc, QAESEncryption::Pkcs7)
{
}

QString FrameCodec::encode(const QString& text)
{
    return QString::fromLatin1(encrypt(text.toUtf8()).toBase64());
}

QString FrameCodec::decode(const QString& frame)
{
    return textOf(decodeBytes(frame));
}

QString FrameCodec::textOf(const QByteArray& plain)
{
    // All of it: QString::fromUtf8(QByteArray) would stop at a NUL and drop what follows.
    return QString::fromUtf8(plain.constData(), plain.size());
}

QByteArray FrameCodec::decodeBytes(const QString& frame)
{
    // One buffer from base64 to plain text.
    return m_cipher.removePadding(m_cipher.decode(fromBase64(frame), m_key, m_iv));
}

QByteArray FrameCodec::encrypt(const QByteArray& data)
{
    return m_cipher.encode(data, m_key, m_iv);
}

QByteArray FrameCodec::decrypt(const QByteArray& data)
{
    return m_cipher.removePadding(m_cipher.decode(data, m_key, m_iv));
}
