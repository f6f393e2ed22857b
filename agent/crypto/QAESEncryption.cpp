/*
 * Encrypts and decrypts byte arrays by running the cipher modes over Crypto++'s AES block
 * transform. Encoding and decoding both pass through prepare(), which vets the IV and key and
 * drops stale schedules, then hand a 16-byte chain buffer to encryptRun() or decryptRun(), which
 * in the chained modes leave in it what the next run continues from. Decoding leaves the fill on;
 * the caller cuts it with removePadding(). The hand-written expandKey() feeds none of this: it
 * only returns a schedule to its caller.
 */
#include "QAESEncryption.h"

#include <algorithm>
#include <cstring>
#include <utility>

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

// Round constants x^(i-1) in GF(2^8) for i = 1..10; index 0 is never read.
const quint8 kRcon[11] = { 0x8d, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36 };

using CryptoPP::BlockTransformation;

// Reads without detaching: constData() leaves a shared buffer shared. The overload below uses
// data(), which first gives the array a buffer of its own, so writing through it changes no other
// copy.
const CryptoPP::byte* bytes(const QByteArray& array)
{
    return reinterpret_cast<const CryptoPP::byte*>(array.constData());
}

CryptoPP::byte* bytes(QByteArray& array)
{
    return reinterpret_cast<CryptoPP::byte*>(array.data());
}

void xorInto(quint8* out, const quint8* left, const quint8* right, int length)
{
    for (int i = 0; i < length; ++i)
        out[i] = quint8(left[i] ^ right[i]);
}

} // namespace

// For each level m_keyLen is 4 * m_nk and m_nr is m_nk + 6, as in 6, 24 and 12 for Aes192.
// expandKey() uses all three; prepare() and the Crypto++ schedules need m_keyLen only.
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
}

QByteArray QAESEncryption::expandKey(const QByteArray& key) const
{
    if (key.size() < m_keyLen)
        return QByteArray();

    // The surplus of a longer key stays behind the schedule, unread.
    const int words = 4 * (m_nr + 1);
    // Aes128 gives 44 words, that is 176 bytes; a 20-byte key adds its 4 surplus bytes for 180 in
    // all.
    QByteArray expanded(words * 4 + key.size() - m_keyLen, Qt::Uninitialized);
    quint8* w = reinterpret_cast<quint8*>(expanded.data());
    std::memcpy(w, key.constData(), size_t(m_keyLen));
    std::memcpy(w + words * 4, key.constData() + m_keyLen, size_t(key.size() - m_keyLen));

    for (int i = m_nk; i < words; ++i) {
        quint8 temp[4];
        std::memcpy(temp, w + 4 * (i - 1), 4);
        // Once every m_nk words the previous word is rotated by one byte, substituted and mixed
        // with a round constant. For Aes128 the last such i is 40, which reads kRcon[10], the end
        // of that table; Aes192 stops at index 8 and Aes256 at 7. The first byte is saved because
        // the rotation overwrites it before it is needed.
        if (i % m_nk == 0) {
            const quint8 first = temp[0];
            temp[0] = quint8(kSbox[temp[1]] ^ kRcon[i / m_nk]);
            temp[1] = kSbox[temp[2]];
            temp[2] = kSbox[temp[3]];
            temp[3] = kSbox[first];
        } else if (m_level == Aes256 && i % m_nk == 4) {
            for (quint8& byte : temp)
                byte = kSbox[byte];
        }
        xorInto(w + 4 * i, w + 4 * (i - m_nk), temp, 4);
    }
    return expanded;
}

bool QAESEncryption::fills() const
{
    return m_padding == Zero || m_padding == Pkcs7 || m_padding == Iso;
}

void QAESEncryption::writeFill(quint8* out, int length) const
{
    // PKCS#7 repeats the fill length in every byte; ISO puts 0x80 in front of zeros. Four bytes of
    // fill are thus 04 04 04 04 or 80 00 00 00.
    std::memset(out, m_padding == Pkcs7 ? length : 0, size_t(length));
    if (m_padding == Iso && length > 0)
        out[0] = 0x80;
}

