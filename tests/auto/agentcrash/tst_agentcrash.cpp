#include "AgentHarness.h"
#include "SignalStatus.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <cerrno>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const QString NoGui = QStringLiteral("--no-gui");
const QString NullAddress = QStringLiteral("0x0000000000000000");
const QString Unknown = QStringLiteral("unknown");
const QString ProgramFrame = QStringLiteral("/KrvaLicensingAgent(");
constexpr qint64 UnitsPerMs = 10000;
constexpr qint64 UnitsPerSecond = 10000000;
constexpr int SenderTimeoutMs = 30000;
const QList<int> FatalSignals {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

QString vamoCrash(int id)
{
    return QStringLiteral(R"({"messageId":%1,"vamo":{"signIn":{"sdkId":"double:crash"}}})").arg(id);
}

QString vamoDoubleFree(int id)
{
    return QStringLiteral(R"({"messageId":%1,"vamo":{"signIn":{"sdkId":"double:doublefree"}}})").arg(id);
}

QString wirraCrash(int id)
{
    return QStringLiteral(R"({"messageId":%1,"io":{"httpRequest":{"url":"double:crash"}}})").arg(id);
}

QString signalName(int signal)
{
    return signal == SIGSEGV ? QStringLiteral("SIGSEGV") : signal == SIGABRT ? QStringLiteral("SIGABRT") : QString();
}

QString canonical(const QString& path)
{
    return QDir(path).canonicalPath();
}

// The lines of the dump from `first` up to, not including, `last`.
QString section(const QStringList& lines, const QString& first, const QString& last)
{
    const int from = lines.indexOf(first);
    const int to = lines.indexOf(last, from + 1);
    return from < 0 || to < 0 ? QString() : lines.mid(from + 1, to - from - 1).join(QLatin1Char('\n'));
}

QList<int> fatalSignalsIn(quint64 mask)
{
    QList<int> found;
    for (int signal : FatalSignals) {
        if (mask & (quint64(1) << (signal - 1)))
            found.append(signal);
    }
    return found;
}

// Which of the fatal signals the process catches, as the kernel reports it.
QList<int> caughtFatalSignals(qint64 pid)
{
    if (!QFile::exists(QStringLiteral("/proc/%1/status").arg(pid)))
        return {-1};
    return fatalSignalsIn(signalMask(QStringLiteral("/proc/%1/status").arg(pid), "SigCgt:"));
}

QString senderValue(const QStringList& record, const char* name)
{
    return record.value(record.indexOf(QLatin1String(name)) + 1);
}

// The agent (GUI, reports on) with the sign-in plug-in's double and a sender that, once started,
// waits until the test lets it go; registered with the service.
bool startWithHeldSender(AgentHarness& agent)
{
    return agent.isValid() && agent.usePrivateProgramDir({AgentHarness::doublePath(QStringLiteral("vamo"))})
           && agent.addCrashSender() && agent.holdCrashSender() && agent.start() && agent.waitForTexts(1);
}

// The thread that made the report, as its dump names it.
qint64 reportingThread(const QString& dumpPath)
{
    QFile dump(dumpPath);
    if (!dump.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : dump.readAll().split('\n')) {
        if (line.startsWith("thread: "))
            return line.mid(8).toLongLong();
    }
    return 0;
}

} // namespace

// Each row runs the agent from a program directory of its own, with the sender's double in
// "CER" next to it and folders for en-US and de-DE. Init and Update requests set the report's
// locale and product details first; then a plug-in faults or a signal comes from outside.
class tst_AgentCrash : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void crash_data();
    void crash();
    void disabledByRequest();
    void senderUnavailable_data();
    void senderUnavailable();
    void secondSignalDuringReport_data();
    void secondSignalDuringReport();
    void senderRunningPastItsTimeIsKilled();
};

void tst_AgentCrash::initTestCase()
{
    // Every row ends by a fatal signal; no core files, whatever the machine's default.
    const rlimit noCore {0, 0};
    QCOMPARE(::setrlimit(RLIMIT_CORE, &noCore), 0);
}

