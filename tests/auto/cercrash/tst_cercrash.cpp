#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kGroup = QStringLiteral("5.3.2.13/");
const char* const kCounters[] = {"StartCount", "CrashCount", "CleanCloseCount", "UpTime", "CalcUpTime"};
constexpr qint64 kMax = std::numeric_limits<qint64>::max();

} // namespace

// A program with the crash reporter, run from a program directory of the test's own:
//   <root>/program/cercrash_child
//   <root>/program/CER/crashpost.exe   (the double of the sender)
//   <root>/program/CER/en-US/, de-DE/, FRN/
// with private settings and temporary directories.
class TestCerCrash : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void crash_data();
    void crash();
    void cleanExitIsCounted();
    void dumpPathTaken_data();
    void dumpPathTaken();
    void countersSaturate_data();
    void countersSaturate();

private:
    QString path(const QString& relative) const { return m_root.filePath(relative); }
    QString canonical(const QString& relative) const { return QDir(path(relative)).canonicalPath(); }
    QString settingsFile() const { return path(QStringLiteral("config/Kestrova/Kestrova Licensing Manager.conf")); }
    qint64 counter(const QString& key) const;
    // The sender's arguments after its working directory; empty when it did not run.
    QStringList senderArguments() const;
    void run(QProcess& child, const QStringList& arguments, const QByteArray& disable = QByteArray());
    qint64 m_childPid = 0;

    QTemporaryDir m_root;
};

void TestCerCrash::initTestCase()
{
    QVERIFY(m_root.isValid());
    QDir root(m_root.path());
    for (const char* directory : {"program/CER/en-US", "program/CER/de-DE", "program/CER/FRN", "config", "tmp"})
        QVERIFY(root.mkpath(QLatin1String(directory)));
    QVERIFY(QFile::copy(QStringLiteral(CRASH_CHILD), path(QStringLiteral("program/cercrash_child"))));
    QVERIFY(QFile::copy(QStringLiteral(FAKE_CRASHPOST), path(QStringLiteral("program/CER/crashpost.exe"))));
}

void TestCerCrash::init()
{
    QDir tmp(path(QStringLiteral("tmp")));
    QVERIFY(tmp.removeRecursively() && tmp.mkpath(QStringLiteral(".")));
    QFile::remove(path(QStringLiteral("record")));
    QFile::remove(settingsFile());
    QSettings settings(settingsFile(), QSettings::IniFormat);
    settings.setValue(kGroup + QStringLiteral("StartCount"), 3);
    settings.setValue(kGroup + QStringLiteral("CrashCount"), 5);
    settings.setValue(kGroup + QStringLiteral("CleanCloseCount"), 2);
    settings.setValue(kGroup + QStringLiteral("UpTime"), 1000);
    settings.setValue(kGroup + QStringLiteral("CalcUpTime"), 1000);
}

qint64 TestCerCrash::counter(const QString& key) const
{
    QSettings settings(settingsFile(), QSettings::IniFormat);
    settings.sync();
    return settings.value(kGroup + key).toLongLong();
}

QStringList TestCerCrash::senderArguments() const
{
    QFile record(path(QStringLiteral("record")));
    if (!record.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> items = record.readAll().split('\0');
    items.removeLast();
    QStringList arguments;
    for (const QByteArray& item : qAsConst(items).mid(1))
        arguments.append(QString::fromUtf8(item));
    return arguments;
}

void TestCerCrash::run(QProcess& child, const QStringList& arguments, const QByteArray& disable)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
    environment.insert(QStringLiteral("TMPDIR"), path(QStringLiteral("tmp")));
    environment.insert(QStringLiteral("CRASHPOST_RECORD"), path(QStringLiteral("record")));
    environment.remove(QStringLiteral("KESTROVA_CER_DISABLE"));
    if (!disable.isNull())
        environment.insert(QStringLiteral("KESTROVA_CER_DISABLE"), QString::fromLatin1(disable));
    child.setProcessEnvironment(environment);
    child.start(path(QStringLiteral("program/cercrash_child")), arguments);
    QVERIFY(child.waitForStarted());
    m_childPid = child.processId();
    QVERIFY2(child.waitForFinished(30000), child.readAllStandardError().constData());
}

