/*
 * Tests QAESEncryption against published vectors, hand-made edge cases and Crypto++ as a second
 * implementation. Tables fix the block cipher, key schedule, modes, fill and refusals; the later
 * tests draw random bytes and compare the class with Crypto++, or a long-used object with a fresh
 * one. Encoding appends fill, decoding leaves it in place, and removePadding is the separate last
 * step, so a full round trip takes all three calls. A refused call shows itself as an empty array.
 * The random generators are seeded from the row's own values, so a failing row repeats with the
 * same bytes.
 */
#include "QAESEncryption.h"

#include <QRandomGenerator>
#include <QtTest>

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include <memory>
#include <string>

// QTest::addColumn and QFETCH work through Qt's metatype system, which these enumerations join
// here. The macro specialises a Qt template, so it has to stand outside the anonymous namespace
// and ahead of the first use.
Q_DECLARE_METATYPE(QAESEncryption::AesLevel)
Q_DECLARE_METATYPE(QAESEncryption::AesMode)
Q_DECLARE_METATYPE(QAESEncryption::AesPadding)

namespace {

using Aes = QAESEncryption;

// Spaces are dropped before decoding, so long vectors can be written in groups: "0303 03" gives
// three bytes. QByteArray::fromHex skips characters that are not hex digits without reporting
// them, so a mistyped vector shows up only as a failed comparison.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

const QByteArray kIv800 = hex("000102030405060708090a0b0c0d0e0f");
const QByteArray kKey128 = hex("2b7e151628aed2a6abf7158809cf4f3c");
const QByteArray kKey192 = hex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
const QByteArray kKey256 = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
// Sixty-four bytes, exactly four AES blocks. Several tests depend on that: the fill is then a
// whole extra block, giving 80 bytes, and the text itself can be handed to decode as a cipher text
// even in ECB and CBC.
const QByteArray kPlain800 = hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                                 "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");

// The key for the vector tests, matched to the level's length. A level outside the three cases
// falls out of the switch and gives an empty key.
QByteArray keyFor(Aes::AesLevel level)
{
    switch (level) {
    case Aes::Aes128: return kKey128;
    case Aes::Aes192: return kKey192;
    case Aes::Aes256: return kKey256;
    }
    return QByteArray();
}

QByteArray randomBytes(QRandomGenerator& random, int size)
{
    QByteArray bytes(size, '\0');
    // The loop writes through a reference into the array's own buffer, and bounded(256) gives 0 to
    // 255. Each byte takes one draw from the generator, so changing the order or size of the calls
    // in a test changes all the data after them.
    for (char& byte : bytes)
        byte = char(random.bounded(256));
    return bytes;
}

// Mode is itself a template, so a Crypto++ mode is named without its cipher and bound to AES here.
// Encryption and Decryption are separate types; returning either through the common base lets
// cryptoppRun choose at run time. The object has no key yet and needs one before it processes
// data.
template <template <class> class Mode>
std::unique_ptr<CryptoPP::SymmetricCipher> cryptoppMode(bool encrypt)
{
    if (encrypt)
        return std::make_unique<typename Mode<CryptoPP::AES>::Encryption>();
    return std::make_unique<typename Mode<CryptoPP::AES>::Decryption>();
}

// The bare mode of Crypto++ over bytes the caller has already filled.
QByteArray cryptoppRun(Aes::AesMode mode, bool encrypt, const QByteArray& in, const QByteArray& key, const QByteArray& iv)
{
    std::unique_ptr<CryptoPP::SymmetricCipher> cipher;
    // A mode outside these four would leave the pointer null, so callers must pass one of them.
    switch (mode) {
    case Aes::Ecb: cipher = cryptoppMode<CryptoPP::ECB_Mode>(encrypt); break;
    case Aes::Cbc: cipher = cryptoppMode<CryptoPP::CBC_Mode>(encrypt); break;
    case Aes::Cfb: cipher = cryptoppMode<CryptoPP::CFB_Mode>(encrypt); break;
    case Aes::Ofb: cipher = cryptoppMode<CryptoPP::OFB_Mode>(encrypt); break;
    }
    const auto keyBytes = reinterpret_cast<const CryptoPP::byte*>(key.constData());
    // ECB has no IV and takes the key alone. For the others, this form of SetKeyWithIV is given no
    // IV length and reads a full block, so iv must hold at least 16 bytes.
    if (mode == Aes::Ecb)
        cipher->SetKey(keyBytes, size_t(key.size()));
    else
        cipher->SetKeyWithIV(keyBytes, size_t(key.size()), reinterpret_cast<const CryptoPP::byte*>(iv.constData()));
    QByteArray out(in.size(), '\0');
    // ProcessData adds no fill. For ECB and CBC the input must therefore already be a multiple of
    // 16 bytes, while CFB and OFB take any length and give back as many bytes as they got.
    cipher->ProcessData(reinterpret_cast<CryptoPP::byte*>(out.data()), reinterpret_cast<const CryptoPP::byte*>(in.constData()),
                        size_t(in.size()));
    return out;
}

int keyLength(Aes::AesLevel level)
{
    // Works only while the levels count up from 0 in steps of one: value 1 gives 16 + 8 = 24
    // bytes, value 2 gives 32.
    return 16 + 8 * int(level);
}