QByteArray QAESEncryption::paddingFor(int currentSize, int alignment) const
{
    if (alignment <= 0 || currentSize < 0 || !fills())
        return QByteArray();

    // An aligned size gets a whole block of fill, so that the fill can always be found.
    const int size = alignment - currentSize % alignment;
    QByteArray fill(size, Qt::Uninitialized);
    writeFill(reinterpret_cast<quint8*>(fill.data()), size);
    return fill;
}

bool QAESEncryption::prepare(const QByteArray& key, const QByteArray& iv)
{
    switch (m_mode) {
    case Ecb:
        break;
    case Cbc:
    case Cfb:
    case Ofb:
        if (iv.size() != m_blockLen)
            return false;
        break;
    default:
        return false;
    }
    if (key.size() < m_keyLen)
        return false;

    // Only the first m_keyLen bytes are compared, so keys that differ just in their surplus share
    // schedules. The refusals above return before this point and leave the current key and its
    // schedules as they were.
    if (m_key.size() != m_keyLen || std::memcmp(m_key.constData(), key.constData(), size_t(m_keyLen)) != 0) {
        m_key = key.left(m_keyLen);
        m_encryptorReady = false;
        m_decryptorReady = false;
    }
    return true;
}

const CryptoPP::AES::Encryption& QAESEncryption::encryptor()
{
    // Built from m_key, so prepare() has to succeed first. CFB and OFB decode with this direction
    // too and never need the other.
    if (!m_encryptorReady) {
        m_encryptor.SetKey(bytes(m_key), size_t(m_keyLen));
        m_encryptorReady = true;
    }
    return m_encryptor;
}

const CryptoPP::AES::Decryption& QAESEncryption::decryptor()
{
    if (!m_decryptorReady) {
        m_decryptor.SetKey(bytes(m_key), size_t(m_keyLen));
        m_decryptorReady = true;
    }
    return m_decryptor;
}

void QAESEncryption::encryptRun(const quint8* in, quint8* out, int length, quint8* chain)
{
    const CryptoPP::AES::Encryption& cipher = encryptor();
    const int whole = length - length % m_blockLen;
    if (whole > 0) {
        switch (m_mode) {
        case Ecb:
            cipher.AdvancedProcessBlocks(in, nullptr, out, size_t(whole), BlockTransformation::BT_AllowParallel);
            break;
        case Cbc:
            // Each block is XORed, before the transform, with the cipher block written just before.
            cipher.AdvancedProcessBlocks(in, chain, out, m_blockLen, BlockTransformation::BT_XorInput);
            // The first block took the chain value; from the second on, the XOR input is out
            // itself, one block behind the writing position. BT_AllowParallel is left out because
            // each block needs the finished one before it.
            if (whole > m_blockLen) {
                cipher.AdvancedProcessBlocks(in + m_blockLen, out, out + m_blockLen, size_t(whole - m_blockLen),
                                             BlockTransformation::BT_XorInput);
            }
            std::memcpy(chain, out + whole - m_blockLen, m_blockLen);
            break;
        case Cfb:
            for (int i = 0; i < whole; i += m_blockLen) {
                cipher.ProcessAndXorBlock(chain, in + i, out + i);
                std::memcpy(chain, out + i, m_blockLen);
            }
            break;
        case Ofb:
            for (int i = 0; i < whole; i += m_blockLen) {
                // The key stream feeds itself: chain is encrypted in place and never sees the
                // text, so the same run over cipher text restores the plain text.
                cipher.ProcessBlock(chain);
                xorInto(out + i, in + i, chain, m_blockLen);
            }
            break;
        }
    }

    // A partial block, CFB and OFB only, ends the message: nothing chains from it.
    if (length > whole) {
        quint8 stream[m_blockLen];
        cipher.ProcessBlock(chain, stream);
        xorInto(out + whole, in + whole, stream, length - whole);
    }
}

