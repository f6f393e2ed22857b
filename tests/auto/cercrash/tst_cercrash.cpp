/*
 * Runs a small crashing program in a private directory tree and checks what it leaves behind: exit
 * status, counters in the settings file, the dump in the temporary folder and the arguments noted
 * by a double of the sender. Qt Test calls initTestCase() once to build the tree and init() before
 * each data row, which puts back the starting counters and removes old reports. All tests but
 * recorder() start the child through run(), which points it at the tree by environment variables
 * and keeps its pid and end time for later checks. The results are read from files, so they mean
 * something only once the child has ended.
 */
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <limits>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

const QString kGroup = QStringLiteral("5.3.2.13/");
// The order matters: recorder() compares entry i with the i-th counter on the recorder's command
// line, so "4", "6", "2", "5000", "-7" must land in StartCount, CrashCount, CleanCloseCount,
// UpTime and CalcUpTime.
const char* const kCounters[] = {"StartCount", "CrashCount", "CleanCloseCount", "UpTime", "CalcUpTime"};
constexpr qint64 kMax = std::numeric_limits<qint64>::max();
// The child's status when its crash path allocates.
constexpr int kHeapUsedOnCrashPath = 97;
// From the fault to the end of the process, besides the sender's own run.
constexpr qint64 kCrashPathBoundNs = 2000000000;

// Reads the same clock as the child does just before its fault. CLOCK_MONOTONIC is common to all
// processes of the machine and is not set back, so a time printed by the child can be subtracted
// from one taken here.
qint64 monotonicNanoseconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The seconds are widened before the multiplication, which would overflow where time_t has 32
    // bits.
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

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
    void recorder_data();
    void recorder();
    void dumpPathTaken_data();
    void dumpPathTaken();
    void countersSaturate_data();
    void countersSaturate();

private:
    QString path(const QString& relative) const { return m_root.filePath(relative); }
    // Resolves symbolic links, for comparison with paths that the child or the sender reports in
    // resolved form. QDir gives an empty string for a directory that does not exist, so this is
    // for existing directories only.
    QString canonical(const QString& relative) const { return QDir(path(relative)).canonicalPath(); }
    // Lies under the "config" directory that run() hands to the child as XDG_CONFIG_HOME; test and
    // child must agree on this path, or the counters seeded by init() are not the ones the child
    // updates.
    QString settingsFile() const { return path(QStringLiteral("config/Kestrova/Kestrova Licensing Manager.conf")); }
    qint64 counter(const QString& key) const;
    // The sender's arguments after its working directory; empty when it did not run.
    QStringList senderArguments() const;
    QByteArray senderFile(const char* suffix) const;
    void run(QProcess& child, const QStringList& arguments, const QByteArray& disable = QByteArray());
    // Set by run(). The dump's process and thread lines, and the dump's name when the usual one is
    // taken, are checked against it.
    qint64 m_childPid = 0;
    qint64 m_childEndedAt = 0; // CLOCK_MONOTONIC, ns

    // Lives as long as the test object and is shared by all tests; its contents are deleted with
    // it.
    QTemporaryDir m_root;
};

// Builds the tree once. "de-DE" and "en-US" are the only locale folders, which the fallback rows
// of crash_data() rely on: adding an "fr-FR" folder here would change what they expect.
void TestCerCrash::initTestCase()
{
    QVERIFY(m_root.isValid());
    QDir root(m_root.path());
    for (const char* directory : {"program/CER/en-US", "program/CER/de-DE", "program/CER/FRN", "config", "tmp"})
        QVERIFY(root.mkpath(QLatin1String(directory)));
    // The child is copied, not run from its build directory, so that the CER folder beside the
    // program is the one made here. QFile::copy() carries the permissions over, so the copy stays
    // executable.
    QVERIFY(QFile::copy(QStringLiteral(CRASH_CHILD), path(QStringLiteral("program/cercrash_child"))));
    QVERIFY(QFile::copy(QStringLiteral(FAKE_CRASHPOST), path(QStringLiteral("program/CER/crashpost.exe"))));
}