// Three levels by four modes make twelve rows, named like CBC-AES-192. It adds to the table QtTest
// is currently building, so it has to be called from a _data slot, and that slot's test must fetch
// "level" and "mode".
void addLevelModeRows()
{
    QTest::addColumn<Aes::AesLevel>("level");
    QTest::addColumn<Aes::AesMode>("mode");
    const QList<QPair<const char*, Aes::AesLevel>> levels = {
        { "AES-128", Aes::Aes128 }, { "AES-192", Aes::Aes192 }, { "AES-256", Aes::Aes256 },
    };
    const QList<QPair<const char*, Aes::AesMode>> modes = {
        { "ECB", Aes::Ecb }, { "CBC", Aes::Cbc }, { "CFB", Aes::Cfb }, { "OFB", Aes::Ofb },
    };
    for (const auto& level : levels) {
        for (const auto& mode : modes)
            QTest::addRow("%s-%s", mode.first, level.first) << level.second << mode.second;
    }
}

QByteArray cryptoppCbcPkcs7Encrypt(const QByteArray& plain, const QByteArray& key, const QByteArray& iv)
{
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption encryption(
        reinterpret_cast<const CryptoPP::byte*>(key.constData()), size_t(key.size()),
        reinterpret_cast<const CryptoPP::byte*>(iv.constData()));
    std::string out;
    // The argument true makes the source push all its bytes through the filter within the
    // constructor, so out is complete on the next line. Each object made with new is owned and
    // deleted by the one it is attached to. The filter appends the PKCS#7 fill itself, so the text
    // goes in unfilled.
    CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte*>(plain.constData()), size_t(plain.size()), true,
        new CryptoPP::StreamTransformationFilter(encryption, new CryptoPP::StringSink(out),
                                                 CryptoPP::StreamTransformationFilter::PKCS_PADDING));
    // The size is passed along because a cipher text may hold zero bytes, at which a C string
    // would end.
    return QByteArray(out.data(), int(out.size()));
}

QByteArray cryptoppCbcPkcs7Decrypt(const QByteArray& cipher, const QByteArray& key, const QByteArray& iv)
{
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption(
        reinterpret_cast<const CryptoPP::byte*>(key.constData()), size_t(key.size()),
        reinterpret_cast<const CryptoPP::byte*>(iv.constData()));
    std::string out;
    // In this direction the filter checks the fill and cuts it off. Malformed fill raises a
    // Crypto++ exception instead of giving bytes back.
    CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte*>(cipher.constData()), size_t(cipher.size()), true,
        new CryptoPP::StreamTransformationFilter(decryption, new CryptoPP::StringSink(out),
                                                 CryptoPP::StreamTransformationFilter::PKCS_PADDING));
    return QByteArray(out.data(), int(out.size()));
}

} // namespace

// QtTest finds tests by looking at the private slots and runs them in the order declared. A table
// is tied to its test by name alone, so renaming one of a pair means renaming the other. The slot
// without a _data partner runs once. Each test builds its own cipher objects, so none relies on an
// earlier one.
class TestQAESEncryption : public QObject
{
    Q_OBJECT

private slots:
    void blockCipher_data();
    void blockCipher();
    void keyExpansion_data();
    void keyExpansion();
    void modes_data();
    void modes();
    void paddingFor_data();
    void paddingFor();
    void encodeAddsFill_data();
    void encodeAddsFill();
    void removePadding_data();
    void removePadding();
    void removePaddingOfATemporary_data();
    void removePaddingOfATemporary();
    void wholeBlockRoundTrip_data();
    void wholeBlockRoundTrip();
    void badIv_data();
    void badIv();
    void longKeyUsesItsFirstBytes_data();
    void longKeyUsesItsFirstBytes();
    void shortKeyIsRefused_data();
    void shortKeyIsRefused();
    void partialCipherText_data();
    void partialCipherText();
    void valuesOutsideTheEnumerations();
    void matchesCryptopp_data();
    void matchesCryptopp();
    void everyModeMatchesCryptopp_data();
    void everyModeMatchesCryptopp();
    void oneObjectManyMessages_data();
    void oneObjectManyMessages();
};

// FIPS-197 appendix C: one block per key size.
void TestQAESEncryption::blockCipher_data()
{
    QTest::addColumn<Aes::AesLevel>("level");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("cipher");

    QTest::newRow("AES-128") << Aes::Aes128 << hex("000102030405060708090a0b0c0d0e0f")
                             << hex("69c4e0d86a7b0430d8cdb78070b4c55a");
    QTest::newRow("AES-192") << Aes::Aes192 << hex("000102030405060708090a0b0c0d0e0f1011121314151617")
                             << hex("dda97ca4864cdfe06eaf70a0ec0d7191");
    QTest::newRow("AES-256") << Aes::Aes256
                             << hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")
                             << hex("8ea2b7ca516745bfeafc49904b496089");
}

void TestQAESEncryption::blockCipher()
{
    QFETCH(Aes::AesLevel, level);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, cipher);
    const QByteArray plain = hex("00112233445566778899aabbccddeeff");

    Aes aes(level, Aes::Ecb, Aes::Zero);
    // Zero fill adds a second block after this 16-byte text, so the output is 32 bytes and
    // left(16) picks the block the vector describes. The decode below gets that one block and has
    // no fill to remove.
    QCOMPARE(aes.encode(plain, key).left(16), cipher);
    QCOMPARE(aes.decode(cipher, key), plain);
}

// FIPS-197 appendix A: the last round key of each schedule.
void TestQAESEncryption::keyExpansion_data()
{
    QTest::addColumn<Aes::AesLevel>("level");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("lastRoundKey");

    // The size is 16 bytes for each round key, with one more key than there are rounds: 10 rounds
    // give 176, 12 give 208 and 14 give 240.
    QTest::newRow("AES-128") << Aes::Aes128 << kKey128 << 176 << hex("d014f9a8c9ee2589e13f0cc8b6630ca6");
    QTest::newRow("AES-192") << Aes::Aes192 << kKey192 << 208 << hex("e98ba06f448c773c8ecc720401002202");
    QTest::newRow("AES-256") << Aes::Aes256 << kKey256 << 240 << hex("fe4890d1e6188d0b046df344706c631e");
}