void tst_AgentCrash::crash_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("environment"); // NAME=value
    QTest::addColumn<QString>("crashRequest");    // empty: the signal is sent from outside
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("handler");            // the fatal signals are caught
    QTest::addColumn<bool>("reported");
    QTest::addColumn<QString>("locale");          // of the Init request
    QTest::addColumn<QString>("localeDir");       // the sender's working directory under "CER"
    QTest::addColumn<QString>("lcid");

    const QStringList gui;
    const QStringList none;
    const QString sent;

    QTest::newRow("fault in a plug-in") << gui << none << vamoCrash(3) << SIGSEGV
                                        << true << true << "de-DE" << "de-DE" << "1031";
    QTest::newRow("double free in a plug-in") << gui << none << vamoDoubleFree(3) << SIGABRT
                                              << true << true << "de-DE" << "de-DE" << "1031";
    QTest::newRow("SIGSEGV sent") << gui << none << sent << SIGSEGV
                                  << true << true << "de-DE" << "de-DE" << "1031";
    QTest::newRow("SIGABRT sent, locale without its folder") << gui << none << sent << SIGABRT
                                                             << true << true << "fr_FR" << "en-US" << "1036";
    QTest::newRow("CER_LIC_DISABLE empty") << gui << QStringList{"CER_LIC_DISABLE="} << vamoCrash(3) << SIGSEGV
                                           << true << true << "de-DE" << "de-DE" << "1031";
    QTest::newRow("KESTROVA_CER_DISABLE set") << gui << QStringList{"KESTROVA_CER_DISABLE=1"} << vamoCrash(3) << SIGSEGV
                                              << true << false << "de-DE" << "" << "";
    QTest::newRow("KESTROVA_CER_DISABLE set, SIGABRT sent") << gui << QStringList{"KESTROVA_CER_DISABLE=yes"} << sent
                                                            << SIGABRT << true << false << "de-DE" << "" << "";
    QTest::newRow("CER_LIC_DISABLE set") << gui << QStringList{"CER_LIC_DISABLE=1"} << vamoCrash(3) << SIGSEGV
                                         << false << false << "de-DE" << "" << "";
    QTest::newRow("no GUI, fault in a plug-in") << QStringList{NoGui} << none << wirraCrash(3) << SIGSEGV
                                                << true << false << "de-DE" << "" << "";
    QTest::newRow("no GUI, SIGSEGV sent") << QStringList{NoGui} << none << sent << SIGSEGV
                                          << true << false << "de-DE" << "" << "";
}

void tst_AgentCrash::crash()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(QString, crashRequest);
    QFETCH(int, signal);
    QFETCH(bool, handler);
    QFETCH(bool, reported);
    QFETCH(QString, locale);
    QFETCH(QString, localeDir);
    QFETCH(QString, lcid);

#ifdef KRVA_SANITIZED
    if (signal == SIGABRT && !crashRequest.isEmpty())
        QSKIP("the sanitizer's allocator catches the double free before the agent's own handler");
