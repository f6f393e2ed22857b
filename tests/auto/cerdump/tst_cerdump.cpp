#include "DumpWriter.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <unistd.h>

// The dump writer called directly, outside any handler: the same calls as on the crash path.
class TestCerDump : public QObject
{
    Q_OBJECT

private slots:
    void dumpContent_data();
    void dumpContent();
    void dumpIsCreatedAnew_data();
    void dumpIsCreatedAnew();
    void tempFilePath_data();
    void tempFilePath();
};

void TestCerDump::dumpContent_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("hasAddress");
    QTest::addColumn<quintptr>("address");
    QTest::addColumn<QByteArray>("head");

    QTest::newRow("SIGSEGV at null") << SIGSEGV << 1 << true << quintptr(0)
        << QByteArray("signal: 11 SIGSEGV\ncode: 1\naddress: 0x0000000000000000\n");
    QTest::newRow("SIGBUS") << SIGBUS << 2 << true << quintptr(0xdeadbeef)
        << QByteArray("signal: 7 SIGBUS\ncode: 2\naddress: 0x00000000deadbeef\n");
    QTest::newRow("SIGFPE") << SIGFPE << 1 << true << quintptr(0x401000)
        << QByteArray("signal: 8 SIGFPE\ncode: 1\naddress: 0x0000000000401000\n");
    QTest::newRow("SIGILL") << SIGILL << 2 << true << quintptr(0x7fffffffffff)
        << QByteArray("signal: 4 SIGILL\ncode: 2\naddress: 0x00007fffffffffff\n");
    QTest::newRow("SIGABRT without address") << SIGABRT << -6 << false << quintptr(0)
        << QByteArray("signal: 6 SIGABRT\ncode: -6\naddress: unknown\n");
    QTest::newRow("other signal") << 99 << 0 << false << quintptr(0)
        << QByteArray("signal: 99 unknown\ncode: 0\naddress: unknown\n");
}

void TestCerDump::dumpContent()
{
    QFETCH(int, signal);
    QFETCH(int, code);
    QFETCH(bool, hasAddress);
    QFETCH(quintptr, address);
    QFETCH(QByteArray, head);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("crash.dmp")));

    Platform::CrashInfo info;
    info.signal = signal;
    info.code = code;
    info.hasAddress = hasAddress;
    info.address = address;
    info.processId = ::getpid();
    info.threadId = 4242;
    QVERIFY(Platform::writeCrashDump(path.constData(), info));

    QFile file(QFile::decodeName(path));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    const QByteArray dump = file.readAll();

    const QByteArray expectedHead = "KrvaLicensingAgent crash dump 1\n" + head + "process: "
        + QByteArray::number(::getpid()) + "\nthread: 4242\nbacktrace:\n";
    QVERIFY2(dump.startsWith(expectedHead), dump.left(300).constData());

    const int maps = dump.indexOf("\nmaps:\n");
    QVERIFY(maps > expectedHead.size());
    const QList<QByteArray> frames = dump.mid(expectedHead.size(), maps - expectedHead.size()).split('\n');
    QVERIFY(frames.size() >= 3);
    // The writer's caller, this test, is among the frames by its module.
    QVERIFY(dump.mid(expectedHead.size(), maps - expectedHead.size()).contains("tst_cerdump"));

    const QByteArray mapsText = dump.mid(maps + 7);
    QVERIFY(mapsText.endsWith("\nend\n"));
    QVERIFY(mapsText.contains("[stack]"));
    QVERIFY(mapsText.contains(QFile::encodeName(QCoreApplication::applicationFilePath())));
}

void TestCerDump::dumpIsCreatedAnew_data()
{
    QTest::addColumn<QString>("before");

    QTest::newRow("no file") << "none";
    QTest::newRow("older dump") << "file";
    QTest::newRow("symbolic link to another file") << "link";
}

void TestCerDump::dumpIsCreatedAnew()
{
    QFETCH(QString, before);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("crash.dmp"));
    const QString other = dir.filePath(QStringLiteral("precious"));
    {
        QFile file(before == QLatin1String("file") ? path : other);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("older content that is longer than nothing\n");
    }
    if (before == QLatin1String("link"))
        QVERIFY(QFile::link(other, path));

    Platform::CrashInfo info;
    info.signal = SIGSEGV;
    QVERIFY(Platform::writeCrashDump(QFile::encodeName(path).constData(), info));

    const QFileInfo written(path);
    QVERIFY(!written.isSymLink());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().startsWith("KrvaLicensingAgent crash dump 1\n"));
    QFile untouched(other);
    if (before != QLatin1String("file")) {
        QVERIFY(untouched.open(QIODevice::ReadOnly));
        QCOMPARE(untouched.readAll(), QByteArray("older content that is longer than nothing\n"));
    }
}

void TestCerDump::tempFilePath_data()
{
    QTest::addColumn<QByteArray>("tmpdir");
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("path");

    QTest::newRow("TMPDIR unset") << QByteArray() << 64 << QByteArray("/tmp/KrvaLicensingAgent.dmp");
    QTest::newRow("TMPDIR set") << QByteArray("/var/run/user") << 64
                                << QByteArray("/var/run/user/KrvaLicensingAgent.dmp");
    QTest::newRow("trailing slashes") << QByteArray("/scratch//") << 64
                                      << QByteArray("/scratch/KrvaLicensingAgent.dmp");
    QTest::newRow("root") << QByteArray("/") << 64 << QByteArray("/KrvaLicensingAgent.dmp");
    QTest::newRow("fits exactly") << QByteArray() << 28 << QByteArray("/tmp/KrvaLicensingAgent.dmp");
    QTest::newRow("one byte short") << QByteArray() << 27 << QByteArray();
}

void TestCerDump::tempFilePath()
{
    QFETCH(QByteArray, tmpdir);
    QFETCH(int, size);
    QFETCH(QByteArray, path);

    const QByteArray saved = qgetenv("TMPDIR");
    const bool wasSet = qEnvironmentVariableIsSet("TMPDIR");
    if (tmpdir.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", tmpdir);

    char buffer[64];
    const bool ok = Platform::tempFilePath("KrvaLicensingAgent.dmp", buffer, size_t(size));

    if (wasSet)
        qputenv("TMPDIR", saved);
    else
        qunsetenv("TMPDIR");

    QCOMPARE(ok, !path.isEmpty());
    if (ok)
        QCOMPARE(QByteArray(buffer), path);
}

QTEST_GUILESS_MAIN(TestCerDump)
#include "tst_cerdump.moc"