void TestQAESEncryption::keyExpansion()
{
    QFETCH(Aes::AesLevel, level);
    QFETCH(QByteArray, key);
    QFETCH(int, size);
    QFETCH(QByteArray, lastRoundKey);

    const QByteArray expanded = Aes(level, Aes::Cbc, Aes::Pkcs7).expandKey(key);
    QCOMPARE(expanded.size(), size);
    // An AES schedule starts with the key itself, so its first 16, 24 or 32 bytes can be checked
    // without a vector.
    QCOMPARE(expanded.left(key.size()), key);
    QCOMPARE(expanded.right(16), lastRoundKey);
    // The static call names ECB where the object above has CBC, so equality also shows that the
    // mode does not change the schedule.
    QCOMPARE(Aes::expandKey(level, Aes::Ecb, key), expanded);
}

// NIST SP 800-38A, appendix F: four blocks per mode and key size.
void TestQAESEncryption::modes_data()
{
    QTest::addColumn<Aes::AesLevel>("level");
    QTest::addColumn<Aes::AesMode>("mode");
    QTest::addColumn<QByteArray>("cipher");

    // The cipher texts in this table are 64 bytes and carry no fill block, so the test compares
    // them with only the front of what encode returns.
    QTest::newRow("ECB-AES128") << Aes::Aes128 << Aes::Ecb
        << hex("3ad77bb40d7a3660a89ecaf32466ef97 f5d3d58503b9699de785895a96fdbaaf"
               "43b1cd7f598ece23881b00e3ed030688 7b0c785e27e8ad3f8223207104725dd4");
    QTest::newRow("ECB-AES192") << Aes::Aes192 << Aes::Ecb
        << hex("bd334f1d6e45f25ff712a214571fa5cc 974104846d0ad3ad7734ecb3ecee4eef"
               "ef7afd2270e2e60adce0ba2face6444e 9a4b41ba738d6c72fb16691603c18e0e");
    QTest::newRow("ECB-AES256") << Aes::Aes256 << Aes::Ecb
        << hex("f3eed1bdb5d2a03c064b5a7e3db181f8 591ccb10d410ed26dc5ba74a31362870"
               "b6ed21b99ca6f4f9f153e7b1beafed1d 23304b7a39f9f3ff067d8d8f9e24ecc7");
    QTest::newRow("CBC-AES128") << Aes::Aes128 << Aes::Cbc
        << hex("7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
               "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7");
    QTest::newRow("CBC-AES192") << Aes::Aes192 << Aes::Cbc
        << hex("4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
               "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd");
    QTest::newRow("CBC-AES256") << Aes::Aes256 << Aes::Cbc
        << hex("f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
               "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b");
    QTest::newRow("CFB128-AES128") << Aes::Aes128 << Aes::Cfb
        << hex("3b3fd92eb72dad20333449f8e83cfb4a c8a64537a0b3a93fcde3cdad9f1ce58b"
               "26751f67a3cbb140b1808cf187a4f4df c04b05357c5d1c0eeac4c66f9ff7f2e6");
    QTest::newRow("CFB128-AES192") << Aes::Aes192 << Aes::Cfb
        << hex("cdc80d6fddf18cab34c25909c99a4174 67ce7f7f81173621961a2b70171d3d7a"
               "2e1e8a1dd59b88b1c8e60fed1efac4c9 c05f9f9ca9834fa042ae8fba584b09ff");
    QTest::newRow("CFB128-AES256") << Aes::Aes256 << Aes::Cfb
        << hex("dc7e84bfda79164b7ecd8486985d3860 39ffed143b28b1c832113c6331e5407b"
               "df10132415e54b92a13ed0a8267ae2f9 75a385741ab9cef82031623d55b1e471");
    // The first block equals that of the CFB row for the same key, since both modes XOR it with
    // the encrypted IV. They part from the second block on, where CFB feeds back cipher text and
    // OFB feeds back its own key stream.
    QTest::newRow("OFB-AES128") << Aes::Aes128 << Aes::Ofb
        << hex("3b3fd92eb72dad20333449f8e83cfb4a 7789508d16918f03f53c52dac54ed825"
               "9740051e9c5fecf64344f7a82260edcc 304c6528f659c77866a510d9c1d6ae5e");
    QTest::newRow("OFB-AES192") << Aes::Aes192 << Aes::Ofb
        << hex("cdc80d6fddf18cab34c25909c99a4174 fcc28b8d4c63837c09e81700c1100401"
               "8d9a9aeac0f6596f559c6d4daf59a5f2 6d9f200857ca6c3e9cac524bd9acc92a");
    QTest::newRow("OFB-AES256") << Aes::Aes256 << Aes::Ofb
        << hex("dc7e84bfda79164b7ecd8486985d3860 4febdc6740d20b3ac88f6ad82a4fb08d"
               "71ab47a086e86eedf39d1c5bba97c408 0126141d67f37be8538f5a8be740e484");
}

