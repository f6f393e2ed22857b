#pragma once

#include <QByteArray>
#include <QObject>

#include <cryptopp/aes.h>

// AES (FIPS-197) over QByteArray: 128-, 192- and 256-bit keys, the modes ECB, CBC, CFB (whole
// 128-bit feedback) and OFB, and three fill schemes. The block transform is Crypto++'s AES (with
// AES-NI where the processor has it); the modes are run here over raw bytes, so that the edge
// results below stay ours.
//
// An object may serve any number of operations one after another. It keeps the schedules of the
// last key it was given (each direction built on first use), so a caller that keeps one object
// for one key pays for the key schedule once. Not for use from two threads at once.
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
    // The same, decoding the caller's temporary in its own bytes: no second buffer of its size.
    QByteArray decode(QByteArray&& rawText, const QByteArray& key, const QByteArray& iv = QByteArray());
    QByteArray removePadding(const QByteArray& rawText) const;
    // The same, cutting the caller's temporary in place (decode's result, typically).
    QByteArray removePadding(QByteArray&& rawText) const;
    QByteArray expandKey(const QByteArray& key) const;
    QByteArray paddingFor(int currentSize, int alignment) const;

    static QByteArray encode(AesLevel level, AesMode mode, const QByteArray& rawText,
                             const QByteArray& key, const QByteArray& iv, AesPadding padding);
    static QByteArray decode(AesLevel level, AesMode mode, const QByteArray& rawText,
                             const QByteArray& key, const QByteArray& iv, AesPadding padding);
    static QByteArray expandKey(AesLevel level, AesMode mode, const QByteArray& key);
    static QByteArray removePadding(const QByteArray& rawText, AesPadding padding);

private:
    // Whether encode and decode can run at all with this IV and key; makes key the current one.
    bool prepare(const QByteArray& key, const QByteArray& iv);
    const CryptoPP::AES::Encryption& encryptor();
    const CryptoPP::AES::Decryption& decryptor();
    // Whether the fill kind is one of the three; any other adds no fill.
    bool fills() const;
    void writeFill(quint8* out, int length) const;
    // What removePadding keeps of the bytes; -1 where it returns a null array.
    static int lengthWithoutFill(const QByteArray& rawText, AesPadding padding);

    // Runs the mode forward over length bytes; chain holds the IV on entry and what the next
    // bytes chain from on return. Only the last run of a message may end in a partial block.
    void encryptRun(const quint8* in, quint8* out, int length, quint8* chain);
    // The same backwards; in and out must not overlap.
    void decryptRun(const quint8* in, quint8* out, int length, quint8* chain);
    // Whether decode can run: the IV and key, and whole blocks where the mode needs them.
    bool decodable(const QByteArray& rawText, const QByteArray& key, const QByteArray& iv);

    static constexpr int m_blockLen = 16;
    AesLevel m_level;
    AesMode m_mode;
    int m_nk;
    int m_keyLen;
    int m_nr;
    AesPadding m_padding;

    // The key whose schedules are below, cut to the key length; empty until the first run.
    QByteArray m_key;
    bool m_encryptorReady = false;
    bool m_decryptorReady = false;
    CryptoPP::AES::Encryption m_encryptor;
    CryptoPP::AES::Decryption m_decryptor;
};
