#include "ChildProcess.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The parent blocks these around the start, and the child must nevertheless run with all of them
// unblocked.
const QList<int> FatalSignals {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// A file that cannot be opened reads as empty, so a missing record fails the comparison that uses
// it.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What a /proc link names, as it stands: "pipe:[<inode>]" is no path.
QByteArray linkText(const QByteArray& link)
{
    char target[4096];
    // readlink() adds no terminator, so the text is cut by the returned length; an error, -1,
    // gives an empty result.
    const ssize_t length = ::readlink(link.constData(), target, sizeof target);
    return length > 0 ? QByteArray(target, int(length)) : QByteArray();
}

int openDescriptors()
{
    // Listing the directory opens a descriptor itself, so the number only means something against
    // another call. QDir::System is needed because links to pipes and sockets lead to no ordinary
    // file and would be left out.
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
}

// Holds signals back on this thread for a while, as the crash path does.
class BlockedSignals
{
public:
    explicit BlockedSignals(const QList<int>& held)
    {
        sigset_t set;
        sigemptyset(&set);
        for (int signal : held)
            sigaddset(&set, signal);
        ::pthread_sigmask(SIG_BLOCK, &set, &m_previous);
    }
    // Puts the saved mask back instead of unblocking the set, so a signal that was already blocked
    // before stays blocked.
    ~BlockedSignals() { ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    BlockedSignals(const BlockedSignals&) = delete;
    BlockedSignals& operator=(const BlockedSignals&) = delete;

private:
    sigset_t m_previous;
};

} // namespace

// Programs started the crash path's way, with the double of the sender as the program: it
// records its working directory, arguments, blocked signals and standard channels.
class TestChildProcess : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void startsAsTheSenderMust_data();
    void startsAsTheSenderMust();
    void programThatCannotStart_data();
    void programThatCannotStart();
    void waitEndsAtItsTime();

private:
    QString record(const char* suffix = "") const { return m_dir.filePath(QStringLiteral("record") + QLatin1String(suffix)); }
    QTemporaryDir m_dir;
};

void TestChildProcess::init()
{
    QVERIFY(m_dir.isValid());
    // The directory lives as long as the test object, so files from an earlier row would otherwise
    // pass for output of this one.
    for (const char* suffix : {"", ".blocked", ".stdio", ".pid", ".finished", ".ran"})
        QFile::remove(record(suffix));
    qputenv("CRASHPOST_RECORD", QFile::encodeName(record()));
    qunsetenv("CRASHPOST_GATE");
}

void TestChildProcess::startsAsTheSenderMust_data()
{
    QTest::addColumn<bool>("piped");
    QTest::addColumn<QString>("workingDirectory"); // relative to the test's directory; "-": none given
    QTest::addColumn<bool>("ownChannelsClosed");   // this process's standard input and output

    QTest::newRow("piped, in a directory of its own") << true << "locale" << false;
    // A working directory that cannot be entered does not prevent the start; the child then runs
    // in this process's own directory.
    QTest::newRow("piped, a directory that does not exist") << true << "missing" << false;
    QTest::newRow("piped, from a process without standard channels") << true << "locale" << true;
    QTest::newRow("channels shared, no directory") << false << "-" << false;
}