void TestQAESEncryption::modes()
{
    QFETCH(Aes::AesLevel, level);
    QFETCH(Aes::AesMode, mode);
    QFETCH(QByteArray, cipher);
    const QByteArray key = keyFor(level);

    Aes aes(level, mode, Aes::Pkcs7);
    const QByteArray encoded = aes.encode(kPlain800, key, kIv800);
    QCOMPARE(encoded.size(), kPlain800.size() + 16); // a whole block of fill
    // The front can be compared on its own because the fill comes last and no mode lets a later
    // block change an earlier one.
    QCOMPARE(encoded.left(kPlain800.size()), cipher);
    QCOMPARE(aes.decode(cipher, key, kIv800), kPlain800);
    // Decoding all 80 bytes leaves sixteen bytes of value 16 at the end, which removePadding then
    // cuts.
    QCOMPARE(aes.removePadding(aes.decode(encoded, key, kIv800)), kPlain800);

    // The static forms take all settings with each call and must give the same bytes as the
    // object.
    QCOMPARE(Aes::encode(level, mode, kPlain800, key, kIv800, Aes::Pkcs7), encoded);
    QCOMPARE(Aes::decode(level, mode, cipher, key, kIv800, Aes::Pkcs7), kPlain800);
}

void TestQAESEncryption::paddingFor_data()
{
    QTest::addColumn<Aes::AesPadding>("padding");
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("fill");

    // The fill length is 16 - size % 16, which lies between 1 and 16 and is never 0: 5 bytes need
    // 11, 17 need 15, and 32 need 16.
    QTest::newRow("zero, empty text: a whole block") << Aes::Zero << 0 << QByteArray(16, '\0');
    QTest::newRow("zero, 5 bytes") << Aes::Zero << 5 << QByteArray(11, '\0');
    QTest::newRow("zero, 32 bytes: a whole block") << Aes::Zero << 32 << QByteArray(16, '\0');
    QTest::newRow("pkcs7, empty text: sixteen 16s") << Aes::Pkcs7 << 0 << QByteArray(16, char(16));
    QTest::newRow("pkcs7, 15 bytes: one 1") << Aes::Pkcs7 << 15 << QByteArray(1, char(1));
    QTest::newRow("pkcs7, 17 bytes: fifteen 15s") << Aes::Pkcs7 << 17 << QByteArray(15, char(15));
    QTest::newRow("iso, 15 bytes: the marker alone") << Aes::Iso << 15 << hex("80");
    // ISO fill is 0x80 followed by zeros: 3 bytes need 13 more, so the marker and twelve zeros.
    QTest::newRow("iso, 3 bytes") << Aes::Iso << 3 << hex("80000000000000000000000000");
    QTest::newRow("iso, 16 bytes: a whole block") << Aes::Iso << 16 << hex("80000000000000000000000000000000");
}

void TestQAESEncryption::paddingFor()
{
    QFETCH(Aes::AesPadding, padding);
    QFETCH(int, size);
    QFETCH(QByteArray, fill);

    // The second argument is the block length to fill up to. Level and mode stay fixed, as the
    // table varies only the fill and the size.
    QCOMPARE(Aes(Aes::Aes256, Aes::Cbc, padding).paddingFor(size, 16), fill);
}

// Encoding an empty text gives the encryption of one block of fill.
void TestQAESEncryption::encodeAddsFill_data()
{
    QTest::addColumn<Aes::AesMode>("mode");
    QTest::addColumn<Aes::AesPadding>("padding");
    QTest::addColumn<QByteArray>("fill");

    QTest::newRow("ECB, pkcs7") << Aes::Ecb << Aes::Pkcs7 << QByteArray(16, char(16));
    QTest::newRow("CBC, pkcs7") << Aes::Cbc << Aes::Pkcs7 << QByteArray(16, char(16));
    QTest::newRow("CBC, iso") << Aes::Cbc << Aes::Iso << hex("80000000000000000000000000000000");
    QTest::newRow("OFB, zero") << Aes::Ofb << Aes::Zero << QByteArray(16, '\0');
}

void TestQAESEncryption::encodeAddsFill()
{
    QFETCH(Aes::AesMode, mode);
    QFETCH(Aes::AesPadding, padding);
    QFETCH(QByteArray, fill);

    const QByteArray encoded = Aes(Aes::Aes256, mode, padding).encode(QByteArray(), kKey256, kIv800);
    QCOMPARE(encoded.size(), 16);
    // The expected value encodes the fill as if it were the text. The Zero object then adds a
    // further block of its own, which left(16) drops.
    QCOMPARE(encoded, Aes(Aes::Aes256, mode, Aes::Zero).encode(fill, kKey256, kIv800).left(16));
}