void TestCerCrash::crash_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("disable");
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("reported");
    QTest::addColumn<bool>("mainThread");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("localeDir");
    QTest::addColumn<QString>("lcid");

    const QString null = QStringLiteral("0x0000000000000000");
    const QString unknown = QStringLiteral("unknown");
    const QString any;

    QTest::newRow("SIGSEGV by null write") << QStringList {"segv", "--enable"} << QByteArray() << SIGSEGV
                                           << true << true << null << "en-US" << "1033";
    QTest::newRow("SIGABRT") << QStringList {"abort", "--enable"} << QByteArray() << SIGABRT
                             << true << true << unknown << "en-US" << "1033";
    QTest::newRow("SIGFPE") << QStringList {"fpe", "--enable"} << QByteArray() << SIGFPE
                            << true << true << any << "en-US" << "1033";
    QTest::newRow("SIGILL") << QStringList {"trap", "--enable"} << QByteArray() << SIGILL
                            << true << true << any << "en-US" << "1033";
    QTest::newRow("stack overflow") << QStringList {"stack", "--enable"} << QByteArray() << SIGSEGV
                                    << true << true << any << "en-US" << "1033";
    QTest::newRow("SIGSEGV in another thread") << QStringList {"thread", "--enable"} << QByteArray() << SIGSEGV
                                               << true << false << null << "en-US" << "1033";
    QTest::newRow("locale with its directory") << QStringList {"segv", "--enable", "--locale", "de_DE"}
                                               << QByteArray() << SIGSEGV << true << true << null << "de-DE" << "1031";
    QTest::newRow("fr-FR falls back to en-US") << QStringList {"segv", "--enable", "--locale", "fr-FR"}
                                               << QByteArray() << SIGSEGV << true << true << null << "en-US" << "1036";
    QTest::newRow("locale in lower case finds its folder") << QStringList {"segv", "--enable", "--locale", "de-de"}
                                                          << QByteArray() << SIGSEGV << true << true << null << "de-DE" << "1031";
    QTest::newRow("locale in mixed case finds its folder") << QStringList {"segv", "--enable", "--locale", "DE_de"}
                                                          << QByteArray() << SIGSEGV << true << true << null << "de-DE" << "1031";
    QTest::newRow("locale naming a path falls back to en-US") << QStringList {"segv", "--enable", "--locale", "../.."}
                                                              << QByteArray() << SIGSEGV << true << true << null << "en-US" << "1033";
    QTest::newRow("KESTROVA_CER_DISABLE set") << QStringList {"segv", "--enable"} << QByteArray("1") << SIGSEGV
                                              << false << true << any << any << any;
    QTest::newRow("KESTROVA_CER_DISABLE empty") << QStringList {"abort", "--enable"} << QByteArray("") << SIGABRT
                                                << true << true << unknown << "en-US" << "1033";
    QTest::newRow("reports off") << QStringList {"segv"} << QByteArray() << SIGSEGV
                                 << false << true << any << any << any;
}