// The seeds differ between the three counts (3, 5 and 2), so that raising the wrong one shows: a
// reported crash must give 4, 6, 2 and a clean exit 4, 5, 3.
void TestCerCrash::init()
{
    QDir tmp(path(QStringLiteral("tmp")));
    QVERIFY(tmp.removeRecursively() && tmp.mkpath(QStringLiteral(".")));
    // An old record would look like a run of the sender in a row that expects none. The recorder's
    // unwritable case also leaves a plain file of this name behind.
    for (const char* suffix : {"", ".stdio", ".ran"})
        QFile::remove(path(QStringLiteral("record") + QLatin1String(suffix)));
    // Removing the whole file, not just overwriting five keys, also drops the foreign keys that
    // recorder() adds.
    QFile::remove(settingsFile());
    // The values reach the disk when this object is destroyed at the end of the function, hence
    // before any child starts.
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
    // Another process has changed the file. QSettings objects for one file share cached contents
    // within a process, and sync() makes them load what the child wrote.
    settings.sync();
    // A missing or unreadable value reads as 0, which none of the expected counts is.
    return settings.value(kGroup + key).toLongLong();
}

QByteArray TestCerCrash::senderFile(const char* suffix) const
{
    QFile file(path(QStringLiteral("record") + QLatin1String(suffix)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList TestCerCrash::senderArguments() const
{
    QFile record(path(QStringLiteral("record")));
    if (!record.open(QIODevice::ReadOnly))
        return {};
    // Each item in the record ends with a NUL, so the split leaves one empty item at the end,
    // which is dropped; mid(1) then skips the working directory. A record of "dir", "/DMP", "x"
    // gives "/DMP", "x".
    QList<QByteArray> items = record.readAll().split('\0');
    items.removeLast();
    QStringList arguments;
    for (const QByteArray& item : qAsConst(items).mid(1))
        arguments.append(QString::fromUtf8(item));
    return arguments;
}

// Runs the child to its end and fills m_childPid and m_childEndedAt. A failed QVERIFY returns from
// this function only, so a caller must look at QTest::currentTestFailed() before it goes on. A
// null "disable" leaves KESTROVA_CER_DISABLE unset, while an empty but non-null one sets it to
// nothing.
void TestCerCrash::run(QProcess& child, const QStringList& arguments, const QByteArray& disable)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
    environment.insert(QStringLiteral("TMPDIR"), path(QStringLiteral("tmp")));
    environment.insert(QStringLiteral("CRASHPOST_RECORD"), path(QStringLiteral("record")));
    // A value inherited from the tester's own environment would switch reports off in rows that
    // expect them.
    environment.remove(QStringLiteral("KESTROVA_CER_DISABLE"));
    if (!disable.isNull())
        environment.insert(QStringLiteral("KESTROVA_CER_DISABLE"), QString::fromLatin1(disable));
    child.setProcessEnvironment(environment);
    child.start(path(QStringLiteral("program/cercrash_child")), arguments);
    QVERIFY(child.waitForStarted());
    // Taken while the child is known to have started: QProcess gives 0 once the process has
    // finished.
    m_childPid = child.processId();
    QVERIFY2(child.waitForFinished(30000), child.readAllStandardError().constData());
    // Read right after the wait, since any work in between would count as time spent on the crash
    // path.
    m_childEndedAt = monotonicNanoseconds();
}

// An empty address means that it is not checked. Rows with "reported" false leave address, folder
// and locale id empty too, as crash() returns before it uses them.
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
    QTest::addColumn<bool>("heap"); // the fault is in the heap, which a sanitizer catches first

    const QString null = QStringLiteral("0x0000000000000000");
    const QString unknown = QStringLiteral("unknown");
    const QString any;

    QTest::newRow("SIGSEGV by null write") << QStringList {"segv", "--enable"} << QByteArray() << SIGSEGV
                                           << true << true << null << "en-US" << "1033" << false;
    QTest::newRow("SIGABRT") << QStringList {"abort", "--enable"} << QByteArray() << SIGABRT
                             << true << true << unknown << "en-US" << "1033" << false;
    // The address of this fault, as of the illegal instruction and the stack overflow below,
    // depends on where code or stack were loaded, so it is left unchecked.
    QTest::newRow("SIGFPE") << QStringList {"fpe", "--enable"} << QByteArray() << SIGFPE
                            << true << true << any << "en-US" << "1033" << false;
    QTest::newRow("SIGILL") << QStringList {"trap", "--enable"} << QByteArray() << SIGILL
                            << true << true << any << "en-US" << "1033" << false;
    QTest::newRow("stack overflow") << QStringList {"stack", "--enable"} << QByteArray() << SIGSEGV
                                    << true << true << any << "en-US" << "1033" << false;
    // The fault is in a worker thread, so the dump's thread line must differ from its process
    // line.
    QTest::newRow("SIGSEGV in another thread") << QStringList {"thread", "--enable"} << QByteArray() << SIGSEGV
                                               << true << false << null << "en-US" << "1033" << false;
    QTest::newRow("locale with its directory") << QStringList {"segv", "--enable", "--locale", "de_DE"}
                                               << QByteArray() << SIGSEGV << true << true << null << "de-DE" << "1031" << false;
    // Folder and locale id are chosen apart: there is no fr-FR folder, so the sender runs in
    // en-US, yet it is still given 1036 as the locale.
    QTest::newRow("fr-FR falls back to en-US") << QStringList {"segv", "--enable", "--locale", "fr-FR"}
                                               << QByteArray() << SIGSEGV << true << true << null << "en-US" << "1036" << false;
    QTest::newRow("locale in lower case finds its folder") << QStringList {"segv", "--enable", "--locale", "de-de"}
                                                          << QByteArray() << SIGSEGV << true << true << null << "de-DE" << "1031" << false;
    QTest::newRow("locale in mixed case finds its folder") << QStringList {"segv", "--enable", "--locale", "DE_de"}
                                                          << QByteArray() << SIGSEGV << true << true << null << "de-DE" << "1031" << false;
    // The locale becomes part of a folder name, so one with path parts must not lead the sender
    // out of CER. Here the locale id falls back as well, unlike for fr-FR.
    QTest::newRow("locale naming a path falls back to en-US") << QStringList {"segv", "--enable", "--locale", "../.."}
                                                              << QByteArray() << SIGSEGV << true << true << null << "en-US" << "1033" << false;
    // Disabled by the environment although "--enable" is given; the process must still end by the
    // original signal.
    QTest::newRow("KESTROVA_CER_DISABLE set") << QStringList {"segv", "--enable"} << QByteArray("1") << SIGSEGV
                                              << false << true << any << any << any << false;
    QTest::newRow("KESTROVA_CER_DISABLE empty") << QStringList {"abort", "--enable"} << QByteArray("") << SIGABRT
                                                << true << true << unknown << "en-US" << "1033" << false;
    QTest::newRow("reports off") << QStringList {"segv"} << QByteArray() << SIGSEGV
                                 << false << true << any << any << any << false;

    // The crash broke the heap, or the heap cannot serve: the report is made all the same.
    QTest::newRow("double free caught inside free()") << QStringList {"doublefree", "--enable"} << QByteArray() << SIGABRT
                                                      << true << true << unknown << "en-US" << "1033" << true;
    // The damaged heap belongs to a helper thread, where glibc aborts, hence "mainThread" is
    // false.
    QTest::newRow("corruption caught inside malloc()") << QStringList {"corruptmalloc", "--enable"} << QByteArray()
                                                       << SIGABRT << true << false << unknown << "en-US" << "1033" << true;
    // Memory is used up first and the fault is a null write afterwards, so signal and address are
    // those of the plain case. The de_DE locale shows that the right folder is still found, not
    // just the fallback.
    QTest::newRow("address space exhausted") << QStringList {"exhaust", "--enable", "--locale", "de_DE"} << QByteArray()
                                             << SIGSEGV << true << true << null << "de-DE" << "1031" << true;
    QTest::newRow("another thread holds the heap's lock") << QStringList {"heaplock", "--enable"} << QByteArray()
                                                          << SIGSEGV << true << true << null << "en-US" << "1033" << true;
    QTest::newRow("another thread holds the loader's lock") << QStringList {"loaderlock", "--enable"} << QByteArray()
                                                            << SIGSEGV << true << true << null << "en-US" << "1033" << false;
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
    QFETCH(bool, heap);

#ifdef KRVA_SANITIZED
    // The heap rows need glibc's own checks and locks, which a sanitizer's allocator replaces.
    if (heap)
        QSKIP("the sanitizer's allocator catches the fault before the process's own handler");
#else
    Q_UNUSED(heap)
#endif

    QProcess child;
    run(child, arguments, disable);
    if (QTest::currentTestFailed())
        return;
    // Looked at before the general status checks, which would fail too but without telling why.
    QVERIFY2(child.exitStatus() != QProcess::NormalExit || child.exitCode() != kHeapUsedOnCrashPath,
             "the crash path used the heap");
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    // After a crash QProcess gives the number of the signal here, so this shows that the handler
    // let the process die of the original fault.
    QCOMPARE(child.exitCode(), signal);

    // Nothing on the crash path waits for what the fault left held.
    const QByteArray output = child.readAllStandardOutput();
    // Searched for, not expected at the start, since other output may come before it.
    const int fault = output.indexOf("fault ");
    QVERIFY2(fault >= 0, output.constData());
    // "fault " is 6 characters long. For "fault 1234" and a newline, found at 0, the newline is at
    // 10, so 10 - 0 - 6 = 4 digits are taken.
    const qint64 faultAt = output.mid(fault + 6, output.indexOf('\n', fault) - fault - 6).toLongLong();
    // Holds the start and end time of the sender. When it did not run the file is missing, the
    // split gives a single empty item and the sender's time counts as 0.
    const QList<QByteArray> ran = senderFile(".ran").trimmed().split(' ');
    const qint64 senderRun = ran.size() == 2 ? ran.at(1).toLongLong() - ran.at(0).toLongLong() : 0;
    // A child that ended 3.1 s after the fault with a sender that ran for 1.4 s spent 1.7 s itself
    // and passes.
    QVERIFY2(m_childEndedAt - faultAt - senderRun < kCrashPathBoundNs,
             qPrintable(QStringLiteral("ended %1 ms after the fault, the sender ran %2 ms")
                            .arg((m_childEndedAt - faultAt) / 1000000).arg(senderRun / 1000000)));

    // The start is counted whether or not the crash is reported.
    QCOMPARE(counter(QStringLiteral("StartCount")), 4);
    QCOMPARE(counter(QStringLiteral("CleanCloseCount")), 2);
    QFile dump(path(QStringLiteral("tmp/KrvaLicensingAgent.dmp")));
    QFile record(path(QStringLiteral("record")));
    // With reports off only the start shows: the crash count and both times stay at their seeds,
    // and there is neither a dump nor a run of the sender.
    if (!reported) {
        QCOMPARE(counter(QStringLiteral("CrashCount")), 5);
        QCOMPARE(counter(QStringLiteral("UpTime")), 1000);
        QCOMPARE(counter(QStringLiteral("CalcUpTime")), 1000);
        QVERIFY(!dump.exists());
        QVERIFY(!record.exists());
        return;
    }

    QCOMPARE(counter(QStringLiteral("CrashCount")), 6);
    // The exact gain depends on the run, but even a process that faults at once must add
    // something.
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
    // On Linux the main thread's id equals the process id; a worker's does not.
    if (mainThread)
        QCOMPARE(lines.value(5), QStringLiteral("thread: ") + pid);
    else
        QVERIFY2(lines.value(5).startsWith(QStringLiteral("thread: ")) && lines.value(5) != QStringLiteral("thread: ") + pid,
                 qPrintable(lines.value(5)));
    QCOMPARE(lines.value(6), QStringLiteral("backtrace:"));
    const int maps = lines.indexOf(QStringLiteral("maps:"));
    QVERIFY(maps > 8);
    QVERIFY(text.contains(QStringLiteral("cercrash_child(")));
    // The closing line shows that the dump was written to its end and not cut short.
    QVERIFY(text.endsWith(QStringLiteral("\nend\n")));

    QVERIFY(record.open(QIODevice::ReadOnly));
    QList<QByteArray> items = record.readAll().split('\0');
    QCOMPARE(items.takeLast(), QByteArray());
    // The working directory and 24 arguments.
    QCOMPARE(items.size(), 25);
    QCOMPARE(QString::fromLocal8Bit(items.takeFirst()), canonical(QStringLiteral("program/CER/") + localeDir));
    QStringList received;
    for (const QByteArray& item : qAsConst(items))
        received.append(QString::fromUtf8(item));
    // Gives the argument after the option. An option that is not there has index -1 and so yields
    // the first argument, not an empty string.
    const auto valueOf = [&received](const char* option) { return received.value(received.indexOf(QLatin1String(option)) + 1); };
    QCOMPARE(valueOf("/DMP"), canonical(QStringLiteral("tmp")) + QStringLiteral("/KrvaLicensingAgent.dmp"));
    // Expected with backslashes, though the path is a Unix one. Only the text is compared: the
    // test makes the FRN folder but no fernsheet.xml, so just the program directory is resolved.
    QCOMPARE(valueOf("/FRNTOKEN"), QString(canonical(QStringLiteral("program")) + QStringLiteral("/CER/FRN/fernsheet.xml"))
                                       .replace(QLatin1Char('/'), QLatin1Char('\\')));
    QCOMPARE(valueOf("/COUNT"), QStringLiteral("6"));
    // The sender must be told the same time as was stored, so both have to come from one
    // computation.
    QCOMPARE(valueOf("/CALUPTIME"), QString::number(counter(QStringLiteral("CalcUpTime"))));
    QCOMPARE(valueOf("/APPLOCALEID"), lcid);
    QVERIFY(valueOf("/APPXML").contains(QStringLiteral(" uptime=\"%1\" session_start_count=\"4\" session_clean_close_count=\"2\"")
                                           .arg(counter(QStringLiteral("UpTime")))));
    QCOMPARE(valueOf("/QJ7USERID").count(QStringLiteral("&amp;")), 2);
    QCOMPARE(valueOf("/FEATURENAME"), QStringLiteral("Krva Studio"));
    QCOMPARE(valueOf("/FEATUREVER"), QStringLiteral("7.1"));
    QCOMPARE(valueOf("/APPCDATA"), QStringLiteral("Site & Team"));
    QCOMPARE(valueOf("/SERIALNUM"), QStringLiteral("SERIAL-NUMBER-UNKNOWN"));

    // Standard input and output are the sender's own pipes to the crashed process.
    const QList<QByteArray> channels = senderFile(".stdio").split('\n');
    // The two ends must be different pipes, not one descriptor used for both.
    QVERIFY2(channels.size() >= 2 && channels.at(0).startsWith("pipe:") && channels.at(1).startsWith("pipe:")
                 && channels.at(0) != channels.at(1),
             senderFile(".stdio").constData());
}

// "exit" makes the child return from main() before its event loop starts, and even that must count
// as a clean close. Reports are on, so the missing dump and record are due to the clean end.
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

// The program started again as the counters' recorder, as a crash starts it.
void TestCerCrash::recorder_data()
{
    QTest::addColumn<QStringList>("counters");
    QTest::addColumn<int>("senderArguments");
    QTest::addColumn<bool>("writable");
    // Expected exit status: 0 when the counters are stored, 1 when the settings cannot be written,
    // 2 when the command line is not accepted.
    QTest::addColumn<int>("status");

    // The last counter is negative, so a sign must be accepted, while "7x" below must be refused
    // as a whole and not read as 7.
    const QStringList counters {"4", "6", "2", "5000", "-7"};
    QTest::newRow("stores the counters") << counters << 24 << true << 0;
    QTest::newRow("settings that cannot be written") << counters << 24 << false << 1;
    QTest::newRow("an argument missing") << counters << 23 << true << 2;
    QTest::newRow("a counter that is no number") << QStringList {"4", "6", "2", "5000", "7x"} << 24 << true << 2;
}

void TestCerCrash::recorder()
{
    QFETCH(QStringList, counters);
    QFETCH(int, senderArguments);
    QFETCH(bool, writable);
    QFETCH(int, status);

    {
        // Keys outside the recorder's own group, which must survive its write. The block ends the
        // object's life, so the file is complete before its bytes are read below.
        QSettings settings(settingsFile(), QSettings::IniFormat);
        settings.setValue(QStringLiteral("4.0.0.1/CrashCount"), 9);
        settings.setValue(QStringLiteral("General key"), QStringLiteral("kept"));
    }
    QFile original(settingsFile());
    QVERIFY(original.open(QIODevice::ReadOnly));
    const QByteArray stored = original.readAll();
    original.close();

    // The agent's log on standard output, with its debug lines.
    QFile logConfig(path(QStringLiteral(".KrvaLicensingAgent-log.conf")));
    // Placed in the directory that the child gets as HOME, so that its log lines come out on
    // standard output, where they can be compared.
    QVERIFY(logConfig.open(QIODevice::WriteOnly));
    logConfig.write(R"({"filter_rules": "agent.app.debug=true", "message_pattern": "%{category}|%{type}|%{message}",)"
                    R"( "console_output": true, "file_output": false})");
    logConfig.close();

    QStringList sender;
    // Even places are switches and odd ones values with spaces and an ampersand ("/SWITCH0",
    // "value & 1"), so an argument that is split or altered on the way shows in the log line.
    for (int i = 0; i < senderArguments; ++i)
        sender.append(i % 2 ? QStringLiteral("value & %1").arg(i) : QStringLiteral("/SWITCH%1").arg(i));
    // The unwritable path leads through "record", which is a plain file. Creating a folder there
    // fails even for root, whom permission bits would not stop.
    const QString file = writable ? settingsFile() : path(QStringLiteral("record/settings.conf"));
    if (!writable) {
        QFile blocker(path(QStringLiteral("record")));
        QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder would have to be
    }

    // Not run(): the settings file is named on the command line and needs no XDG_CONFIG_HOME, but
    // HOME has to point at the log configuration.
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), m_root.path());
    environment.insert(QStringLiteral("TMPDIR"), path(QStringLiteral("tmp")));
    child.setProcessEnvironment(environment);
    child.start(path(QStringLiteral("program/cercrash_child")),
                QStringList {QStringLiteral("--record-crash"), file} + counters + sender);
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), status);

    QSettings settings(settingsFile(), QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("4.0.0.1/CrashCount")).toInt(), 9);
    QCOMPARE(settings.value(QStringLiteral("General key")).toString(), QStringLiteral("kept"));
    const QString output = QString::fromUtf8(child.readAllStandardOutput());
    if (status != 0) {
        QFile now(settingsFile());
        QVERIFY(now.open(QIODevice::ReadOnly));
        // Compared byte by byte: a refused command line must not even rewrite the file with equal
        // contents in another form.
        QCOMPARE(now.readAll(), stored);
        // Output is allowed with status 1 only; a refused command line must be silent.
        QVERIFY2(status == 1 || output.isEmpty(), qPrintable(output));
        return;
    }
    for (int i = 0; i < 5; ++i)
        QCOMPARE(settings.value(kGroup + QLatin1String(kCounters[i])).toString(), counters.at(i));
    QString list;
    // QDebug formats the expected list just as a debug line does, and the space it may leave at
    // the end is trimmed. The whole output is compared, so a second log line would fail the test.
    QDebug(&list) << sender;
    QCOMPARE(output, QStringLiteral("agent.app|debug|") + list.trimmed() + QLatin1Char('\n'));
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

    // Only the row with a foreign owner needs root; the directory row runs for any user.
    if (owner >= 0 && ::geteuid() != 0)
        QSKIP("needs root to own a file as another user");

    const QString usual = path(QStringLiteral("tmp/KrvaLicensingAgent.dmp"));
    const QByteArray content = "another user's crash\n";
    if (directory) {
        QVERIFY(QDir().mkdir(usual));
    } else {
        // The inner scope closes the file, so its content is on disk before the child starts.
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
    // For a child with pid 4711 the name must begin with "KrvaLicensingAgent-4711-".
    QVERIFY2(QFileInfo(dumpPath).fileName().startsWith(QStringLiteral("KrvaLicensingAgent-%1-").arg(m_childPid)),
             qPrintable(dumpPath));
    QFile dump(dumpPath);
    QVERIFY(dump.open(QIODevice::ReadOnly));
    // Qt also reports the current user's rights as ReadUser and WriteUser, so these are masked
    // out. What remains must be reading and writing for the owner alone, as the temporary
    // directory may be shared.
    QCOMPARE(dump.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray text = dump.readAll();
    QVERIFY(text.startsWith("KrvaLicensingAgent crash dump 1\nsignal: 11 SIGSEGV\n"));
    QVERIFY(text.contains("\nprocess: " + QByteArray::number(m_childPid) + "\n"));

    // What held the name must still be there, of the same kind and, for a file, with the same
    // content.
    const QFileInfo left(usual);
    QCOMPARE(left.isDir(), directory);
    if (!directory) {
        QFile other(usual);
        QVERIFY(other.open(QIODevice::ReadOnly));
        QCOMPARE(other.readAll(), content);
    }
    // The other file and the dump; the log, which the counters' recorder keeps as the agent does,
    // is the temporary folder's here.
    QStringList entries = QDir(path(QStringLiteral("tmp"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    entries.removeOne(QStringLiteral("KrvaLicensingAgent.log"));
    // A third entry would be a leftover of the crash path. Hidden names are not listed and so not
    // counted.
    QCOMPARE(entries.size(), 2);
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
        // One more than 9223372036854775807 does not fit in 64 bits, so a plain increment would
        // overflow. Each counter starts at the limit to cover the start, the end and both times in
        // one run.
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
        // An empty list means that no record was written, so the sender did not run.
        QCOMPARE(senderArguments(), QStringList());
        return;
    }
    const QStringList arguments = senderArguments();
    const auto valueOf = [&arguments](const char* option) { return arguments.value(arguments.indexOf(QLatin1String(option)) + 1); };
    const QString max = QString::number(kMax);
    QCOMPARE(valueOf("/COUNT"), max);
    QCOMPARE(valueOf("/CALUPTIME"), max);
    // One arg() call replaces every "%1", so all three attributes are expected to hold the limit.
    QVERIFY2(valueOf("/APPXML").contains(QStringLiteral(" uptime=\"%1\" session_start_count=\"%1\" session_clean_close_count=\"%1\"").arg(max)),
             qPrintable(valueOf("/APPXML")));
}

// Sets up a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestCerCrash)
#include "tst_cercrash.moc"
