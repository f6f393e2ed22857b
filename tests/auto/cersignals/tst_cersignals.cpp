#include "SignalStatus.h"

#include <QProcess>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

// The fatal-signal handlers of the crash path in a child whose main thread faults (SIGILL) and
// whose report the test steers, with signals sent from here while it runs.
class TestCerSignals : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void signalDuringReport_data();
    void signalDuringReport();
    void faultDuringReport_data();
    void faultDuringReport();

private:
    // Starts the child and waits until its report has begun; returns the reporting thread.
    qint64 startReport(QProcess& child, const QString& during);
    QByteArray m_output;
};

void TestCerSignals::initTestCase()
{
    // The child ends by fatal signals on purpose; no core files.
    const rlimit noCore {0, 0};
    QCOMPARE(::setrlimit(RLIMIT_CORE, &noCore), 0);
}

qint64 TestCerSignals::startReport(QProcess& child, const QString& during)
{
    m_output.clear();
    child.start(QStringLiteral(SIGNALS_CHILD), {during});
    if (!child.waitForStarted())
        return 0;
    while (!m_output.contains('\n') && child.waitForReadyRead(10000))
        m_output += child.readAllStandardOutput();
    const QByteArray first = m_output.left(m_output.indexOf('\n'));
    return first.startsWith("reporting ") ? first.mid(10).toLongLong() : 0;
}

void TestCerSignals::signalDuringReport_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("toReportingThread"); // or to the process

    QTest::newRow("SIGSEGV to the reporting thread") << SIGSEGV << true;
    QTest::newRow("SIGABRT to the reporting thread") << SIGABRT << true;
    QTest::newRow("SIGSEGV to the process") << SIGSEGV << false;
    QTest::newRow("SIGBUS to the process") << SIGBUS << false;
}

// A fatal signal sent while the report runs neither cuts it short nor replaces the crash's own
// signal.
void TestCerSignals::signalDuringReport()
{
    QFETCH(int, signal);
    QFETCH(bool, toReportingThread);

    QProcess child;
    const qint64 thread = startReport(child, QStringLiteral("wait"));
    QVERIFY2(thread > 0, m_output.constData());
    const qint64 pid = child.processId();

    if (toReportingThread)
        QCOMPARE(::syscall(SYS_tgkill, pid_t(pid), pid_t(thread), signal), 0L);
    else
        QCOMPARE(::kill(pid_t(pid), signal), 0);
    // Held back on the reporting thread, or taken by the idle one.
    QTRY_VERIFY_WITH_TIMEOUT(child.state() == QProcess::NotRunning
                                 || isPending(pid, toReportingThread ? thread : 0, signal) == toReportingThread,
                             10000);
    QVERIFY2(child.state() != QProcess::NotRunning, "ended by the signal sent during the report");

    QCOMPARE(child.write("go\n"), 3LL);
    QVERIFY(child.waitForFinished(10000));
    m_output += child.readAllStandardOutput();
    QVERIFY2(m_output.endsWith("report done\n"), m_output.constData());
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(child.exitCode(), SIGILL);
}

void TestCerSignals::faultDuringReport_data()
{
    QTest::addColumn<QString>("during");
    QTest::addColumn<int>("signal");

    QTest::newRow("fault") << "segv" << SIGSEGV;
    QTest::newRow("abort") << "abort" << SIGABRT;
}

// The report's own fault cannot be held back: it ends the process at once, by its own signal,
// well before the crash path's time limit would.
void TestCerSignals::faultDuringReport()
{
    QFETCH(QString, during);
    QFETCH(int, signal);

    QProcess child;
    QVERIFY(startReport(child, during) > 0);
    QVERIFY(child.waitForFinished(10000));
    m_output += child.readAllStandardOutput();
    QVERIFY(!m_output.contains("report done"));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(child.exitCode(), signal);
}

QTEST_GUILESS_MAIN(TestCerSignals)
#include "tst_cersignals.moc"