void TestCerCrash::crash()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, disable);
    QFETCH(int, signal);
    QFETCH(bool, reported);
    QFETCH(bool, mainThread);
    QFETCH(QString, address);
    QFETCH(QString, localeDir);
    QFETCH(QString, lcid);

    QProcess child;
    run(child, arguments, disable);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(child.exitCode(), signal);

    QCOMPARE(counter(QStringLiteral("StartCount")), 4);
    QCOMPARE(counter(QStringLiteral("CleanCloseCount")), 2);
    QFile dump(path(QStringLiteral("tmp/KrvaLicensingAgent.dmp")));
    QFile record(path(QStringLiteral("record")));
    if (!reported) {
        QCOMPARE(counter(QStringLiteral("CrashCount")), 5);
        QCOMPARE(counter(QStringLiteral("UpTime")), 1000);
        QCOMPARE(counter(QStringLiteral("CalcUpTime")), 1000);
        QVERIFY(!dump.exists());
        QVERIFY(!record.exists());
        return;
    }

    QCOMPARE(counter(QStringLiteral("CrashCount")), 6);
    QVERIFY(counter(QStringLiteral("UpTime")) > 1000);
    QVERIFY(counter(QStringLiteral("CalcUpTime")) > 1000);

    QVERIFY(dump.open(QIODevice::ReadOnly));
    const QString text = QString::fromLocal8Bit(dump.readAll());
    const QStringList lines = text.split(QLatin1Char('\n'));
    const QString pid = QString::number(m_childPid);
    QCOMPARE(lines.value(0), QStringLiteral("KrvaLicensingAgent crash dump 1"));
    QVERIFY2(lines.value(1).startsWith(QStringLiteral("signal: %1 SIG").arg(signal)), qPrintable(lines.value(1)));
    QVERIFY(lines.value(2).startsWith(QStringLiteral("code: ")));
    if (!address.isEmpty())
        QCOMPARE(lines.value(3), QStringLiteral("address: ") + address);
    QCOMPARE(lines.value(4), QStringLiteral("process: ") + pid);
    if (mainThread)
        QCOMPARE(lines.value(5), QStringLiteral("thread: ") + pid);
    else
        QVERIFY2(lines.value(5).startsWith(QStringLiteral("thread: ")) && lines.value(5) != QStringLiteral("thread: ") + pid,
                 qPrintable(lines.value(5)));
    QCOMPARE(lines.value(6), QStringLiteral("backtrace:"));
    const int maps = lines.indexOf(QStringLiteral("maps:"));
    QVERIFY(maps > 8);
    QVERIFY(text.contains(QStringLiteral("cercrash_child(")));
    QVERIFY(text.endsWith(QStringLiteral("\nend\n")));

    QVERIFY(record.open(QIODevice::ReadOnly));
    QList<QByteArray> items = record.readAll().split('\0');
    QCOMPARE(items.takeLast(), QByteArray());
    QCOMPARE(items.size(), 25);
    QCOMPARE(QString::fromLocal8Bit(items.takeFirst()), canonical(QStringLiteral("program/CER/") + localeDir));
    QStringList received;
    for (const QByteArray& item : qAsConst(items))
        received.append(QString::fromUtf8(item));
    const auto valueOf = [&received](const char* option) { return received.value(received.indexOf(QLatin1String(option)) + 1); };
    QCOMPARE(valueOf("/DMP"), canonical(QStringLiteral("tmp")) + QStringLiteral("/KrvaLicensingAgent.dmp"));
    QCOMPARE(valueOf("/FRNTOKEN"), QString(canonical(QStringLiteral("program")) + QStringLiteral("/CER/FRN/fernsheet.xml"))
                                       .replace(QLatin1Char('/'), QLatin1Char('\\')));
    QCOMPARE(valueOf("/COUNT"), QStringLiteral("6"));
    QCOMPARE(valueOf("/CALUPTIME"), QString::number(counter(QStringLiteral("CalcUpTime"))));
    QCOMPARE(valueOf("/APPLOCALEID"), lcid);
    QVERIFY(valueOf("/APPXML").contains(QStringLiteral(" uptime=\"%1\" session_start_count=\"4\" session_clean_close_count=\"2\"")
                                           .arg(counter(QStringLiteral("UpTime")))));
    QCOMPARE(valueOf("/QJ7USERID").count(QStringLiteral("&amp;")), 2);
    QCOMPARE(valueOf("/FEATURENAME"), QStringLiteral("Krva Studio"));
    QCOMPARE(valueOf("/FEATUREVER"), QStringLiteral("7.1"));
    QCOMPARE(valueOf("/APPCDATA"), QStringLiteral("Site & Team"));
    QCOMPARE(valueOf("/SERIALNUM"), QStringLiteral("SERIAL-NUMBER-UNKNOWN"));
}

void TestCerCrash::cleanExitIsCounted()
{
    QProcess child;
    run(child, {QStringLiteral("exit"), QStringLiteral("--enable")});
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);

    QCOMPARE(counter(QStringLiteral("StartCount")), 4);
    QCOMPARE(counter(QStringLiteral("CleanCloseCount")), 3);
    QCOMPARE(counter(QStringLiteral("CrashCount")), 5);
    QVERIFY(counter(QStringLiteral("UpTime")) > 1000);
    QVERIFY(counter(QStringLiteral("CalcUpTime")) > 1000);
    QVERIFY(!QFile::exists(path(QStringLiteral("tmp/KrvaLicensingAgent.dmp"))));
    QVERIFY(!QFile::exists(path(QStringLiteral("record"))));
}

