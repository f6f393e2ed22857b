/*
 * Checks text that is built piece by piece in a caller's fixed buffer: numbers against literal
 * strings, and absolute paths against the result Qt gives for the same input. The current
 * directory is shared state: initTestCase() moves the process into a temporary tree before the
 * tests run, and the relative paths are resolved from there. Each test makes its own buffer and
 * reads back both the text and the cut flag, since a piece that doesn't fit is dropped whole.
 */
#include "FixedText.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <climits>

// The crash path's text building, against what Qt makes of the same input.
class TestFixedText : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void numbers_data();
    void numbers();
    void pieceThatDoesNotFitIsLeftOut();
    void absolutePath_data();
    void absolutePath();
    void absolutePathThatDoesNotFit();

private:
    QTemporaryDir m_dir;
};

void TestFixedText::initTestCase()
{
    // A current directory with a few levels, for ".." to take back.
    QVERIFY(m_dir.isValid());
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("one/two")));
    QVERIFY(QDir::setCurrent(m_dir.filePath(QStringLiteral("one/two"))));
}

void TestFixedText::numbers_data()
{
    QTest::addColumn<int>("kind"); // 0 decimal, 1 unsigned, 2 hex of 16 digits
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("zero") << 0 << qint64(0) << QByteArray("0");
    QTest::newRow("negative") << 0 << qint64(-42) << QByteArray("-42");
    // The magnitude of this value is one more than LLONG_MAX, so simply negating it as a signed
    // number would overflow.
    QTest::newRow("most negative") << 0 << qint64(LLONG_MIN) << QByteArray("-9223372036854775808");
    QTest::newRow("most positive") << 0 << qint64(LLONG_MAX) << QByteArray("9223372036854775807");
    // The cast to unsigned in numbers() turns -1 into 2^64 - 1.
    QTest::newRow("unsigned, all bits") << 1 << qint64(-1) << QByteArray("18446744073709551615");
    QTest::newRow("hex, all digits") << 2 << qint64(0x0123456789abcdef) << QByteArray("0123456789abcdef");
}

void TestFixedText::numbers()
{
    QFETCH(int, kind);
    QFETCH(qint64, value);
    QFETCH(QByteArray, expected);

    // The longest expected texts have 20 characters, so with the NUL none of the rows comes near a
    // cut.
    char buffer[32];
    Platform::FixedText text(buffer, sizeof buffer);
    if (kind == 0)
        text.appendDecimal(value);
    else if (kind == 1)
        text.appendUnsigned(static_cast<unsigned long long>(value));
    else
        text.appendHex(static_cast<unsigned long long>(value), 16);
    QCOMPARE(QByteArray(text.text()), expected);
    QCOMPARE(text.length(), std::size_t(expected.size()));
    QVERIFY(!text.isCut());
}

void TestFixedText::pieceThatDoesNotFitIsLeftOut()
{
    // "abc" and "12345" make 8 characters, which fills the buffer before the NUL. The "x" alone
    // would still fit, but nothing may follow a gap.
    char buffer[8];
    Platform::FixedText text(buffer, sizeof buffer);
    text.append("abc").appendDecimal(12345).append("x");
    // "abc" and its NUL fit; the number would leave no room for the NUL, so it and all after it
    // are left out.
    QCOMPARE(QByteArray(text.text()), QByteArray("abc"));
    QVERIFY(text.isCut());

    // A negative number is one piece with its sign.
    char small[4];
    Platform::FixedText negative(small, sizeof small);
    negative.append("a").appendDecimal(-12345);
    QCOMPARE(QByteArray(negative.text()), QByteArray("a"));
    QVERIFY(negative.isCut());

    // Three characters and the NUL fill the buffer exactly, which is no cut. A size of 0 has no
    // room even for the NUL and counts as cut from the start.
    char exact[4];
    QVERIFY(!Platform::FixedText(exact, sizeof exact).append("abc").isCut());
    QVERIFY(Platform::FixedText(exact, 0).isCut());
}

void TestFixedText::absolutePath_data()
{
    QTest::addColumn<QByteArray>("path");

    // Relative rows start in one/two: "a/../../b/./c//" enters and leaves a, goes up to one and
    // ends as one/b/c. At the root ".." stays there, while "..." and "..a" are ordinary names.
    const char* const paths[] = {
        "/", "//", "///", "/.", "/..", "/../a", "/a/../..", "/../../a/..", "/a/./../b", "//a//b///c/",
        "/a/b/.", "/a/b/..", "/a/.../b", "/..a/b", "/a..", "/tmp/KrvaLicensingAgent.dmp",
        "relative", "relative/tmp/KrvaLicensingAgent.dmp", "./x", "../x", "../../..", "../../../../..",
        "..", ".", "a/../../b/./c//", "x/", "a\\b/..\\c", "Caf\xC3\xA9/d\xC3\xA9j\xC3\xA0",
    };
    for (const char* path : paths)
        QTest::newRow(path) << QByteArray(path);
}

// The same as QDir::cleanPath() of QFileInfo::absoluteFilePath(): how the dump's path used to be
// made for the sender.
void TestFixedText::absolutePath()
{
    QFETCH(QByteArray, path);

    char buffer[PATH_MAX * 2];
    Platform::FixedText text(buffer, sizeof buffer);
    // The "=" stands before the path to show that ".." stops at the path's own root and doesn't
    // eat earlier text. The comparison skips it with + 1.
    text.append("=").appendAbsolutePath(path.constData());
    QVERIFY(!text.isCut());
    const QString expected = QDir::cleanPath(QFileInfo(QFile::decodeName(path)).absoluteFilePath());
    QCOMPARE(QFile::decodeName(text.text() + 1), expected);
}

void TestFixedText::absolutePathThatDoesNotFit()
{
    // The cleaned path would be just "/tmp" and would fit after "kept", but the 64-character name
    // on the way there doesn't. The whole path is then taken back.
    const QByteArray path = "/tmp/" + QByteArray(64, 'x') + "/..";
    char buffer[32];
    Platform::FixedText text(buffer, sizeof buffer);
    text.append("kept").appendAbsolutePath(path.constData());
    QVERIFY(text.isCut());
    QCOMPARE(QByteArray(text.text()), QByteArray("kept"));

    // An empty path adds nothing, not even the current directory, and is no cut.
    char empty[4];
    Platform::FixedText nothing(empty, sizeof empty);
    QVERIFY(!nothing.appendAbsolutePath("").isCut());
    QCOMPARE(QByteArray(nothing.text()), QByteArray());
}

QTEST_GUILESS_MAIN(TestFixedText)
#include "tst_fixedtext.moc"
