#include "QAESEncryption.h"

#include <cstring>

namespace {

const quint8 kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

const quint8 kInvSbox[256] = {
    0x52, 0x09, 0x6a, 0xd5, 0x30, 0x36, 0xa5, 0x38, 0xbf, 0x40, 0xa3, 0x9e, 0x81, 0xf3, 0xd7, 0xfb,
    0x7c, 0xe3, 0x39, 0x82, 0x9b, 0x2f, 0xff, 0x87, 0x34, 0x8e, 0x43, 0x44, 0xc4, 0xde, 0xe9, 0xcb,
    0x54, 0x7b, 0x94, 0x32, 0xa6, 0xc2, 0x23, 0x3d, 0xee, 0x4c, 0x95, 0x0b, 0x42, 0xfa, 0xc3, 0x4e,
    0x08, 0x2e, 0xa1, 0x66, 0x28, 0xd9, 0x24, 0xb2, 0x76, 0x5b, 0xa2, 0x49, 0x6d, 0x8b, 0xd1, 0x25,
    0x72, 0xf8, 0xf6, 0x64, 0x86, 0x68, 0x98, 0x16, 0xd4, 0xa4, 0x5c, 0xcc, 0x5d, 0x65, 0xb6, 0x92,
    0x6c, 0x70, 0x48, 0x50, 0xfd, 0xed, 0xb9, 0xda, 0x5e, 0x15, 0x46, 0x57, 0xa7, 0x8d, 0x9d, 0x84,
    0x90, 0xd8, 0xab, 0x00, 0x8c, 0xbc, 0xd3, 0x0a, 0xf7, 0xe4, 0x58, 0x05, 0xb8, 0xb3, 0x45, 0x06,
    0xd0, 0x2c, 0x1e, 0x8f, 0xca, 0x3f, 0x0f, 0x02, 0xc1, 0xaf, 0xbd, 0x03, 0x01, 0x13, 0x8a, 0x6b,
    0x3a, 0x91, 0x11, 0x41, 0x4f, 0x67, 0xdc, 0xea, 0x97, 0xf2, 0xcf, 0xce, 0xf0, 0xb4, 0xe6, 0x73,
    0x96, 0xac, 0x74, 0x22, 0xe7, 0xad, 0x35, 0x85, 0xe2, 0xf9, 0x37, 0xe8, 0x1c, 0x75, 0xdf, 0x6e,
    0x47, 0xf1, 0x1a, 0x71, 0x1d, 0x29, 0xc5, 0x89, 0x6f, 0xb7, 0x62, 0x0e, 0xaa, 0x18, 0xbe, 0x1b,
    0xfc, 0x56, 0x3e, 0x4b, 0xc6, 0xd2, 0x79, 0x20, 0x9a, 0xdb, 0xc0, 0xfe, 0x78, 0xcd, 0x5a, 0xf4,
    0x1f, 0xdd, 0xa8, 0x33, 0x88, 0x07, 0xc7, 0x31, 0xb1, 0x12, 0x10, 0x59, 0x27, 0x80, 0xec, 0x5f,
    0x60, 0x51, 0x7f, 0xa9, 0x19, 0xb5, 0x4a, 0x0d, 0x2d, 0xe5, 0x7a, 0x9f, 0x93, 0xc9, 0x9c, 0xef,
    0xa0, 0xe0, 0x3b, 0x4d, 0xae, 0x2a, 0xf5, 0xb0, 0xc8, 0xeb, 0xbb, 0x3c, 0x83, 0x53, 0x99, 0x61,
    0x17, 0x2b, 0x04, 0x7e, 0xba, 0x77, 0xd6, 0x26, 0xe1, 0x69, 0x14, 0x63, 0x55, 0x21, 0x0c, 0x7d,
};

// Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
quint8 xtime(quint8 value)
{
    return quint8((value << 1) ^ ((value & 0x80) ? 0x1b : 0x00));
}

// Multiplication by a factor below 16 through repeated doubling (InvMixColumns needs 9..14).
quint8 multiply(quint8 value, quint8 factor)
{
    quint8 result = 0;
    for (int bit = 0; bit < 4; ++bit) {
        if (factor & (1 << bit))
            result ^= value;
        value = xtime(value);
    }
    return result;
}

// XOR over the shorter of the two arrays.
QByteArray xorBytes(const QByteArray& left, const QByteArray& right)
{
    const int length = qMin(left.size(), right.size());
    QByteArray result(length, '\0');
    for (int i = 0; i < length; ++i)
        result[i] = char(left.at(i) ^ right.at(i));
    return result;
}

} // namespace