void TestChildProcess::startsAsTheSenderMust()
{
    QFETCH(bool, piped);
    QFETCH(QString, workingDirectory);
    QFETCH(bool, ownChannelsClosed);

    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("locale")));
    // A null array means that no directory is given and becomes a null pointer in the call below.
    const QByteArray directory = workingDirectory == QLatin1String("-") ? QByteArray()
                                                                        : QFile::encodeName(m_dir.filePath(workingDirectory));
    const QByteArray program = FAKE_CRASHPOST;
    // The empty argument, the blanks, the '&' and the UTF-8 bytes must arrive unchanged, which
    // they would not if a shell split the line. The null pointer ends the list.
    const char* arguments[] = {program.constData(), "/APPXML", "", "/SERIALNUM", "S N & \xC3\xA9", nullptr};

    Platform::ChildProcess child;
    const int descriptorsBefore = openDescriptors();
    bool started = false;
    QByteArray pipesHeld;
    {
        // The fatal signals held back as on the crash path, and another signal that the child
        // keeps blocked, as a program started with fork and exec would.
        const BlockedSignals blocked(FatalSignals + QList<int> {SIGUSR2});
        // Without standard channels the pipes' ends come out as 0 and 1; nothing is written
        // meanwhile.
        const int savedInput = ownChannelsClosed ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
        // The copies get numbers from 3 up, so they cannot land on a standard channel, and
        // close-on-exec keeps them out of the child.
        const int savedOutput = ownChannelsClosed ? ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
        if (ownChannelsClosed) {
            ::close(STDIN_FILENO);
            ::close(STDOUT_FILENO);
        }
        started = Platform::startChildProcess(program.constData(), const_cast<char* const*>(arguments),
                                              directory.isNull() ? nullptr : directory.constData(), piped, &child);
        // The links have to be read while the pipes are open. Both ends of a pipe have the same
        // link text, so this end identifies the one the child holds; input comes first, as in the
        // child's record.
        if (started && piped)
            pipesHeld = linkText("/proc/self/fd/" + QByteArray::number(child.input)) + '\n'
                        + linkText("/proc/self/fd/" + QByteArray::number(child.output)) + '\n';
        // The channels come back before the first check, because a failing check prints its
        // message and leaves the function.
        if (ownChannelsClosed) {
            ::dup2(savedInput, STDIN_FILENO);
            ::dup2(savedOutput, STDOUT_FILENO);
            ::close(savedInput);
            ::close(savedOutput);
        }
    }
    QVERIFY(started);
    QVERIFY(child.pid > 0);
    QCOMPARE(child.input >= 0, piped);
    QCOMPARE(child.output >= 0, piped);
    // The time is in milliseconds and is only a limit; the wait ends as soon as the child does.
    QVERIFY(Platform::waitForChildProcess(child, 10000));
    Platform::releaseChildProcess(&child);
    QCOMPARE(child.pid, -1);
    // Releasing has closed this process's ends of the pipes, so the count is back where it
    // started.
    QCOMPARE(openDescriptors(), descriptorsBefore);
    // Reaped: no child is left to wait for.
    QCOMPARE(::waitpid(-1, nullptr, WNOHANG), -1);
    QCOMPARE(errno, ECHILD);

    // The fields end in NUL, which cannot occur inside an argument, so the empty argument survives
    // the split as an empty field.
    const QList<QByteArray> items = readAll(record()).split('\0');
    // The system keeps a working directory without symbolic links in its path, hence the canonical
    // form of the temporary path.
    const QString expectedDirectory = workingDirectory == QLatin1String("locale") ? QDir(m_dir.filePath(QStringLiteral("locale"))).canonicalPath()
                                                                                   : QDir::currentPath();
    QCOMPARE(QFile::decodeName(items.value(0)), expectedDirectory);
    QCOMPARE(items.mid(1, 4), (QList<QByteArray> {"/APPXML", "", "/SERIALNUM", "S N & \xC3\xA9"}));

    // The mask is hexadecimal and signal n is bit n - 1: SIGSEGV, 11 on Linux, is 0x400. A blocked
    // signal stays blocked across exec, so the start has to clear the fatal ones for the child.
    const quint64 blocked = readAll(record(".blocked")).trimmed().toULongLong(nullptr, 16);
    for (int signal : FatalSignals)
        QVERIFY2(!(blocked & (quint64(1) << (signal - 1))), qPrintable(QString::number(signal)));
    QVERIFY(blocked & (quint64(1) << (SIGUSR2 - 1)));

    const QList<QByteArray> channels = readAll(record(".stdio")).split('\n');
    if (piped) {
        // Its input and output are the pipes whose other ends this process held.
        QCOMPARE(readAll(record(".stdio")), pipesHeld);
        QVERIFY2(channels.value(0).startsWith("pipe:") && channels.value(0) != channels.value(1), pipesHeld);
    } else {
        for (int fd : {0, 1})
            QCOMPARE(channels.value(fd), linkText("/proc/self/fd/" + QByteArray::number(fd)));
    }
}