#endif

    AgentHarness agent;
    QVERIFY(agent.isValid());
    QVERIFY(agent.usePrivateProgramDir({AgentHarness::doublePath(QStringLiteral("vamo")),
                                        AgentHarness::doublePath(QStringLiteral("wirra"))}));
    QVERIFY(agent.addCrashSender({QStringLiteral("en-US"), QStringLiteral("de-DE")}));
    for (const QString& variable : qAsConst(environment))
        agent.environment().insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));

    QElapsedTimer clock;
    clock.start();
    QVERIFY(agent.start(arguments));
    const qint64 startedAt = clock.elapsed();
    const qint64 pid = agent.process().processId();
    QVERIFY(agent.waitForTexts(1));

    QCOMPARE(agent.request(QStringLiteral(R"({"messageId":1,"init":{"sdkId":"4242","locale":"%1"}})").arg(locale), 1),
             QStringLiteral(R"({"messageId":1,"init":{}})"));
    // An earlier Update, which the next one replaces: the report names the last details.
    QCOMPARE(agent.request(QStringLiteral(R"({"messageId":5,"update":{"prodName":"Old Product","prodVer":"0.9",)"
                                          R"("licName":"Old","licSerialNr":"SN-OLD"}})"), 5),
             QStringLiteral(R"({"messageId":5,"update":{}})"));
    QCOMPARE(agent.request(QStringLiteral(R"({"messageId":2,"update":{"prodName":"Krva Stüdio","prodVer":"7.1",)"
                                          R"("licName":"Site & Team","licSerialNr":"SN-0042"}})"), 2),
             QStringLiteral(R"({"messageId":2,"update":{}})"));

    QCOMPARE(caughtFatalSignals(pid), handler ? (QList<int>{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) : QList<int>());

    const qint64 crashAt = clock.elapsed();
    if (crashRequest.isEmpty())
        QCOMPARE(::kill(static_cast<pid_t>(pid), signal), 0);
    else
        QVERIFY(agent.service().sendText(crashRequest));
    QVERIFY(agent.waitForFinished(20000));
    const qint64 endedAt = clock.elapsed();

    QCOMPARE(agent.process().exitStatus(), QProcess::CrashExit);
    QCOMPARE(agent.process().exitCode(), signal);
    QCOMPARE(agent.counter(QStringLiteral("StartCount")).toLongLong(), 1);
    QCOMPARE(agent.counter(QStringLiteral("CleanCloseCount")).toLongLong(), 0);

    const QStringList record = agent.crashSenderRecord();
    if (!reported) {
        QVERIFY(!QFile::exists(agent.dumpPath()));
        QCOMPARE(record, QStringList());
        QCOMPARE(agent.counter(QStringLiteral("CrashCount")).toLongLong(), 0);
        QCOMPARE(agent.counter(QStringLiteral("UpTime")).toLongLong(), 0);
        QCOMPARE(agent.counter(QStringLiteral("CalcUpTime")).toLongLong(), 0);
        QVERIFY(!agent.output().contains(QStringLiteral("\"/APPXML\"")));
        return;
    }

    // Counters: this crash and this run's times.
    const qint64 upTime = agent.counter(QStringLiteral("UpTime")).toLongLong();
    const qint64 calcUpTime = agent.counter(QStringLiteral("CalcUpTime")).toLongLong();
    QCOMPARE(agent.counter(QStringLiteral("CrashCount")).toLongLong(), 1);
    QVERIFY(upTime > 0);
    // The run lasted at least from start-up to the crash and at most the whole test step; the
    // process's creation time is known to a clock tick (10 ms) only.
    QVERIFY2(calcUpTime >= (crashAt - startedAt - 20) * UnitsPerMs && calcUpTime <= (endedAt + 20) * UnitsPerMs,
             qPrintable(QStringLiteral("%1 not within %2..%3 ms").arg(calcUpTime / UnitsPerMs).arg(crashAt - startedAt).arg(endedAt)));

    // The dump: signal, thread, backtrace of the faulting thread, the process's mappings.
    QFile dump(agent.dumpPath());
    QVERIFY(dump.open(QIODevice::ReadOnly));
    const QString text = QString::fromLocal8Bit(dump.readAll());
    const QStringList lines = text.split(QLatin1Char('\n'));
    const bool fault = !crashRequest.isEmpty();
    // glibc's abort(), after the double free, raises the signal on the faulting thread.
    const bool aborted = fault && signal == SIGABRT;
    QCOMPARE(lines.value(0), QStringLiteral("KrvaLicensingAgent crash dump 1"));
    QCOMPARE(lines.value(1), QStringLiteral("signal: %1 %2").arg(signal).arg(signalName(signal)));
    // A null-pointer write gives SEGV_MAPERR at address 0; kill() gives SI_USER, abort() SI_TKILL,
    // and neither an address.
    QCOMPARE(lines.value(2), QStringLiteral("code: %1").arg(aborted ? int(SI_TKILL) : fault ? int(SEGV_MAPERR) : int(SI_USER)));
    QCOMPARE(lines.value(3), QStringLiteral("address: ") + (fault && !aborted ? NullAddress : Unknown));
    QCOMPARE(lines.value(4), QStringLiteral("process: %1").arg(pid));
    if (fault) {
        // Requests reach plug-ins on the main thread.
        QCOMPARE(lines.value(5), QStringLiteral("thread: %1").arg(pid));
    } else {
        // The kernel hands a signal from outside to any thread that does not block it.
        QVERIFY2(QRegularExpression(QStringLiteral("^thread: [1-9][0-9]*$")).match(lines.value(5)).hasMatch(),
                 qPrintable(lines.value(5)));
    }
    QCOMPARE(lines.value(6), QStringLiteral("backtrace:"));
    const QString backtrace = section(lines, QStringLiteral("backtrace:"), QStringLiteral("maps:"));
    QVERIFY2(backtrace.contains(ProgramFrame), qPrintable(backtrace));
    const QString maps = section(lines, QStringLiteral("maps:"), QStringLiteral("end"));
    QVERIFY(maps.contains(canonical(agent.programDir()) + QStringLiteral("/KrvaLicensingAgent\n")));
    if (fault) {
        QVERIFY2(backtrace.contains(QStringLiteral("/plugins/vamo.so(")), qPrintable(backtrace));
        QVERIFY(maps.contains(QStringLiteral("/plugins/vamo.so\n")));
    }
    QVERIFY(text.endsWith(QStringLiteral("\nmaps:\n") + maps + QStringLiteral("\nend\n")));

    // The sender: started in the locale's folder with the twelve switches and their values, and
    // with no fatal signal held back, whatever the crash path holds back for itself.
    QCOMPARE(fatalSignalsIn(quint64(agent.crashSenderBlockedSignals())), QList<int>());
    QCOMPARE(record.size(), 25);
    QCOMPARE(record.first(), canonical(agent.programDir() + QStringLiteral("/CER/") + localeDir));
    const QStringList received = record.mid(1);
    QStringList switches;
    for (int i = 0; i < received.size(); i += 2)
        switches.append(received.at(i));
    QCOMPARE(switches, (QStringList{"/APPXML", "/DMP", "/FRNTOKEN", "/CALUPTIME", "/COUNT", "/APPLOCALEID", "/QJ7USERID",
                                    "/FEATURENAME", "/FEATUREVER", "/APPCDATA", "/SERIALNUM", "/CERSETTINGSPATH"}));
    const auto valueOf = [&received](const char* name) { return received.value(received.indexOf(QLatin1String(name)) + 1); };

    QCOMPARE(valueOf("/APPXML"),
             QStringLiteral(R"("<ProductInformation name="Kestrova Licensing Manager" build_version="5.3.2.13" )"
                            R"(registry_version="VRNV2" registry_localeID="%1" uptime="%2" session_start_count="1" )"
                            R"(session_clean_close_count="0" current_session_length="%3"  />")")
                 .arg(lcid).arg(upTime).arg(calcUpTime / UnitsPerSecond));
    QCOMPARE(valueOf("/DMP"), agent.dumpPath());
    QCOMPARE(valueOf("/FRNTOKEN"), QString(canonical(agent.programDir()) + QStringLiteral("/CER/FRN/fernsheet.xml"))
                                       .replace(QLatin1Char('/'), QLatin1Char('\\')));
    QCOMPARE(valueOf("/CALUPTIME"), QString::number(calcUpTime));
    QCOMPARE(valueOf("/COUNT"), QStringLiteral("1"));
    QCOMPARE(valueOf("/APPLOCALEID"), lcid);
    const QString userId = valueOf("/QJ7USERID");
    QCOMPARE(userId.count(QStringLiteral("&amp;")), 2);
    QVERIFY2(QRegularExpression(QStringLiteral("^([0-9A-F]{64}|UNKNOWN)(&amp;([0-9A-F]{64}|UNKNOWN)){2}$")).match(userId).hasMatch(),
             qPrintable(userId));
    QCOMPARE(valueOf("/FEATURENAME"), QStringLiteral("Krva Stüdio"));
    QCOMPARE(valueOf("/FEATUREVER"), QStringLiteral("7.1"));
    QCOMPARE(valueOf("/APPCDATA"), QStringLiteral("Site & Team"));
    QCOMPARE(valueOf("/SERIALNUM"), QStringLiteral("SN-0042"));
    QCOMPARE(valueOf("/CERSETTINGSPATH"),
             QStringLiteral("SOFTWARE\\Kestrova\\Kestrova Licensing Manager\\5.3.2.13\\Dovrenkey\\CustomerErrorReport"));

    // The crash path's only log line: the list, at debug level.
    QVERIFY(agent.output().contains(QStringLiteral("agent.app|debug|(\"/APPXML\", ")));
}