// A shared temporary directory where something else holds the dump's name: the dump goes beside
// it under a name of its own, and the sender is given that file, never the other one.
void TestCerCrash::dumpPathTaken_data()
{
    QTest::addColumn<bool>("directory");
    QTest::addColumn<int>("owner"); // of what is there; -1: this user

    QTest::newRow("another user's file") << false << 65534;
    QTest::newRow("a directory") << true << -1;
}

void TestCerCrash::dumpPathTaken()
{
    QFETCH(bool, directory);
    QFETCH(int, owner);

    if (owner >= 0 && ::geteuid() != 0)
        QSKIP("needs root to own a file as another user");

    const QString usual = path(QStringLiteral("tmp/KrvaLicensingAgent.dmp"));
    const QByteArray content = "another user's crash\n";
    if (directory) {
        QVERIFY(QDir().mkdir(usual));
    } else {
        QFile other(usual);
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write(content);
    }
    if (owner >= 0)
        QVERIFY(::chown(QFile::encodeName(usual).constData(), uid_t(owner), gid_t(owner)) == 0);

    QProcess child;
    run(child, {QStringLiteral("segv"), QStringLiteral("--enable")});
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(child.exitCode(), SIGSEGV);
    QCOMPARE(counter(QStringLiteral("CrashCount")), 6);

    const QStringList arguments = senderArguments();
    QCOMPARE(arguments.size(), 24);
    const QString dumpPath = arguments.value(arguments.indexOf(QStringLiteral("/DMP")) + 1);
    QCOMPARE(QFileInfo(dumpPath).absolutePath(), canonical(QStringLiteral("tmp")));
    QVERIFY2(QFileInfo(dumpPath).fileName().startsWith(QStringLiteral("KrvaLicensingAgent-%1-").arg(m_childPid)),
             qPrintable(dumpPath));
    QFile dump(dumpPath);
    QVERIFY(dump.open(QIODevice::ReadOnly));
    QCOMPARE(dump.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray text = dump.readAll();
    QVERIFY(text.startsWith("KrvaLicensingAgent crash dump 1\nsignal: 11 SIGSEGV\n"));
    QVERIFY(text.contains("\nprocess: " + QByteArray::number(m_childPid) + "\n"));

    const QFileInfo left(usual);
    QCOMPARE(left.isDir(), directory);
    if (!directory) {
        QFile other(usual);
        QVERIFY(other.open(QIODevice::ReadOnly));
        QCOMPARE(other.readAll(), content);
    }
    QCOMPARE(QDir(path(QStringLiteral("tmp"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 2);
}

// Counters that have reached the 64-bit limit stay there through a start and a crash or a clean
// exit, and the sender is given the limit.
void TestCerCrash::countersSaturate_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("crash") << "segv";
    QTest::newRow("clean exit") << "exit";
}

void TestCerCrash::countersSaturate()
{
    QFETCH(QString, how);

    {
        QSettings settings(settingsFile(), QSettings::IniFormat);
        for (const char* key : kCounters)
            settings.setValue(kGroup + QLatin1String(key), kMax);
    }

    QProcess child;
    run(child, {how, QStringLiteral("--enable")});
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(child.exitStatus(), how == QLatin1String("exit") ? QProcess::NormalExit : QProcess::CrashExit);

    for (const char* key : kCounters)
        QCOMPARE(counter(QLatin1String(key)), kMax);
    if (how == QLatin1String("exit")) {
        QCOMPARE(senderArguments(), QStringList());
        return;
    }
    const QStringList arguments = senderArguments();
    const auto valueOf = [&arguments](const char* option) { return arguments.value(arguments.indexOf(QLatin1String(option)) + 1); };
    const QString max = QString::number(kMax);
    QCOMPARE(valueOf("/COUNT"), max);
    QCOMPARE(valueOf("/CALUPTIME"), max);
    QVERIFY2(valueOf("/APPXML").contains(QStringLiteral(" uptime=\"%1\" session_start_count=\"%1\" session_clean_close_count=\"%1\"").arg(max)),
             qPrintable(valueOf("/APPXML")));
}

QTEST_GUILESS_MAIN(TestCerCrash)
#include "tst_cercrash.moc"