void TestQAESEncryption::removePadding_data()
{
    QTest::addColumn<Aes::AesPadding>("padding");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("zero: trailing zeros go") << Aes::Zero << hex("41420000") << hex("4142");
    QTest::newRow("zero: all zeros become empty") << Aes::Zero << hex("000000") << QByteArray();
    QTest::newRow("zero: inner zeros stay") << Aes::Zero << hex("410042") << hex("410042");
    QTest::newRow("pkcs7: fill of 3") << Aes::Pkcs7 << hex("4142030303") << hex("4142");
    // The last byte says 2, so 43 and 02 both go, although 43 does not look like fill. The other
    // bytes cut are not compared with the count.
    QTest::newRow("pkcs7: only the last byte counts") << Aes::Pkcs7 << hex("41424302") << hex("4142");
    QTest::newRow("pkcs7: fill of the whole array") << Aes::Pkcs7 << hex("0303 03") << QByteArray();
    // A count of 0, or one greater than the array's length, leaves the array as it is. The bytes
    // 0x80 and 0xff are negative when read as signed char, so these rows hold only if the count is
    // read as unsigned.
    QTest::newRow("pkcs7: last byte 0, unchanged") << Aes::Pkcs7 << hex("414200") << hex("414200");
    QTest::newRow("pkcs7: last byte 0x80, unchanged") << Aes::Pkcs7 << hex("414280") << hex("414280");
    QTest::newRow("pkcs7: last byte 0xff, unchanged") << Aes::Pkcs7 << hex("4142ff") << hex("4142ff");
    QTest::newRow("pkcs7: larger than the array, unchanged") << Aes::Pkcs7 << hex("414204") << hex("414204");
    // The search for the marker runs from the end: in 41 80 42 80 00 00 the second 80 is the cut,
    // and the first stays as text.
    QTest::newRow("iso: cut before the last marker") << Aes::Iso << hex("41804280 0000") << hex("418042");
    // Unlike PKCS#7, which returns the bytes unchanged when the count does not fit, ISO gives an
    // empty result here.
    QTest::newRow("iso: no marker becomes empty") << Aes::Iso << hex("41424300") << QByteArray();
    // An empty array has no last byte to look at, so each fill gets such a row.
    QTest::newRow("zero: empty") << Aes::Zero << QByteArray() << QByteArray();
    QTest::newRow("pkcs7: empty") << Aes::Pkcs7 << QByteArray() << QByteArray();
    QTest::newRow("iso: empty") << Aes::Iso << QByteArray() << QByteArray();
}

void TestQAESEncryption::removePadding()
{
    QFETCH(Aes::AesPadding, padding);
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, expected);

    // A named array goes in here and keeps its bytes, which the static call then uses again.
    QCOMPARE(Aes(Aes::Aes256, Aes::Cbc, padding).removePadding(bytes), expected);
    QCOMPARE(Aes::removePadding(bytes, padding), expected);
}

// A temporary is cut in place, with the same result; a shared one leaves its other owner alone.
void TestQAESEncryption::removePaddingOfATemporary_data()
{
    // The rows land in the table of the test now being prepared, so both tests share one list of
    // cases.
    removePadding_data();
}

void TestQAESEncryption::removePaddingOfATemporary()
{
    QFETCH(Aes::AesPadding, padding);
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, expected);

    const Aes aes(Aes::Aes256, Aes::Cbc, padding);
    // Building the array from pointer and size copies the bytes, so the temporary is the sole
    // owner of its buffer. A plain copy of the array would share the buffer and miss the case
    // meant here.
    QCOMPARE(aes.removePadding(QByteArray(bytes.constData(), bytes.size())), expected);
    // Null and empty arrays compare equal in Qt, so the null state needs a check of its own.
    QCOMPARE(aes.removePadding(QByteArray(bytes.constData(), bytes.size())).isNull(), aes.removePadding(bytes).isNull());

    // This too must be a real copy. If it shared its buffer with bytes, a write in place would
    // change both and the last comparison would still pass.
    const QByteArray before(bytes.constData(), bytes.size());
    QByteArray shared = bytes;
    // Here shared and bytes point to one buffer, so the argument is movable but not the sole
    // owner. Cutting it without detaching first would damage bytes, which the next line would
    // reveal.
    QCOMPARE(aes.removePadding(std::move(shared)), expected);
    QCOMPARE(bytes, before);
}

// A 16-byte text gains a whole block under every fill; Zero also loses the text's own trailing zeros.
void TestQAESEncryption::wholeBlockRoundTrip_data()
{
    QTest::addColumn<Aes::AesPadding>("padding");
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray text = "sixteen bytes!!!";
    QTest::newRow("zero") << Aes::Zero << text << text;
    // The decoded bytes end in eighteen zeros, two from the text and sixteen from the fill. All of
    // them go, so 14 of the 16 text bytes remain.
    QTest::newRow("zero, text ends in zeros") << Aes::Zero << hex("41424344454647484950515253540000") << hex("4142434445464748495051525354");
    QTest::newRow("pkcs7") << Aes::Pkcs7 << text << text;
    // The text ends in 02 02, which is valid fill by itself. Only because a whole block of 16s
    // follows does removePadding cut that block and leave the text alone. The ISO row with a
    // marker works likewise: the added block brings a later 0x80, which is found first.
    QTest::newRow("pkcs7, text ends like fill") << Aes::Pkcs7 << hex("41424344454647484950515253540202") << hex("41424344454647484950515253540202");
    QTest::newRow("iso") << Aes::Iso << text << text;
    QTest::newRow("iso, text holds a marker") << Aes::Iso << hex("41424344454647488049505152535480") << hex("41424344454647488049505152535480");
}

void TestQAESEncryption::wholeBlockRoundTrip()
{
    QFETCH(Aes::AesPadding, padding);
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, expected);

    Aes aes(Aes::Aes256, Aes::Cbc, padding);
    const QByteArray encoded = aes.encode(plain, kKey256, kIv800);
    QCOMPARE(encoded.size(), 32);
    QCOMPARE(aes.removePadding(aes.decode(encoded, kKey256, kIv800)), expected);
}