QAESEncryption::QAESEncryption(AesLevel level, AesMode mode, AesPadding padding)
    : m_level(level)
    , m_mode(mode)
    , m_padding(padding)
{
    switch (level) {
    case Aes192:
        m_nk = 6;
        m_keyLen = 24;
        m_nr = 12;
        break;
    case Aes256:
        m_nk = 8;
        m_keyLen = 32;
        m_nr = 14;
        break;
    case Aes128:
    default:
        m_nk = 4;
        m_keyLen = 16;
        m_nr = 10;
        break;
    }

    std::memcpy(m_sbox, kSbox, sizeof m_sbox);
    std::memcpy(m_rsbox, kInvSbox, sizeof m_rsbox);
    std::memset(m_rcon, 0, sizeof m_rcon);
    m_rcon[0] = 0x8d;
    m_rcon[1] = 0x01;
    for (int i = 2; i <= 13; ++i)
        m_rcon[i] = xtime(m_rcon[i - 1]);
}

QByteArray QAESEncryption::expandKey(const QByteArray& key) const
{
    if (key.size() < m_keyLen)
        return QByteArray();

    const int words = m_nb * (m_nr + 1);
    QByteArray expanded = key.left(m_keyLen);
    expanded.resize(words * 4);
    auto at = [&expanded](int index) { return quint8(expanded.at(index)); };

    for (int i = m_nk; i < words; ++i) {
        quint8 temp[4] = { at(4 * (i - 1)), at(4 * (i - 1) + 1), at(4 * (i - 1) + 2), at(4 * (i - 1) + 3) };
        if (i % m_nk == 0) {
            const quint8 first = temp[0];
            temp[0] = quint8(m_sbox[temp[1]] ^ m_rcon[i / m_nk]);
            temp[1] = m_sbox[temp[2]];
            temp[2] = m_sbox[temp[3]];
            temp[3] = m_sbox[first];
        } else if (m_level == Aes256 && i % m_nk == 4) {
            for (quint8& byte : temp)
                byte = m_sbox[byte];
        }
        for (int j = 0; j < 4; ++j)
            expanded[4 * i + j] = char(at(4 * (i - m_nk) + j) ^ temp[j]);
    }

    // The surplus of a longer key stays behind the schedule, unread.
    expanded.append(key.mid(m_keyLen));
    return expanded;
}

QByteArray QAESEncryption::paddingFor(int currentSize, int alignment) const
{
    if (alignment <= 0 || currentSize < 0)
        return QByteArray();

    int size = (alignment - currentSize % alignment) % alignment;
    if (size == 0)
        size = alignment;

    switch (m_padding) {
    case Zero:
        return QByteArray(size, '\0');
    case Pkcs7:
        return QByteArray(size, char(size));
    case Iso:
        return QByteArray(1, char(0x80)) + QByteArray(size - 1, '\0');
    }
    return QByteArray();
}

bool QAESEncryption::ivUsable(const QByteArray& iv) const
{
    if (m_mode != Cbc && m_mode != Cfb && m_mode != Ofb)
        return true;
    return !iv.isNull() && iv.size() == m_blockLen;
}

quint8 QAESEncryption::stateAt(int row, int column) const
{
    return quint8(m_state->at(column * 4 + row));
}

quint8& QAESEncryption::stateAt(int row, int column)
{
    return reinterpret_cast<quint8*>(m_state->data())[column * 4 + row];
}

void QAESEncryption::addRoundKey(int round, const QByteArray& expandedKey)
{
    for (int column = 0; column < 4; ++column) {
        for (int row = 0; row < 4; ++row)
            stateAt(row, column) ^= quint8(expandedKey.at(round * m_nb * 4 + column * m_nb + row));
    }
}

void QAESEncryption::subBytes()
{
    for (int column = 0; column < 4; ++column) {
        for (int row = 0; row < 4; ++row)
            stateAt(row, column) = m_sbox[stateAt(row, column)];
    }
}

void QAESEncryption::invSubBytes()
{
    for (int column = 0; column < 4; ++column) {
        for (int row = 0; row < 4; ++row)
            stateAt(row, column) = m_rsbox[stateAt(row, column)];
    }
}

