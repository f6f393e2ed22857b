/*
 * Calls Platform::writeCrashDump() and Platform::tempFilePath() directly and checks their results
 * on private temporary directories. The dump tests fill a CrashInfo, let the writer report the
 * path it used, then look at that file's text, type, mode and owner. An older dump or link of the
 * writer's own gives way to the new file; another user's entry or a directory stays, and the dump
 * gets a name of its own beside it. Rows with another owner or writer need root, because
 * EffectiveUser switches the effective user ID around the calls.
 */
#include "DumpWriter.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t AnotherUser = 65534; // nobody
constexpr uid_t ThirdUser = 65533;

// Runs as another effective user for a while (the test is root), back to root when it goes.
class EffectiveUser
{
public:
    // Does nothing when the user is already the effective one, and m_changed stays false when
    // seteuid() fails. A failed change shows up in dumpPathTaken(), where the dump's owner would
    // not be the expected one.
    explicit EffectiveUser(uid_t user)
        : m_changed(user != ::geteuid() && ::seteuid(user) == 0)
    {
    }
    // Only the effective ID was changed; the real one is still root's, which is what lets the
    // process return to 0.
    ~EffectiveUser()
    {
        if (m_changed)
            (void)::seteuid(0);
    }
    EffectiveUser(const EffectiveUser&) = delete;
    EffectiveUser& operator=(const EffectiveUser&) = delete;

private:
    bool m_changed;
};

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// The dump writer called directly, outside any handler: the same calls as on the crash path.
class TestCerDump : public QObject
{
    Q_OBJECT

private slots:
    void dumpContent_data();
    void dumpContent();
    void dumpIsCreatedAnew_data();
    void dumpIsCreatedAnew();
    void dumpPathTaken_data();
    void dumpPathTaken();
    void tempFilePath_data();
    void tempFilePath();
};

// The heads spell out Linux signal numbers as on x86 and ARM; SIGBUS, for one, is not 7
// everywhere. Addresses are padded to sixteen hex digits, so 0xdeadbeef gets eight leading zeros.
void TestCerDump::dumpContent_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("hasAddress");
    QTest::addColumn<quintptr>("address");
    QTest::addColumn<QByteArray>("head");

    // Null is a real fault address: hasAddress tells it from the rows without one, whose address
    // is 0 too but prints as unknown.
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
    char written[256];
    QVERIFY(Platform::writeCrashDump(path.constData(), info, written, sizeof written));
    QCOMPARE(QByteArray(written), path);

    QFile file(QFile::decodeName(path));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    const QByteArray dump = file.readAll();

    const QByteArray expectedHead = "KrvaLicensingAgent crash dump 1\n" + head + "process: "
        + QByteArray::number(::getpid()) + "\nthread: 4242\nbacktrace:\n";
    QVERIFY2(dump.startsWith(expectedHead), dump.left(300).constData());

    // The newline before the maps marker closes the last frame. With no frames it would be the one
    // that ends the backtrace line, at expectedHead.size() - 1, so the check below demands some
    // text in between.
    const int maps = dump.indexOf("\nmaps:\n");
    QVERIFY(maps > expectedHead.size());
    const QList<QByteArray> frames = dump.mid(expectedHead.size(), maps - expectedHead.size()).split('\n');
    QVERIFY(frames.size() >= 3);
    // The writer's caller, this test, is among the frames by its module.
    QVERIFY(dump.mid(expectedHead.size(), maps - expectedHead.size()).contains("tst_cerdump"));

    // Skips the seven characters of the marker. The end line must come last, which a dump cut
    // short would lack.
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
        // Only the older-dump row puts the file at the dump's path; the other two create it beside
        // that path, where it has to survive the writing.
        QFile file(before == QLatin1String("file") ? path : other);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("older content that is longer than nothing\n");
    }
    if (before == QLatin1String("link"))
        QVERIFY(QFile::link(other, path));

    Platform::CrashInfo info;
    info.signal = SIGSEGV;
    char written[256];
    QVERIFY(Platform::writeCrashDump(QFile::encodeName(path).constData(), info, written, sizeof written));
    QCOMPARE(QFile::decodeName(written), path);

    // The link itself had to go. Opened through it, the dump would have landed in the other file,
    // whose content is compared below.
    QVERIFY(!QFileInfo(path).isSymLink());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().startsWith("KrvaLicensingAgent crash dump 1\n"));
    QFile untouched(other);
    if (before != QLatin1String("file")) {
        QVERIFY(untouched.open(QIODevice::ReadOnly));
        QCOMPARE(untouched.readAll(), QByteArray("older content that is longer than nothing\n"));
    }
}

// Whatever else is at the dump's path stays as it is; the dump goes beside it under a name of
// its own, and only to a file of the writer's own making.
void TestCerDump::dumpPathTaken_data()
{
    QTest::addColumn<QString>("obstacle"); // what is at the path
    QTest::addColumn<int>("owner");        // of the obstacle; -1: the writer's
    QTest::addColumn<int>("writer");       // the writing user; -1: the test's

    QTest::newRow("another user's file") << "file" << int(AnotherUser) << -1;
    QTest::newRow("another user's symbolic link") << "link" << int(AnotherUser) << -1;
    QTest::newRow("a directory") << "directory" << -1 << -1;
    // As in /tmp: the writer may not remove the other's file even if it wanted to.
    QTest::newRow("another user's file, written by a user who may not remove it")
        << "file" << int(ThirdUser) << int(AnotherUser);
}