void TestQAESEncryption::badIv_data()
{
    QTest::addColumn<Aes::AesMode>("mode");
    QTest::addColumn<QByteArray>("iv");
    QTest::addColumn<bool>("refused");

    // A usable IV has exactly 16 bytes, so the lengths on either side are tried. Null and empty
    // are separate entries because QByteArray("") is empty without being null.
    const QList<QPair<const char*, QByteArray>> ivs = {
        { "null", QByteArray() },
        { "empty", QByteArray("") },
        { "15 bytes", kIv800.left(15) },
        { "17 bytes", kIv800 + 'x' },
    };
    const QList<QPair<const char*, Aes::AesMode>> modes = {
        { "ECB", Aes::Ecb }, { "CBC", Aes::Cbc }, { "CFB", Aes::Cfb }, { "OFB", Aes::Ofb },
    };
    for (const auto& mode : modes) {
        for (const auto& iv : ivs) {
            // The expected outcome follows from the mode: ECB uses no IV and accepts all four,
            // while the other three modes refuse each of them.
            QTest::addRow("%s, %s IV", mode.first, iv.first) << mode.second << iv.second << (mode.second != Aes::Ecb);
        }
    }
}

void TestQAESEncryption::badIv()
{
    QFETCH(Aes::AesMode, mode);
    QFETCH(QByteArray, iv);
    QFETCH(bool, refused);

    Aes aes(Aes::Aes256, mode, Aes::Pkcs7);
    const QByteArray encoded = aes.encode(kPlain800, kKey256, iv);
    // The plain text serves as cipher text here. Its 64 bytes are whole blocks and the key is
    // good, so an empty result can come only from the IV.
    const QByteArray decoded = aes.decode(kPlain800, kKey256, iv);
    if (refused) {
        QVERIFY(encoded.isEmpty());
        QVERIFY(decoded.isEmpty());
    } else {
        // Comparing with the result for a good IV shows that ECB ignores the value, and does not
        // merely accept it.
        QCOMPARE(encoded, aes.encode(kPlain800, kKey256, kIv800));
        QCOMPARE(decoded, aes.decode(kPlain800, kKey256, kIv800));
    }
}

void TestQAESEncryption::longKeyUsesItsFirstBytes_data()
{
    QTest::addColumn<Aes::AesMode>("mode");
    QTest::newRow("ECB") << Aes::Ecb;
    QTest::newRow("CBC") << Aes::Cbc;
    QTest::newRow("CFB") << Aes::Cfb;
    QTest::newRow("OFB") << Aes::Ofb;
}

void TestQAESEncryption::longKeyUsesItsFirstBytes()
{
    QFETCH(Aes::AesMode, mode);
    // The key is 32 bytes plus 8 of surplus, 40 in all.
    const QByteArray longKey = kKey256 + "EIGHT...";

    Aes aes(Aes::Aes256, mode, Aes::Pkcs7);
    QCOMPARE(aes.encode(kPlain800, longKey, kIv800), aes.encode(kPlain800, kKey256, kIv800));
    QCOMPARE(aes.decode(kPlain800, longKey, kIv800), aes.decode(kPlain800, kKey256, kIv800));

    // The surplus stays behind the schedule.
    const QByteArray expanded = aes.expandKey(longKey);
    // The array is 240 + 8 = 248 bytes long here, so the last round key cannot be found by
    // counting back from its end; it ends at offset 240.
    QCOMPARE(expanded.left(240), aes.expandKey(kKey256));
    QCOMPARE(expanded.mid(240), QByteArray("EIGHT..."));
}

void TestQAESEncryption::shortKeyIsRefused_data()
{
    QTest::addColumn<Aes::AesLevel>("level");
    QTest::addColumn<Aes::AesMode>("mode");
    QTest::addColumn<QByteArray>("key");

    QTest::newRow("AES-128, null key") << Aes::Aes128 << Aes::Ecb << QByteArray();
    QTest::newRow("AES-128, 15 bytes") << Aes::Aes128 << Aes::Cbc << kKey128.left(15);
    // Sixteen bytes would be enough for AES-128, so this row shows that the length is judged
    // against the chosen level.
    QTest::newRow("AES-192, 16 bytes") << Aes::Aes192 << Aes::Cfb << kKey192.left(16);
    QTest::newRow("AES-256, 31 bytes") << Aes::Aes256 << Aes::Cbc << kKey256.left(31);
    QTest::newRow("AES-256, 1 byte") << Aes::Aes256 << Aes::Ofb << kKey256.left(1);
}

void TestQAESEncryption::shortKeyIsRefused()
{
    QFETCH(Aes::AesLevel, level);
    QFETCH(Aes::AesMode, mode);
    QFETCH(QByteArray, key);

    Aes aes(level, mode, Aes::Pkcs7);
    // The text and IV in the calls below are good, so the key alone causes the empty results.
    QVERIFY(aes.expandKey(key).isEmpty());
    QVERIFY(aes.encode(kPlain800, key, kIv800).isEmpty());
    QVERIFY(aes.decode(kPlain800, key, kIv800).isEmpty());
}

// ECB and CBC refuse a cipher text with a partial block; CFB and OFB decode any length.
void TestQAESEncryption::partialCipherText_data()
{
    QTest::addColumn<Aes::AesMode>("mode");
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("refused");

    QTest::newRow("ECB, 1 byte") << Aes::Ecb << 1 << true;
    QTest::newRow("ECB, 17 bytes") << Aes::Ecb << 17 << true;
    QTest::newRow("CBC, 15 bytes") << Aes::Cbc << 15 << true;
    QTest::newRow("CBC, 63 bytes") << Aes::Cbc << 63 << true;
    QTest::newRow("CFB, 5 bytes") << Aes::Cfb << 5 << false;
    QTest::newRow("CFB, 37 bytes") << Aes::Cfb << 37 << false;
    QTest::newRow("OFB, 1 byte") << Aes::Ofb << 1 << false;
    QTest::newRow("OFB, 50 bytes") << Aes::Ofb << 50 << false;
}