QByteArray QAESEncryption::encode(const QByteArray& rawText, const QByteArray& key, const QByteArray& iv)
{
    if (!prepare(key, iv))
        return QByteArray();

    const int size = rawText.size();
    // Size 20 gets 12 bytes of fill, total 32; size 32 gets a whole block, total 48; an empty text
    // becomes one block of fill.
    const int fillSize = fills() ? m_blockLen - size % m_blockLen : 0;
    const int total = size + fillSize;
    // Can only fail without a fill, since with one the total is a multiple of 16 by construction.
    if ((m_mode == Ecb || m_mode == Cbc) && total % m_blockLen != 0)
        return QByteArray();

    QByteArray result(total, Qt::Uninitialized);
    const quint8* in = bytes(rawText);
    quint8* out = bytes(result);
    quint8 chain[m_blockLen] = {};
    if (m_mode != Ecb)
        std::memcpy(chain, iv.constData(), m_blockLen);

    // The text's whole blocks go from the caller's bytes; its rest and the fill make the last one.
    const int whole = size - size % m_blockLen;
    quint8 last[m_blockLen];
    std::memcpy(last, in + whole, size_t(size - whole));
    writeFill(last + (size - whole), fillSize);

    // Both runs share chain, so the last block continues where the whole blocks ended. The second
    // run is a full block when there is a fill; otherwise it is the bare rest, possibly none.
    encryptRun(in, out, whole, chain);
    encryptRun(last, out + whole, total - whole, chain);
    return result;
}

void QAESEncryption::decryptRun(const quint8* in, quint8* out, int length, quint8* chain)
{
    const int whole = length - length % m_blockLen;
    // ECB, CBC and CFB decode every block independently of the others' results, so the
    // transform may run several blocks at once.
    const auto parallel = BlockTransformation::BT_AllowParallel;
    switch (m_mode) {
    case Ecb:
        if (whole > 0)
            decryptor().AdvancedProcessBlocks(in, nullptr, out, size_t(whole), parallel);
        return;
    case Cbc:
        // Plain block i is D(C(i)) XOR C(i-1).
        if (whole > 0) {
            const CryptoPP::AES::Decryption& cipher = decryptor();
            // The first block is handled apart because its predecessor is in chain, not in the
            // input. Later ones take theirs from in, one block back, so the input must still be
            // intact while out is written.
            cipher.ProcessAndXorBlock(in, chain, out);
            if (whole > m_blockLen)
                cipher.AdvancedProcessBlocks(in + m_blockLen, in, out + m_blockLen, size_t(whole - m_blockLen), parallel);
            // Taken from the cipher text, not the result, so that a following piece decodes as if
            // the message had not been cut.
            std::memcpy(chain, in + whole - m_blockLen, m_blockLen);
        }
        return;
    case Cfb: {
        // Plain block i is E(C(i-1)) XOR C(i); a short last block takes as many bytes of it.
        const CryptoPP::AES::Encryption& cipher = encryptor();
        if (whole > 0) {
            cipher.ProcessAndXorBlock(chain, in, out);
            if (whole > m_blockLen)
                cipher.AdvancedProcessBlocks(in, in + m_blockLen, out + m_blockLen, size_t(whole - m_blockLen), parallel);
            std::memcpy(chain, in + whole - m_blockLen, m_blockLen);
        }
        if (length > whole) {
            quint8 stream[m_blockLen];
            cipher.ProcessBlock(chain, stream);
            xorInto(out + whole, in + whole, stream, length - whole);
        }
        return;
    }
    case Ofb:
        encryptRun(in, out, length, chain);
        return;
    }
}

bool QAESEncryption::decodable(const QByteArray& rawText, const QByteArray& key, const QByteArray& iv)
{
    // A partial block in ECB or CBC means damaged cipher text: none of it is trusted.
    return prepare(key, iv) && ((m_mode != Ecb && m_mode != Cbc) || rawText.size() % m_blockLen == 0);
}