void TestCerDump::dumpPathTaken()
{
    QFETCH(QString, obstacle);
    QFETCH(int, owner);
    QFETCH(int, writer);

    // Without root only the directory row runs, the one with both owner and writer at -1.
    if ((owner >= 0 || writer >= 0) && ::geteuid() != 0)
        QSKIP("needs root to own files as another user");

    // QTemporaryDir makes its directory for the owner alone. Mode 0711 lets the other users pass
    // through it to the shared one without listing it.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // A shared temporary directory: anyone writes, only owners remove.
    QVERIFY(::chmod(QFile::encodeName(root.path()).constData(), 0711) == 0);
    const QString dir = root.filePath(QStringLiteral("shared"));
    QVERIFY(QDir().mkdir(dir));
    // chmod() sets the exact mode, where mkdir() is subject to the umask. The sticky bit holds
    // back only the last row's writer, an ordinary user; root could remove the foreign obstacles
    // of the first two rows and must still leave them.
    QVERIFY(::chmod(QFile::encodeName(dir).constData(), 01777) == 0);

    const QString path = dir + QStringLiteral("/KrvaLicensingAgent.dmp");
    const QString precious = dir + QStringLiteral("/precious");
    const QByteArray content = "another crash's dump\n";
    {
        QFile file(obstacle == QLatin1String("file") ? path : precious);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    if (obstacle == QLatin1String("link"))
        QVERIFY(QFile::link(precious, path));
    if (obstacle == QLatin1String("directory"))
        QVERIFY(QDir().mkdir(path));
    // lchown() hands over the link itself; chown() would follow it and change the owner of the
    // file it points to.
    if (owner >= 0)
        QVERIFY(::lchown(QFile::encodeName(path).constData(), uid_t(owner), gid_t(owner)) == 0);

    Platform::CrashInfo info;
    info.signal = SIGSEGV;
    info.processId = ::getpid();
    char first[256];
    char second[256];
    bool wroteFirst = false;
    bool wroteSecond = false;
    {
        // Limited to the two calls: the checks and the clean-up need root again, to read files of
        // mode 0600 and to remove other users' files from the sticky directory.
        EffectiveUser user(writer >= 0 ? uid_t(writer) : ::geteuid());
        wroteFirst = Platform::writeCrashDump(QFile::encodeName(path).constData(), info, first, sizeof first);
        // A later crash finds the earlier one's file beside the obstacle and leaves it too.
        wroteSecond = Platform::writeCrashDump(QFile::encodeName(path).constData(), info, second, sizeof second);
    }
    QVERIFY(wroteFirst);
    QVERIFY(wroteSecond);

    // For process 1234 a name such as KrvaLicensingAgent-1234-0a1b2c3d.dmp fits; letters in the
    // last part have to be lower case.
    const QRegularExpression ownName(QStringLiteral("^KrvaLicensingAgent-%1-[0-9a-f]{8}\\.dmp$").arg(::getpid()));
    const uid_t expectedOwner = writer >= 0 ? uid_t(writer) : ::geteuid();
    for (const char* written : {first, second}) {
        const QFileInfo dump(QFile::decodeName(written));
        QCOMPARE(dump.absolutePath(), dir);
        QVERIFY2(ownName.match(dump.fileName()).hasMatch(), written);
        // lstat() does not follow links, so a link at the reported name fails the regular-file
        // check.
        struct stat status {};
        QCOMPARE(::lstat(written, &status), 0);
        QVERIFY(S_ISREG(status.st_mode));
        QCOMPARE(status.st_uid, expectedOwner);
        QCOMPARE(status.st_mode & 07777, mode_t(0600));
        QVERIFY(readAll(dump.filePath()).startsWith("KrvaLicensingAgent crash dump 1\nsignal: 11 SIGSEGV\n"));
    }
    QVERIFY(QByteArray(first) != QByteArray(second));

    // The obstacle as it was.
    const QFileInfo left(path);
    if (obstacle == QLatin1String("directory")) {
        QVERIFY(left.isDir() && !left.isSymLink());
    } else {
        QCOMPARE(left.isSymLink(), obstacle == QLatin1String("link"));
        // Reads through the link in the link row, so this covers the file it points to as well.
        QCOMPARE(readAll(path), content);
    }
    struct stat status {};
    QCOMPARE(::lstat(QFile::encodeName(path).constData(), &status), 0);
    QCOMPARE(status.st_uid, owner >= 0 ? uid_t(owner) : ::geteuid());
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
    // The path has 27 characters and the terminating NUL makes 28; with 27 bytes the call must
    // fail rather than cut the path.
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

    // The size column must stay within these 64 bytes, as it is what tells the callee how far it
    // may write.
    char buffer[64];
    const bool ok = Platform::tempFilePath("KrvaLicensingAgent.dmp", buffer, size_t(size));

    // Restored before the checks, because a failing QCOMPARE returns from the function at once.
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