void tst_AgentCrash::disabledByRequest()
{
    // The switch is read when the crash comes, so a variable set by the service counts.
    AgentHarness agent;
    QVERIFY(agent.usePrivateProgramDir({AgentHarness::doublePath(QStringLiteral("vamo"))}));
    QVERIFY(agent.addCrashSender());
    QVERIFY(agent.start());
    QVERIFY(agent.waitForTexts(1));
    QCOMPARE(agent.request(QStringLiteral(R"({"messageId":1,"extendEnvVars":{"variables":{"KESTROVA_CER_DISABLE":"1"}}})"), 1),
             QStringLiteral(R"({"messageId":1,"extendEnvVars":{}})"));
    QVERIFY(agent.service().sendText(vamoCrash(2)));

    QVERIFY(agent.waitForFinished(10000));
    QCOMPARE(agent.process().exitStatus(), QProcess::CrashExit);
    QCOMPARE(agent.process().exitCode(), SIGSEGV);
    QVERIFY(!QFile::exists(agent.dumpPath()));
    QCOMPARE(agent.counter(QStringLiteral("CrashCount")).toLongLong(), 0);
    QCOMPARE(agent.crashSenderRecord(), QStringList());
}

void tst_AgentCrash::senderUnavailable_data()
{
    QTest::addColumn<bool>("cerFolder");
    QTest::newRow("no CER folder") << false;
    QTest::newRow("sender not executable") << true;
}