void QAESEncryption::shiftRows()
{
    for (int row = 1; row < 4; ++row) {
        quint8 shifted[4];
        for (int column = 0; column < 4; ++column)
            shifted[column] = stateAt(row, (column + row) % 4);
        for (int column = 0; column < 4; ++column)
            stateAt(row, column) = shifted[column];
    }
}

void QAESEncryption::invShiftRows()
{
    for (int row = 1; row < 4; ++row) {
        quint8 shifted[4];
        for (int column = 0; column < 4; ++column)
            shifted[(column + row) % 4] = stateAt(row, column);
        for (int column = 0; column < 4; ++column)
            stateAt(row, column) = shifted[column];
    }
}

void QAESEncryption::mixColumns()
{
    for (int column = 0; column < 4; ++column) {
        const quint8 a0 = stateAt(0, column);
        const quint8 a1 = stateAt(1, column);
        const quint8 a2 = stateAt(2, column);
        const quint8 a3 = stateAt(3, column);
        const quint8 all = quint8(a0 ^ a1 ^ a2 ^ a3);
        stateAt(0, column) = quint8(a0 ^ all ^ xtime(quint8(a0 ^ a1)));
        stateAt(1, column) = quint8(a1 ^ all ^ xtime(quint8(a1 ^ a2)));
        stateAt(2, column) = quint8(a2 ^ all ^ xtime(quint8(a2 ^ a3)));
        stateAt(3, column) = quint8(a3 ^ all ^ xtime(quint8(a3 ^ a0)));
    }
}

void QAESEncryption::invMixColumns()
{
    for (int column = 0; column < 4; ++column) {
        const quint8 a0 = stateAt(0, column);
        const quint8 a1 = stateAt(1, column);
        const quint8 a2 = stateAt(2, column);
        const quint8 a3 = stateAt(3, column);
        stateAt(0, column) = quint8(multiply(a0, 14) ^ multiply(a1, 11) ^ multiply(a2, 13) ^ multiply(a3, 9));
        stateAt(1, column) = quint8(multiply(a0, 9) ^ multiply(a1, 14) ^ multiply(a2, 11) ^ multiply(a3, 13));
        stateAt(2, column) = quint8(multiply(a0, 13) ^ multiply(a1, 9) ^ multiply(a2, 14) ^ multiply(a3, 11));
        stateAt(3, column) = quint8(multiply(a0, 11) ^ multiply(a1, 13) ^ multiply(a2, 9) ^ multiply(a3, 14));
    }
}

QByteArray QAESEncryption::cipher(const QByteArray& expandedKey, const QByteArray& block)
{
    QByteArray state = block;
    state.detach();
    m_state = &state;

    addRoundKey(0, expandedKey);
    for (int round = 1; round < m_nr; ++round) {
        subBytes();
        shiftRows();
        mixColumns();
        addRoundKey(round, expandedKey);
    }
    subBytes();
    shiftRows();
    addRoundKey(m_nr, expandedKey);

    m_state = nullptr;
    return state;
}

QByteArray QAESEncryption::invCipher(const QByteArray& expandedKey, const QByteArray& block)
{
    QByteArray state = block;
    state.detach();
    m_state = &state;

    addRoundKey(m_nr, expandedKey);
    for (int round = m_nr - 1; round > 0; --round) {
        invShiftRows();
        invSubBytes();
        addRoundKey(round, expandedKey);
        invMixColumns();
    }
    invShiftRows();
    invSubBytes();
    addRoundKey(0, expandedKey);

    m_state = nullptr;
    return state;
}

QByteArray QAESEncryption::keyStream(const QByteArray& expandedKey, const QByteArray& iv, int length)
{
    QByteArray stream;
    QByteArray block = iv;
    while (stream.size() < length) {
        block = cipher(expandedKey, block);
        stream.append(block);
    }
    return stream;
}

QByteArray QAESEncryption::runKey(const QByteArray& key, const QByteArray& iv) const
{
    if (!ivUsable(iv))
        return QByteArray();
    if (m_mode != Ecb && m_mode != Cbc && m_mode != Cfb && m_mode != Ofb)
        return QByteArray();
    return expandKey(key);
}