void TestChildProcess::programThatCannotStart_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("piped");

    QTest::newRow("missing") << "missing" << true;
    // QFile creates the file without execute permission, so it exists but cannot be run.
    QTest::newRow("not executable") << "plain" << true;
    QTest::newRow("a directory") << "folder" << false;
}

void TestChildProcess::programThatCannotStart()
{
    QFETCH(QString, program);
    QFETCH(bool, piped);

    QFile plain(m_dir.filePath(QStringLiteral("plain")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.write("#!/bin/sh\n");
    plain.close();
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("folder")));

    const QByteArray path = QFile::encodeName(m_dir.filePath(program));
    const char* arguments[] = {path.constData(), nullptr};
    const int descriptorsBefore = openDescriptors();
    Platform::ChildProcess child;
    // The start itself has to report that the program could not be executed, rather than return a
    // child that ends at once.
    QVERIFY(!Platform::startChildProcess(path.constData(), const_cast<char* const*>(arguments), nullptr, piped, &child));
    QCOMPARE(child.pid, -1);
    QCOMPARE(child.input, -1);
    QCOMPARE(child.output, -1);
    // The pipes made for the attempt are closed again, and the checks below show that no child is
    // left unreaped.
    QCOMPARE(openDescriptors(), descriptorsBefore);
    QCOMPARE(::waitpid(-1, nullptr, WNOHANG), -1);
    QCOMPARE(errno, ECHILD);
    // Nothing to wait for, nothing to release.
    QVERIFY(Platform::waitForChildProcess(child, 0));
    Platform::releaseChildProcess(&child);
}

// A child that does not end within its time is not waited for longer; releasing it kills it.
void TestChildProcess::waitEndsAtItsTime()
{
    const QByteArray gate = QFile::encodeName(m_dir.filePath(QStringLiteral("gate")));
    QVERIFY(::mkfifo(gate.constData(), 0600) == 0);
    // On Linux a FIFO opened for reading and writing does not wait for a peer. While it is held, a
    // reader of the gate gets neither data nor an end of file.
    const int held = ::open(gate.constData(), O_RDWR | O_CLOEXEC);
    QVERIFY(held >= 0);
    qputenv("CRASHPOST_GATE", gate);

    const QByteArray program = FAKE_CRASHPOST;
    const char* arguments[] = {program.constData(), nullptr};
    Platform::ChildProcess child;
    QVERIFY(Platform::startChildProcess(program.constData(), const_cast<char* const*>(arguments), nullptr, true, &child));
    // Copied now, because releasing sets the pid in the structure to -1.
    const pid_t pid = child.pid;

    QElapsedTimer clock;
    clock.start();
    QVERIFY(!Platform::waitForChildProcess(child, 300));
    // Leaves ten milliseconds for differences in rounding between the clock and the wait.
    QVERIFY2(clock.elapsed() >= 290, qPrintable(QString::number(clock.elapsed())));
    Platform::releaseChildProcess(&child);
    // Signal 0 only asks whether the process exists. A killed child that nobody has reaped would
    // still be found, so ESRCH shows that the release did both.
    QCOMPARE(::kill(pid, 0), -1);
    QCOMPARE(errno, ESRCH);
    QVERIFY(!QFile::exists(record(".finished")));
    ::close(held);
}

QTEST_GUILESS_MAIN(TestChildProcess)
#include "tst_childprocess.moc"