void tst_AgentCrash::senderUnavailable()
{
    QFETCH(bool, cerFolder);

    AgentHarness agent;
    QVERIFY(agent.usePrivateProgramDir({AgentHarness::doublePath(QStringLiteral("vamo"))}));
    if (cerFolder) {
        QVERIFY(agent.addCrashSender());
        QVERIFY(QFile::setPermissions(agent.programDir() + QStringLiteral("/CER/crashpost.exe"),
                                      QFile::ReadOwner | QFile::WriteOwner));
    }
    QVERIFY(agent.start());
    QVERIFY(agent.waitForTexts(1));
    QVERIFY(agent.service().sendText(vamoCrash(1)));

    // The report is made all the same, and the agent does not wait for a sender that never ran.
    QVERIFY(agent.waitForFinished(10000));
    QCOMPARE(agent.process().exitStatus(), QProcess::CrashExit);
    QCOMPARE(agent.process().exitCode(), SIGSEGV);
    QVERIFY(QFile::exists(agent.dumpPath()));
    QCOMPARE(agent.counter(QStringLiteral("CrashCount")).toLongLong(), 1);
    QCOMPARE(agent.crashSenderRecord(), QStringList());
}

void tst_AgentCrash::secondSignalDuringReport_data()
{
    QTest::addColumn<QString>("crashRequest"); // empty: the first signal is sent from outside
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");
    QTest::addColumn<bool>("toReportingThread"); // or to the process

    QTest::newRow("SIGSEGV sent twice") << QString() << SIGSEGV << SIGSEGV << false;
    QTest::newRow("SIGSEGV sent, then to the reporting thread") << QString() << SIGSEGV << SIGSEGV << true;
    QTest::newRow("fault in a plug-in, then SIGABRT sent") << vamoCrash(1) << SIGSEGV << SIGABRT << false;
    QTest::newRow("fault in a plug-in, then SIGABRT to the reporting thread") << vamoCrash(1) << SIGSEGV << SIGABRT << true;
}