QByteArray QAESEncryption::decode(const QByteArray& rawText, const QByteArray& key, const QByteArray& iv)
{
    if (!decodable(rawText, key, iv))
        return QByteArray();

    QByteArray result(rawText.size(), Qt::Uninitialized);
    quint8 chain[m_blockLen] = {};
    if (m_mode != Ecb)
        std::memcpy(chain, iv.constData(), m_blockLen);
    decryptRun(bytes(rawText), bytes(result), rawText.size(), chain);
    return result;
}

QByteArray QAESEncryption::decode(QByteArray&& rawText, const QByteArray& key, const QByteArray& iv)
{
    // A refusal leaves the caller's bytes untouched.
    if (!decodable(rawText, key, iv))
        return QByteArray();

    quint8 chain[m_blockLen] = {};
    if (m_mode != Ecb)
        std::memcpy(chain, iv.constData(), m_blockLen);
    // Piece by piece through a copy on the stack, since a block's plain text depends on the
    // cipher block before it; only the last piece may end in a partial block.
    constexpr int Piece = 256 * m_blockLen;
    quint8 cipher[Piece];
    quint8* text = bytes(rawText);
    // Piece is 4096 bytes, a multiple of the block, so 5000 bytes go as 4096 and 904; with CFB or
    // OFB the second piece ends in a partial block of 8, and chain links the two.
    for (int done = 0; done < rawText.size(); done += Piece) {
        const int length = std::min(Piece, rawText.size() - done);
        std::memcpy(cipher, text + done, size_t(length));
        decryptRun(cipher, text + done, length, chain);
    }
    return std::move(rawText);
}

QByteArray QAESEncryption::removePadding(const QByteArray& rawText) const
{
    return removePadding(rawText, m_padding);
}

QByteArray QAESEncryption::removePadding(QByteArray&& rawText) const
{
    const int length = lengthWithoutFill(rawText, m_padding);
    // A length of 0 is a valid result, where everything was fill; only -1 stands for failure.
    if (length < 0)
        return QByteArray();
    rawText.truncate(length);
    return std::move(rawText);
}

QByteArray QAESEncryption::removePadding(const QByteArray& rawText, AesPadding padding)
{
    const int length = lengthWithoutFill(rawText, padding);
    return length < 0 ? QByteArray() : rawText.left(length);
}

int QAESEncryption::lengthWithoutFill(const QByteArray& rawText, AesPadding padding)
{
    if (rawText.isEmpty())
        return -1;

    switch (padding) {
    case Zero: {
        int length = rawText.size();
        // Cuts every zero at the end, including those the text itself ended in.
        while (length > 0 && rawText.at(length - 1) == '\0')
            --length;
        return length;
    }
    case Pkcs7: {
        // Read as a signed byte, so 0x80 and above come out negative and fail the range test, as
        // does 0; the bytes are then returned whole. 32 bytes ending in 0x0c keep 20, ending in
        // 0x00 they keep 32.
        const int fill = static_cast<qint8>(rawText.at(rawText.size() - 1));
        if (fill >= 1 && fill <= rawText.size())
            return rawText.size() - fill;
        return rawText.size();
    }
    case Iso:
        // The marker's index is the text length: 0x80 at index 20 keeps 20 bytes. Without a marker
        // lastIndexOf() gives -1, which is the failure value.
        return rawText.lastIndexOf(char(0x80));
    }
    return rawText.size();
}

QByteArray QAESEncryption::encode(AesLevel level, AesMode mode, const QByteArray& rawText,
                                  const QByteArray& key, const QByteArray& iv, AesPadding padding)
{
    // The object lives for this call only, so its key schedule is built anew each time.
    return QAESEncryption(level, mode, padding).encode(rawText, key, iv);
}

QByteArray QAESEncryption::decode(AesLevel level, AesMode mode, const QByteArray& rawText,
                                  const QByteArray& key, const QByteArray& iv, AesPadding padding)
{
    return QAESEncryption(level, mode, padding).decode(rawText, key, iv);
}

QByteArray QAESEncryption::expandKey(AesLevel level, AesMode mode, const QByteArray& key)
{
    // Iso merely fills the argument: expandKey() reads neither mode nor padding.
    return QAESEncryption(level, mode, Iso).expandKey(key);
}