QByteArray QAESEncryption::encode(const QByteArray& rawText, const QByteArray& key, const QByteArray& iv)
{
    const QByteArray expandedKey = runKey(key, iv);
    if (expandedKey.isEmpty())
        return QByteArray();

    const QByteArray text = rawText + paddingFor(rawText.size(), m_blockLen);
    if ((m_mode == Ecb || m_mode == Cbc) && text.size() % m_blockLen != 0)
        return QByteArray();

    QByteArray result;
    result.reserve(text.size());
    switch (m_mode) {
    case Ecb:
        for (int i = 0; i < text.size(); i += m_blockLen)
            result.append(cipher(expandedKey, text.mid(i, m_blockLen)));
        break;
    case Cbc: {
        QByteArray previous = iv;
        for (int i = 0; i < text.size(); i += m_blockLen) {
            previous = cipher(expandedKey, xorBytes(text.mid(i, m_blockLen), previous));
            result.append(previous);
        }
        break;
    }
    case Cfb: {
        QByteArray previous = iv;
        for (int i = 0; i < text.size(); i += m_blockLen) {
            previous = xorBytes(text.mid(i, m_blockLen), cipher(expandedKey, previous));
            result.append(previous);
        }
        break;
    }
    case Ofb:
        result = xorBytes(text, keyStream(expandedKey, iv, text.size()));
        break;
    }
    return result;
}

QByteArray QAESEncryption::decode(const QByteArray& rawText, const QByteArray& key, const QByteArray& iv)
{
    const QByteArray expandedKey = runKey(key, iv);
    if (expandedKey.isEmpty())
        return QByteArray();

    // A partial block in ECB or CBC means damaged cipher text: none of it is trusted.
    if ((m_mode == Ecb || m_mode == Cbc) && rawText.size() % m_blockLen != 0)
        return QByteArray();

    QByteArray result;
    result.reserve(rawText.size());
    switch (m_mode) {
    case Ecb:
        for (int i = 0; i < rawText.size(); i += m_blockLen)
            result.append(invCipher(expandedKey, rawText.mid(i, m_blockLen)));
        break;
    case Cbc: {
        QByteArray previous = iv;
        for (int i = 0; i < rawText.size(); i += m_blockLen) {
            const QByteArray block = rawText.mid(i, m_blockLen);
            result.append(xorBytes(invCipher(expandedKey, block), previous));
            previous = block;
        }
        break;
    }
    case Cfb: {
        QByteArray previous = iv;
        for (int i = 0; i < rawText.size(); i += m_blockLen) {
            const QByteArray block = rawText.mid(i, m_blockLen);
            result.append(xorBytes(block, cipher(expandedKey, previous)));
            previous = block;
        }
        break;
    }
    case Ofb:
        result = xorBytes(rawText, keyStream(expandedKey, iv, rawText.size()));
        break;
    }
    return result;
}

QByteArray QAESEncryption::removePadding(const QByteArray& rawText) const
{
    return removePadding(rawText, m_padding);
}

QByteArray QAESEncryption::removePadding(const QByteArray& rawText, AesPadding padding)
{
    if (rawText.isEmpty())
        return QByteArray();

    switch (padding) {
    case Zero: {
        int length = rawText.size();
        while (length > 0 && rawText.at(length - 1) == '\0')
            --length;
        return rawText.left(length);
    }
    case Pkcs7: {
        const int fill = static_cast<qint8>(rawText.at(rawText.size() - 1));
        if (fill >= 1 && fill <= rawText.size())
            return rawText.left(rawText.size() - fill);
        return rawText;
    }
    case Iso: {
        const int marker = rawText.lastIndexOf(char(0x80));
        return marker < 0 ? QByteArray() : rawText.left(marker);
    }
    }
    return rawText;
}

QByteArray QAESEncryption::encode(AesLevel level, AesMode mode, const QByteArray& rawText,
                                  const QByteArray& key, const QByteArray& iv, AesPadding padding)
{
    return QAESEncryption(level, mode, padding).encode(rawText, key, iv);
}

QByteArray QAESEncryption::decode(AesLevel level, AesMode mode, const QByteArray& rawText,
                                  const QByteArray& key, const QByteArray& iv, AesPadding padding)
{
    return QAESEncryption(level, mode, padding).decode(rawText, key, iv);
}

QByteArray QAESEncryption::expandKey(AesLevel level, AesMode mode, const QByteArray& key)
{
    return QAESEncryption(level, mode, Iso).expandKey(key);
}