// A fatal signal that comes while the report is being made does not cut it short: the sender is
// waited for as after one signal, and the process ends by the first signal once it is done.
void tst_AgentCrash::secondSignalDuringReport()
{
    QFETCH(QString, crashRequest);
    QFETCH(int, first);
    QFETCH(int, second);
    QFETCH(bool, toReportingThread);

    AgentHarness agent;
    QVERIFY(startWithHeldSender(agent));
    const qint64 pid = agent.process().processId();

    if (crashRequest.isEmpty())
        QCOMPARE(::kill(pid_t(pid), first), 0);
    else
        QVERIFY(agent.service().sendText(crashRequest));
    QVERIFY(agent.waitForCrashSender());
    const qint64 thread = reportingThread(senderValue(agent.crashSenderRecord(), "/DMP"));
    QVERIFY(thread > 0);

    if (toReportingThread)
        QCOMPARE(::syscall(SYS_tgkill, pid_t(pid), pid_t(thread), second), 0L);
    else
        QCOMPARE(::kill(pid_t(pid), second), 0);
    // Held back on the reporting thread, or taken by another thread: either way it has had its
    // effect when the sender is let go.
    QTRY_VERIFY_WITH_TIMEOUT(agent.process().state() == QProcess::NotRunning
                                 || isPending(pid, toReportingThread ? thread : 0, second) == toReportingThread,
                             10000);
    QVERIFY2(agent.process().state() != QProcess::NotRunning, "ended by the second signal");

    QVERIFY(agent.releaseCrashSender());
    QVERIFY(agent.waitForFinished(10000));
    QCOMPARE(agent.process().exitStatus(), QProcess::CrashExit);
    QCOMPARE(agent.process().exitCode(), first);
    // The sender finished while the agent still waited for it.
    QCOMPARE(agent.crashSenderParentWhenReleased(), pid);
    QCOMPARE(agent.counter(QStringLiteral("CrashCount")).toLongLong(), 1);
    QCOMPARE(agent.crashSenderRecord().size(), 25);
}

void tst_AgentCrash::senderRunningPastItsTimeIsKilled()
{
    AgentHarness agent;
    QVERIFY(startWithHeldSender(agent));
    QVERIFY(agent.service().sendText(vamoCrash(1)));

    QVERIFY(agent.waitForCrashSender());
    QElapsedTimer held;
    held.start();
    const qint64 sender = agent.crashSenderPid();
    QVERIFY(sender > 0);

    QVERIFY(agent.waitForFinished(SenderTimeoutMs + 15000));
    // Started just before the sender recorded itself, the agent's wait ends a little less than
    // its time after that.
    QVERIFY2(held.elapsed() >= SenderTimeoutMs - 1000 && held.elapsed() < SenderTimeoutMs + 10000,
             qPrintable(QString::number(held.elapsed())));
    QCOMPARE(agent.process().exitStatus(), QProcess::CrashExit);
    QCOMPARE(agent.process().exitCode(), SIGSEGV);
    QCOMPARE(agent.counter(QStringLiteral("CrashCount")).toLongLong(), 1);
    // Killed, and reaped by the agent: gone, and it never got to finish.
    QCOMPARE(::kill(pid_t(sender), 0), -1);
    QCOMPARE(errno, ESRCH);
    QCOMPARE(agent.crashSenderParentWhenReleased(), -1);
}

QTEST_GUILESS_MAIN(tst_AgentCrash)
#include "tst_agentcrash.moc"