void TestQAESEncryption::partialCipherText()
{
    QFETCH(Aes::AesMode, mode);
    QFETCH(int, length);
    QFETCH(bool, refused);

    Aes aes(Aes::Aes256, mode, Aes::Pkcs7);
    const QByteArray decoded = aes.decode(kPlain800.left(length), kKey256, kIv800);
    if (refused) {
        QVERIFY(decoded.isEmpty());
    } else {
        // In CFB and OFB a decoded byte depends on no later cipher byte. The first 37 bytes, two
        // blocks and 5 bytes of a third, therefore decode to the first 37 bytes of the full
        // result.
        QCOMPARE(decoded, aes.decode(kPlain800, kKey256, kIv800).left(length));
    }
}

// The casts give enumeration values that have no enumerator. The three settings react differently,
// so each is checked with the other two valid: a level is replaced, a mode is refused and a fill
// is left out.
void TestQAESEncryption::valuesOutsideTheEnumerations()
{
    // An unknown level falls back to AES-128.
    const auto unknownLevel = static_cast<Aes::AesLevel>(7);
    QCOMPARE(Aes(unknownLevel, Aes::Cbc, Aes::Pkcs7).encode(kPlain800, kKey128, kIv800),
             Aes(Aes::Aes128, Aes::Cbc, Aes::Pkcs7).encode(kPlain800, kKey128, kIv800));
    // Under AES-128 half of this 32-byte key is surplus, so 16 bytes follow the 176 of the
    // schedule.
    QCOMPARE(Aes::expandKey(unknownLevel, Aes::Ecb, kKey256).size(), 176 + 16);

    // An unknown mode does nothing.
    const auto unknownMode = static_cast<Aes::AesMode>(4);
    QVERIFY(Aes(Aes::Aes256, unknownMode, Aes::Pkcs7).encode(kPlain800, kKey256, kIv800).isEmpty());
    QVERIFY(Aes(Aes::Aes256, unknownMode, Aes::Pkcs7).decode(kPlain800, kKey256, kIv800).isEmpty());

    // An unknown fill adds nothing: whole blocks still encode, a partial one is refused.
    const auto unknownFill = static_cast<Aes::AesPadding>(3);
    Aes aes(Aes::Aes256, Aes::Cbc, unknownFill);
    // Without fill the result is 64 bytes. The PKCS#7 result starts with the same 64 and adds its
    // fill block, which left(64) takes off.
    QCOMPARE(aes.encode(kPlain800, kKey256, kIv800), Aes(Aes::Aes256, Aes::Cbc, Aes::Pkcs7).encode(kPlain800, kKey256, kIv800).left(64));
    // Five bytes with nothing added do not make up a block, which CBC needs.
    QVERIFY(aes.encode("short", kKey256, kIv800).isEmpty());
    // PKCS#7 would read the final 03 as a count and empty this three-byte array, so getting it
    // back whole rules out that rule as the fallback.
    QCOMPARE(aes.removePadding(hex("414203")), hex("414203"));
}

// The link's path against an independent implementation, on random texts, keys and IVs.
void TestQAESEncryption::matchesCryptopp_data()
{
    QTest::addColumn<int>("length");
    // The lengths sit on and around block edges, start with the empty text and end at 4099, which
    // is 256 blocks and 3 bytes.
    for (int length : { 0, 1, 15, 16, 17, 31, 32, 100, 1000, 4099 })
        QTest::addRow("%d bytes", length) << length;
}

void TestQAESEncryption::matchesCryptopp()
{
    QFETCH(int, length);
    // Each length has a fixed seed of its own: 0 gives 1, and 16 gives 126705.
    QRandomGenerator random(quint32(length) * 7919u + 1u);

    for (int round = 0; round < 8; ++round) {
        const QByteArray plain = randomBytes(random, length);
        const QByteArray key = randomBytes(random, 32);
        const QByteArray iv = randomBytes(random, 16);

        Aes aes(Aes::Aes256, Aes::Cbc, Aes::Pkcs7);
        const QByteArray encoded = aes.encode(plain, key, iv);
        QCOMPARE(encoded, cryptoppCbcPkcs7Encrypt(plain, key, iv));
        // Decrypting with Crypto++ also puts the fill through its check, on top of comparing the
        // cipher texts above.
        QCOMPARE(cryptoppCbcPkcs7Decrypt(encoded, key, iv), plain);
        QCOMPARE(aes.removePadding(aes.decode(encoded, key, iv)), plain);
    }
}

// Every level and mode against Crypto++'s own modes, over every length up to 300 bytes and a few
// large ones, with one object whose key changes along the way.
void TestQAESEncryption::everyModeMatchesCryptopp_data()
{
    addLevelModeRows();
}

