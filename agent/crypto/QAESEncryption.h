#pragma once

#include <QByteArray>
#include <QObject>

// AES (FIPS-197) over QByteArray: 128-, 192- and 256-bit keys, the modes ECB, CBC, CFB (whole
// 128-bit feedback) and OFB, and three fill schemes. Byte-wise: S-box lookups and GF(2^8)
// doubling, the key schedule rebuilt on every call.
//
// One object serves one operation at a time (it keeps the block being transformed); create it
// on the stack per message.
//
// Contracts beyond the standard:
// - CBC, CFB and OFB need an IV of exactly 16 bytes; otherwise encode and decode return an empty
//   array. ECB ignores the IV.
// - A key shorter than the level's key length (16, 24 or 32 bytes) is refused: encode, decode
//   and expandKey return an empty array. Only the first key-length bytes of a longer key take
//   part; expandKey leaves its surplus bytes behind the expanded key, where nothing reads them.
// - ECB and CBC decode whole blocks only: a cipher text whose length is not a multiple of 16 is
//   damaged, and decode returns an empty array for it rather than trusting any of it. CFB and
//   OFB decode any length and return as many bytes as given.
// - A fill kind outside the three adds no fill, so ECB and CBC encode only whole blocks then
//   (anything else gives an empty array); removePadding returns the bytes unchanged.
class QAESEncryption : public QObject
{
    Q_OBJECT

public:
    enum AesLevel : int { Aes128 = 0, Aes192 = 1, Aes256 = 2 };
    enum AesMode : int { Ecb = 0, Cbc = 1, Cfb = 2, Ofb = 3 };
    enum AesPadding : int { Zero = 0, Pkcs7 = 1, Iso = 2 };

    // A level outside the three gets the Aes128 parameters.
    QAESEncryption(AesLevel level, AesMode mode, AesPadding padding);

    QByteArray encode(const QByteArray& rawText, const QByteArray& key, const QByteArray& iv = QByteArray());
    QByteArray decode(const QByteArray& rawText, const QByteArray& key, const QByteArray& iv = QByteArray());
    QByteArray removePadding(const QByteArray& rawText) const;
    QByteArray expandKey(const QByteArray& key) const;
    QByteArray paddingFor(int currentSize, int alignment) const;

    static QByteArray encode(AesLevel level, AesMode mode, const QByteArray& rawText,
                             const QByteArray& key, const QByteArray& iv, AesPadding padding);
    static QByteArray decode(AesLevel level, AesMode mode, const QByteArray& rawText,
                             const QByteArray& key, const QByteArray& iv, AesPadding padding);
    static QByteArray expandKey(AesLevel level, AesMode mode, const QByteArray& key);
    static QByteArray removePadding(const QByteArray& rawText, AesPadding padding);

private:
    bool ivUsable(const QByteArray& iv) const;
    // The expanded key for an encode or decode run; empty when the IV, mode or key rule it out.
    QByteArray runKey(const QByteArray& key, const QByteArray& iv) const;
    quint8 stateAt(int row, int column) const;
    quint8& stateAt(int row, int column);

    void addRoundKey(int round, const QByteArray& expandedKey);
    void subBytes();
    void invSubBytes();
    void shiftRows();
    void invShiftRows();
    void mixColumns();
    void invMixColumns();

    QByteArray cipher(const QByteArray& expandedKey, const QByteArray& block);
    QByteArray invCipher(const QByteArray& expandedKey, const QByteArray& block);
    QByteArray keyStream(const QByteArray& expandedKey, const QByteArray& iv, int length);

    const int m_nb = 4;
    const int m_blockLen = 16;
    AesLevel m_level;
    AesMode m_mode;
    int m_nk;
    int m_keyLen;
    int m_nr;
    AesPadding m_padding;
    QByteArray* m_state = nullptr;

    quint8 m_sbox[256];
    quint8 m_rsbox[256];
    quint8 m_rcon[256];
};
