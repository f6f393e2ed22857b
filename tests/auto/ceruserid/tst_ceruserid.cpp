/*
 * Checks a crash user id built from three SHA-256 hashes joined by '&': machine id bytes, volume
 * serial and user name, with the word UNKNOWN in place of a fact that cannot be read. Most tests
 * hand their own fact source to Platform::setIdentityFacts, then call crashUserId() and the
 * per-fact hash functions, and compare with hashes that Qt computes. The installed source is state
 * shared by the whole process, so it has to be set before the calls and cleared after every row.
 * The last test runs the real system source against files it creates itself.
 */
#include "CrashUserId.h"
#include "UserIdentity.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <optional>

namespace {

// Facts chosen by the test; a missing one cannot be read.
class FixedFacts : public Platform::IdentityFacts
{
public:
    // An empty optional makes its getter return false and leave the output untouched. An optional
    // holding an empty value is a successful read of nothing, which is a separate case for the
    // product id.
    std::optional<QByteArray> product;
    std::optional<quint32> volume;
    std::optional<QString> user;

    bool productId(QByteArray* bytes) const override
    {
        if (product)
            *bytes = *product;
        return product.has_value();
    }
    bool volumeSerial(quint32* serial) const override
    {
        if (volume)
            *serial = *volume;
        return volume.has_value();
    }
    bool userName(QString* name) const override
    {
        if (user)
            *name = *user;
        return user.has_value();
    }
};

// Qt's own SHA-256 as the independent reference.
QByteArray digest(const QByteArray& bytes)
{
    // toHex() gives lower case, while the hashes under test are written in upper case.
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toUpper();
}

// Low byte first whatever the machine's own byte order, with no byte order mark and no terminator:
// U+00EB becomes EB 00. A character outside the basic plane is two QChars and so gives four bytes.
QByteArray utf16le(const QString& text)
{
    QByteArray bytes;
    for (const QChar character : text) {
        bytes.append(char(character.unicode() & 0xFF));
        bytes.append(char(character.unicode() >> 8));
    }
    return bytes;
}

QByteArray writtenUserId()
{
    char buffer[1024];
    // Filled with a visible character so that the terminator has to come from crashUserId(). The
    // QByteArray built below reads up to the first NUL, and a zeroed buffer would hide a missing
    // one.
    std::memset(buffer, 'x', sizeof buffer);
    crashUserId(buffer, sizeof buffer);
    return QByteArray(buffer);
}

// The newline at the end belongs to the value: the file's bytes are hashed as stored, not trimmed.
const QByteArray kMachineId("3d1219c7c4c5404aaa1f6d2a48adfda4\n");

} // namespace

// Qt's meta-type system has to know these types before they can serve as data columns and be
// fetched again with QFETCH.
Q_DECLARE_METATYPE(std::optional<QByteArray>)
Q_DECLARE_METATYPE(std::optional<quint32>)
Q_DECLARE_METATYPE(std::optional<QString>)

class TestCerUserId : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void sha256Hex_data();
    void sha256Hex();
    void hexEncode_data();
    void hexEncode();
    void hexDigit();
    void bufferRules_data();
    void bufferRules();
    void userId_data();
    void userId();
    void systemFacts();
};

void TestCerUserId::cleanup()
{
    // Qt Test runs this after every row, including one that a failed QCOMPARE left early. The
    // facts are locals of the test function and are gone by now, so their address must not stay
    // installed.
    Platform::setIdentityFacts(nullptr);
}

void TestCerUserId::sha256Hex_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("hex");

    QTest::newRow("abc") << QByteArray("abc")
                         << QByteArray("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    // The data pointer of a null QByteArray is still valid, so this row passes length 0 and not a
    // null pointer.
    QTest::newRow("empty") << QByteArray()
                           << QByteArray("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    // The text is 56 bytes. With the padding byte and the 8-byte length it needs 65, one more than
    // a 64-byte block holds, so the padding runs into a second block.
    QTest::newRow("two blocks")
        << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
        << QByteArray("248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1");
    // The length is given because the constructor would otherwise stop at the NUL and leave one
    // byte instead of three.
    QTest::newRow("NUL bytes count") << QByteArray("a\0b", 3) << digest(QByteArray("a\0b", 3));
}

void TestCerUserId::sha256Hex()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, hex);

    // The leading :: is needed: inside the class the plain name means the test slot, which hides
    // the function under test.
    const std::string text = ::sha256Hex(reinterpret_cast<const unsigned char*>(input.constData()),
                                         static_cast<size_t>(input.size()));
    QCOMPARE(QByteArray::fromStdString(text), hex);
}