void TestQAESEncryption::everyModeMatchesCryptopp()
{
    QFETCH(Aes::AesLevel, level);
    QFETCH(Aes::AesMode, mode);
    QRandomGenerator random(quint32(level) * 31u + quint32(mode) + 5u);
    // This decides below whether a cipher text with a partial block is refused or decoded.
    const bool wholeBlocksOnly = mode == Aes::Ecb || mode == Aes::Cbc;

    QList<int> lengths;
    for (int length = 0; length <= 300; ++length)
        lengths << length;
    // These are 4103, 65537 and 1048589 bytes, none a multiple of 16. Plus binds tighter than <<,
    // so the first two sums need no brackets, but the shift inside the third does.
    lengths << 4096 + 7 << 65536 + 1 << (1 << 20) + 13;

    Aes aes(level, mode, Aes::Pkcs7);
    QByteArray key = randomBytes(random, keyLength(level));
    for (int length : lengths) {
        // A new key comes at lengths 0, 7, 14 and so on up to 294, and is reused in between, so
        // the object meets both a kept and a changed key. None of the three large lengths divides
        // by 7, so they run under the key drawn at 294.
        if (length % 7 == 0)
            key = randomBytes(random, keyLength(level));
        const QByteArray iv = randomBytes(random, 16);
        const QByteArray plain = randomBytes(random, length);

        const QByteArray encoded = aes.encode(plain, key, iv);
        // Crypto++ gets the text with its fill already attached, taken from paddingFor. This line
        // therefore tests the cipher and mode; the fill rules have their own tables.
        QCOMPARE(encoded, cryptoppRun(mode, true, plain + aes.paddingFor(length, 16), key, iv));
        QCOMPARE(aes.decode(encoded, key, iv), plain + aes.paddingFor(length, 16));

        // The random bytes taken as a cipher text of their own length.
        const QByteArray decoded = aes.decode(plain, key, iv);
        // Length 0 takes the comparing branch, where both sides are empty.
        if (wholeBlocksOnly && length % 16 != 0)
            QVERIFY(decoded.isEmpty());
        else
            QCOMPARE(decoded, cryptoppRun(mode, false, plain, key, iv));

        // Decoded in the caller's own bytes, across the pieces that decoding goes by.
        QCOMPARE(aes.decode(QByteArray(encoded.constData(), encoded.size()), key, iv), plain + aes.paddingFor(length, 16));
        // The expected value is the earlier result for the named array, so a refused length must
        // be refused for a temporary as well.
        QCOMPARE(aes.decode(QByteArray(plain.constData(), plain.size()), key, iv), decoded);
    }
}

// The object the link keeps for its whole life: messages in both directions, one after another,
// through key changes and refused calls, give what a fresh object gives for each.
void TestQAESEncryption::oneObjectManyMessages_data()
{
    addLevelModeRows();
}

void TestQAESEncryption::oneObjectManyMessages()
{
    QFETCH(Aes::AesLevel, level);
    QFETCH(Aes::AesMode, mode);
    QRandomGenerator random(quint32(level) * 17u + quint32(mode) + 3u);

    const QByteArray first = randomBytes(random, keyLength(level));
    QByteArray second = first;
    // The copy shares its buffer with first until this write, which detaches it and leaves first
    // unchanged. A check for a changed key that looked at only the leading bytes would take the
    // two keys for the same.
    second[second.size() - 1] = char(second.at(second.size() - 1) ^ 1); // differs in its last byte only
    const QByteArray firstWithSurplus = first + "surplus";
    const QByteArray iv = randomBytes(random, 16);

    // One call in the sequence. The text is not part of it, because it is drawn anew each time.
    struct Step {
        bool encode;
        QByteArray key;
        QByteArray iv;
    };
    // The order is what is tested, since each step meets the state left by the one before. The
    // third step changes the key while encrypting and the fourth decrypts with it, which goes
    // wrong if the decrypting side still holds the old key. The steps after the refused calls show
    // that the object stays usable. Sorting or removing steps loses such cases.
    const QList<Step> steps = {
        { false, first, iv },            // the decrypting direction first
        { true, first, iv },
        { true, second, iv },            // a new key, encrypting direction only
        { false, second, iv },
        { false, first, iv },            // back, decrypting first
        { true, first, iv },
        { true, firstWithSurplus, iv },  // same key length bytes: the same results
        { true, first.left(first.size() - 1), iv }, // too short, although a prefix of the current key
        { true, first, iv.left(15) },    // a bad IV (ignored by ECB)
        { false, first, iv },
        { true, second, iv },
        { true, second, iv },
    };

    // Declared outside the loops so that its state carries over from step to step.
    Aes kept(level, mode, Aes::Pkcs7);
    // Repeating the list also puts the first step after the last, which is one more change from
    // second back to first.
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < steps.size(); ++i) {
            const Step& step = steps.at(i);
            // Whole blocks to decode, so that ECB and CBC take them too.
            const int length = step.encode ? int(random.bounded(200)) : 16 * int(random.bounded(1, 14));
            // Texts to encode have 0 to 199 bytes, so the empty one can occur. Those to decode
            // have 16 to 208, as the upper bound of 14 is excluded.
            const QByteArray text = randomBytes(random, length);
            Aes fresh(level, mode, Aes::Pkcs7);
            // The fresh object has no earlier calls behind it, so its answer depends on this step
            // alone. For a refused step both answers must be empty.
            const QByteArray expected = step.encode ? fresh.encode(text, step.key, step.iv) : fresh.decode(text, step.key, step.iv);
            const QByteArray actual = step.encode ? kept.encode(text, step.key, step.iv) : kept.decode(text, step.key, step.iv);
            // QtTest reports only the row, so the message adds the round and step needed to find
            // the failing call.
            QVERIFY2(actual == expected, qPrintable(QStringLiteral("round %1, step %2").arg(round).arg(i)));
        }
    }

    // And a message encoded by the kept object comes back through it after all that.
    const QByteArray message = randomBytes(random, 1000);
    // The last step used second, so the inner encode changes the key once more. It turns 1000
    // bytes into 1008, and removePadding takes the 8 bytes of fill off again.
    QCOMPARE(kept.removePadding(kept.decode(kept.encode(message, first, iv), first, iv)), message);
}

// This main creates no application object, which is enough for tests that need no event loop. The
// moc file is included below because the Q_OBJECT class is declared in this source file and not in
// a header.
QTEST_APPLESS_MAIN(TestQAESEncryption)
#include "tst_qaesencryption.moc"