void TestCerUserId::hexEncode_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("separator");
    QTest::addColumn<bool>("withSeparator");
    // withSeparator is a column of its own because QByteArray::constData() never returns null, so
    // the data alone could not ask for a null separator.
    QTest::addColumn<QByteArray>("hex");

    // The bytes cover a leading zero and values above 0x7F, which would go wrong if they were
    // widened as signed characters. The length is explicit because the first byte is NUL.
    const QByteArray bytes("\x00\xAB\x7F\xF0", 4);
    QTest::newRow("no separator") << bytes << QByteArray() << false << QByteArray("00AB7FF0");
    QTest::newRow("empty separator") << bytes << QByteArray("") << true << QByteArray("00AB7FF0");
    QTest::newRow("colon") << bytes << QByteArray(":") << true << QByteArray("00:AB:7F:F0");
    QTest::newRow("long separator") << bytes << QByteArray(", ") << true << QByteArray("00, AB, 7F, F0");
    // A separator stands only between bytes, so one byte has none, and its leading zero is kept.
    QTest::newRow("one byte") << QByteArray("\x0F", 1) << QByteArray("-") << true << QByteArray("0F");
    QTest::newRow("nothing") << QByteArray() << QByteArray("-") << true << QByteArray();
}

void TestCerUserId::hexEncode()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, separator);
    QFETCH(bool, withSeparator);
    QFETCH(QByteArray, hex);

    const std::string text = ::hexEncode(reinterpret_cast<const unsigned char*>(input.constData()),
                                         static_cast<size_t>(input.size()),
                                         withSeparator ? separator.constData() : nullptr);
    QCOMPARE(QByteArray::fromStdString(text), hex);
}

void TestCerUserId::hexDigit()
{
    const char expected[] = "0123456789ABCDEF";
    for (unsigned value = 0; value < 16; ++value) {
        QCOMPARE(::hexDigit(value), expected[value]);
        // Only the low four bits count: 0x70 + 10 is 0x7A and still gives 'A'.
        QCOMPARE(::hexDigit(value + 0x70), expected[value]);
    }
}

// A null buffer or a size below 256 gives 256, the size needed, and writes nothing. From 256 on,
// the result is the size that was passed in, not the length of the id.
void TestCerUserId::bufferRules_data()
{
    QTest::addColumn<bool>("nullBuffer");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("written");

    QTest::newRow("null buffer") << true << 1024 << 256 << false;
    QTest::newRow("size 255") << false << 255 << 256 << false;
    QTest::newRow("size 0") << false << 0 << 256 << false;
    // The size is signed and has to be compared as such; read as unsigned, -1 would pass for a
    // huge buffer.
    QTest::newRow("negative size") << false << -1 << 256 << false;
    QTest::newRow("size 256") << false << 256 << 256 << true;
    QTest::newRow("size 1024") << false << 1024 << 1024 << true;
}

void TestCerUserId::bufferRules()
{
    QFETCH(bool, nullBuffer);
    QFETCH(int, size);
    QFETCH(int, result);
    QFETCH(bool, written);

    FixedFacts facts;
    facts.product = kMachineId;
    facts.volume = 0x12345678;
    facts.user = QStringLiteral("host\\user");
    Platform::setIdentityFacts(&facts);

    // The real buffer has 1024 bytes in every row and the size argument is only a claim about it,
    // so a write past the claimed size shows up as a changed 'x' instead of damaging memory.
    QByteArray buffer(1024, 'x');
    QCOMPARE(crashUserId(nullBuffer ? nullptr : buffer.data(), size), result);

    if (written) {
        const QByteArray id(buffer.constData());
        // Three hashes of 64 digits and two '&' make 192 + 2 = 194, so the terminator is at index
        // 194.
        QCOMPARE(id.size(), 194);
        QCOMPARE(buffer.at(194), '\0');
        // Everything behind the terminator stays as it was: the rest of the buffer is neither
        // cleared nor padded.
        QCOMPARE(buffer.mid(195), QByteArray(1024 - 195, 'x'));
    } else {
        QCOMPARE(buffer, QByteArray(1024, 'x'));
    }
}

void TestCerUserId::userId_data()
{
    QTest::addColumn<std::optional<QByteArray>>("product");
    QTest::addColumn<std::optional<quint32>>("volume");
    QTest::addColumn<std::optional<QString>>("user");
    QTest::addColumn<QByteArray>("id");

    // The non-ASCII letter tells UTF-16 apart from UTF-8 and Latin-1, which would hash different
    // bytes.
    const QString user = QStringLiteral("builder\\Zoë");
    const QByteArray p = digest(kMachineId);
    // The serial is hashed as four bytes, lowest first: 0x12345678 becomes 78 56 34 12.
    const QByteArray v = digest(QByteArray("\x78\x56\x34\x12", 4));
    const QByteArray u = digest(utf16le(user));
    const QByteArray unknown("UNKNOWN");

    QTest::newRow("all facts") << std::optional(kMachineId) << std::optional(0x12345678u)
                               << std::optional(user) << p + '&' + v + '&' + u;
    QTest::newRow("no facts") << std::optional<QByteArray>() << std::optional<quint32>()
                              << std::optional<QString>() << QByteArray("UNKNOWN&UNKNOWN&UNKNOWN");
    QTest::newRow("no product id") << std::optional<QByteArray>() << std::optional(0x12345678u)
                                   << std::optional(user) << unknown + '&' + v + '&' + u;
    // A product id that was read but is empty counts as unknown, just like one that could not be
    // read.
    QTest::newRow("empty product id") << std::optional(QByteArray()) << std::optional(0x12345678u)
                                      << std::optional(user) << unknown + '&' + v + '&' + u;
    QTest::newRow("no volume") << std::optional(kMachineId) << std::optional<quint32>()
                               << std::optional(user) << p + '&' + unknown + '&' + u;
    QTest::newRow("no user") << std::optional(kMachineId) << std::optional(0x12345678u)
                             << std::optional<QString>() << p + '&' + v + '&' + unknown;
    // NUL and newline inside the product id are hashed too. A volume serial of 0 is a real value,
    // hashed as four zero bytes, and does not turn into UNKNOWN.
    QTest::newRow("product id bytes as stored")
        << std::optional(QByteArray("id\0\n", 4)) << std::optional(0u) << std::optional(QStringLiteral("h\\u"))
        << digest(QByteArray("id\0\n", 4)) + '&' + digest(QByteArray(4, '\0')) + '&' + digest(QByteArray("h\0\\\0u\0", 6));
}

void TestCerUserId::userId()
{
    QFETCH(std::optional<QByteArray>, product);
    QFETCH(std::optional<quint32>, volume);
    QFETCH(std::optional<QString>, user);
    QFETCH(QByteArray, id);

    FixedFacts facts;
    facts.product = product;
    facts.volume = volume;
    facts.user = user;
    Platform::setIdentityFacts(&facts);

    QCOMPARE(writtenUserId(), id);
    // Neither hex digits nor UNKNOWN contain '&', so splitting gives exactly the three parts in
    // their order.
    QCOMPARE(QByteArray::fromStdString(productIdHash()), id.split('&').at(0));
    QCOMPARE(QByteArray::fromStdString(volumeSerialHash()), id.split('&').at(1));
    QCOMPARE(QByteArray::fromStdString(userNameHash()), id.split('&').at(2));
}

// This machine's facts, with the machine-id file and the volume pointed at places the test
// owns.
void TestCerUserId::systemFacts()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString machineId = dir.filePath(QStringLiteral("machine-id"));
    QFile file(machineId);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(kMachineId);
    file.close();

    const Platform::SystemIdentityFacts readable(machineId, dir.path());
    QByteArray bytes;
    QVERIFY(readable.productId(&bytes));
    QCOMPARE(bytes, kMachineId);
    quint32 serial = 0;
    // Only success is checked, because the serial depends on the file system that holds the
    // temporary directory.
    QVERIFY(readable.volumeSerial(&serial));
    QString user;
    QVERIFY(readable.userName(&user));
    QVERIFY2(user.count(QLatin1Char('\\')) == 1 && !user.startsWith(QLatin1Char('\\'))
                 && !user.endsWith(QLatin1Char('\\')), qPrintable(user));

    Platform::setIdentityFacts(&readable);
    QCOMPARE(QByteArray::fromStdString(productIdHash()), digest(kMachineId));
    QCOMPARE(QByteArray::fromStdString(userNameHash()), digest(utf16le(user)));

    const Platform::SystemIdentityFacts unreadable(dir.filePath(QStringLiteral("missing")),
                                                   dir.filePath(QStringLiteral("missing")));
    QVERIFY(!unreadable.productId(&bytes));
    QVERIFY(!unreadable.volumeSerial(&serial));
    // The source changes within one process and the hashes must follow it, so a result kept from
    // the readable source would fail here.
    Platform::setIdentityFacts(&unreadable);
    QCOMPARE(QByteArray::fromStdString(productIdHash()), QByteArray("UNKNOWN"));
    QCOMPARE(QByteArray::fromStdString(volumeSerialHash()), QByteArray("UNKNOWN"));
}

QTEST_GUILESS_MAIN(TestCerUserId)
#include "tst_ceruserid.moc"
