/*
 * Runs a copy of the probe program in a throwaway directory tree and checks where its log lines
 * go, what they look like and which rights the log file gets. A Sandbox builds the tree, takes the
 * configuration files a test places, starts the probe with an environment that points into the
 * tree, and returns its output and exit state as a Run. The tests then compare that Run and the
 * files left on disk with what they expect. Directories and configuration must be in place before
 * runProbe(), because the probe reads them as it starts. The last tests call the file helpers
 * directly, without the probe.
 */
#include "Logging.h"

#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The leading "all" is the directory that runProbe() passes as ALLUSERSPROFILE. The two must stay
// the same, or the probe looks for the service's files elsewhere.
const QString ServiceDir = QStringLiteral("all/Kestrova/KrvaLicensingService");
const QString ServiceLogDir = ServiceDir + QStringLiteral("/Log");
const QString LogName = QStringLiteral("KrvaLicensingAgent.log");
const QString ConfigName = QStringLiteral(".KrvaLicensingAgent-log.conf");
// Stands for a directory where a configuration file is looked for: it exists but cannot be read.
const QByteArray Unreadable = "<directory>";
// The owner's rights are left out, so tests mask with this set or add the owner's bits themselves.
const QFileDevice::Permissions EveryoneReadWrite = QFileDevice::ReadGroup
    | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther;

// One private world for the probe: its program directory, home, service data directory,
// temporary and working directories all live under one temporary directory.
class Sandbox
{
public:
    // The service's Log directory is deliberately not made here, since whether it exists decides
    // where the log goes. Tests that want it create it. Failures aren't reported here; isValid()
    // shows whether the probe arrived.
    Sandbox()
    {
        const QStringList dirs{QStringLiteral("bin"), QStringLiteral("home"), QStringLiteral("tmp"),
                               QStringLiteral("cwd/logs"), QStringLiteral("xdg"),
                               QStringLiteral("a"), QStringLiteral("b"), ServiceDir};
        for (const QString& dir : dirs)
            QDir(m_root.path()).mkpath(dir);
        m_probe = path(QStringLiteral("bin/logging_probe"));
        // The probe has to run from inside the tree, because its program directory is one of the
        // places searched for a configuration. QFile::copy() carries the execute permission over.
        QFile::copy(QStringLiteral(LOGGING_PROBE), m_probe);
    }

    bool isValid() const { return m_root.isValid() && QFileInfo(m_probe).isExecutable(); }
    QString root() const { return m_root.path(); }
    QString path(const QString& relative) const { return m_root.filePath(relative); }

    // Puts a configuration file (or an unreadable one) into the directory.
    bool placeConfig(const QString& dir, const QByteArray& content) const
    {
        const QString file = path(dir + QLatin1Char('/') + ConfigName);
        // A directory with the configuration's name exists but can't be opened as a file, even by
        // root, for whom taking away read permission would change nothing.
        if (content == Unreadable)
            return QDir().mkpath(file);
        QFile out(file);
        // The root's name is known only at run time, so the rows write @ROOT@ and it is filled in
        // here. "@ROOT@/a" becomes the full path of the sandbox's directory a.
        const QByteArray text = QByteArray(content).replace("@ROOT@", root().toUtf8());
        return out.open(QIODevice::WriteOnly) && out.write(text) == text.size();
    }

    // Log files found anywhere in the sandbox, relative to its root.
    QStringList logFiles() const
    {
        QStringList found;
        // Hidden and system entries are included so that a log in an unexpected place shows up
        // too. Callers compare the whole list, and a second log file fails the test just like a
        // missing one.
        QDirIterator it(root(), {LogName}, QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            found << QDir(root()).relativeFilePath(it.next());
        return found;
    }

    // The starting values describe a probe that never ran, so a failed start can't pass for a good
    // run.
    struct Run
    {
        bool finished = false;
        int exitCode = -1;
        qint64 pid = 0;
        QString standardOutput;
        QString logDir;
    };

    Run runProbe() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // These variables would override the message pattern or the filter rules of the probe, and
        // the result would depend on who runs the test.
        for (const char* name : {"QT_MESSAGE_PATTERN", "QT_LOGGING_RULES", "QT_LOGGING_CONF"})
            environment.remove(QLatin1String(name));
        environment.insert(QStringLiteral("HOME"), path(QStringLiteral("home")));
        environment.insert(QStringLiteral("ALLUSERSPROFILE"), path(QStringLiteral("all")));
        environment.insert(QStringLiteral("TMPDIR"), path(QStringLiteral("tmp")));
        // Qt also reads logging rules from the user's configuration directory. An empty one keeps
        // the developer's own rules out.
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("xdg")));

        QProcess probe;
        probe.setProcessEnvironment(environment);
        probe.setWorkingDirectory(path(QStringLiteral("cwd")));
        probe.start(m_probe, QStringList());
        Run run;
        // The process id has to be taken now, as QProcess gives 0 once the process has ended. The
        // expected log line contains it.
        run.pid = probe.waitForStarted(10000) ? probe.processId() : 0;
        // A crash also ends the process, so finishing in time isn't enough: the exit must be a
        // normal one too.
        run.finished = probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit;
        run.exitCode = probe.exitCode();
        run.standardOutput = QString::fromUtf8(probe.readAllStandardOutput());
        const QString errors = QString::fromUtf8(probe.readAllStandardError());
        // Standard error may carry other lines as well. The multiline option lets ^ and $ match at
        // each line, so only the logDir line is picked out; without one, logDir stays empty.
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("^logDir=(.*)$"), QRegularExpression::MultilineOption)
                .match(errors);
        run.logDir = match.captured(1);
        return run;
    }

private:
    // Deletes the whole tree, logs and probe included, when the Sandbox goes out of scope.
    QTemporaryDir m_root;
    QString m_probe;
};

// The warning line of the probe in the default pattern, without its line end.
QString defaultLinePattern(qint64 pid)
{
    // The time can't be known beforehand, so only its shape is checked, with an hour of one or two
    // digits. There are no anchors, so that callers can join several lines and add the line end
    // they expect.
    return QStringLiteral(R"(logging_probe\[%1\] \| \d{4}-\d{2}-\d{2} \d{1,2}:\d{2}:\d{2}\.\d{3})"
                          R"( \| warning \| agent\.app: probe warning 7)")
        .arg(pid);
}

// A file that can't be opened gives the same empty result as an empty file. Where that matters,
// the caller checks first that the file exists.
QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces any earlier content. A short write counts as failure.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

class tst_Logging : public QObject
{
    Q_OBJECT

private slots:
    void setup_data();
    void setup();
    void linesAppendedToExistingFile();
    void plantedLinkIsNotFollowed();
    void grantEveryoneAccess_data();
    void grantEveryoneAccess();
    void createFileIfMissing();
};

// Each row gives up to three configurations, in the order home, program, service, then whether the
// service's Log directory exists, and then the results. logFile is relative to the sandbox and is
// empty when no file may appear; logDir is what the probe reports, which can differ from where the
// file is.
void tst_Logging::setup_data()
{
    QTest::addColumn<QByteArray>("homeConfig");
    QTest::addColumn<QByteArray>("programConfig");
    QTest::addColumn<QByteArray>("serviceConfig");
    QTest::addColumn<bool>("serviceLogDir");
    QTest::addColumn<QString>("logFile");
    QTest::addColumn<QString>("logDir");
    QTest::addColumn<bool>("console");
    QTest::addColumn<QByteArray>("content");

    // Null, not merely empty: setup() tests isNull() and places no file. An empty array that isn't
    // null would place an empty configuration.
    const QByteArray none;
    const QByteArray defaultLine; // empty: the probe's warning line in the default pattern
    const QString serviceLog = ServiceLogDir + QLatin1Char('/') + LogName;

    QTest::newRow("no configuration: service Log directory")
        << none << none << none << true << serviceLog << "@ROOT@/" + ServiceLogDir << false
        << defaultLine;
    QTest::newRow("no configuration, no service Log directory: temporary directory")
        << none << none << none << false << "tmp/" + LogName << "@ROOT@/tmp" << false
        << defaultLine;
    QTest::newRow("home configuration wins over the program directory's")
        << QByteArray(R"({"log_path": "@ROOT@/a"})") << QByteArray(R"({"log_path": "@ROOT@/b"})")
        << none << true << "a/" + LogName << "@ROOT@/a" << false << defaultLine;
    QTest::newRow("program directory's configuration before the service's")
        << none << QByteArray(R"({"log_path": "@ROOT@/b"})")
        << QByteArray(R"({"log_path": "@ROOT@/a"})") << true << "b/" + LogName << "@ROOT@/b"
        << false << defaultLine;
    QTest::newRow("service directory's configuration last")
        << none << none << QByteArray(R"({"log_path": "@ROOT@/a"})") << true << "a/" + LogName
        << "@ROOT@/a" << false << defaultLine;
    // Only the file is turned off; the reported directory remains the service's.
    QTest::newRow("file output off, console on: no file")
        << QByteArray(R"({"file_output": false, "console_output": true})") << none << none << true
        << QString() << "@ROOT@/" + ServiceLogDir << true << defaultLine;
    // The text "true" is not the JSON value true. It leaves the console off here and, in the next
    // row, turns the file off, although a file is written when the key is absent.
    QTest::newRow("console output as a string stays off")
        << QByteArray(R"({"console_output": "true"})") << none << none << true << serviceLog
        << "@ROOT@/" + ServiceLogDir << false << defaultLine;
    QTest::newRow("file output as a string counts as off")
        << QByteArray(R"({"file_output": "true", "console_output": true})") << none << none
        << true << QString() << "@ROOT@/" + ServiceLogDir << true << defaultLine;
    // The two results part here: the log falls back to the service's directory, while the reported
    // directory is still the configured one.
    QTest::newRow("missing log_path: file stays, plug-ins see the missing directory")
        << QByteArray(R"({"log_path": "@ROOT@/missing"})") << none << none << true << serviceLog
        << "@ROOT@/missing" << false << defaultLine;
    // The probe runs in cwd, so "logs" leads to cwd/logs, which the Sandbox has made. The reported
    // path stays relative.
    QTest::newRow("relative log_path from the working directory")
        << QByteArray(R"({"log_path": "logs"})") << none << none << true << "cwd/logs/" + LogName
        << "logs" << false << defaultLine;
    QTest::newRow("log_path not a string: the working directory")
        << QByteArray(R"({"log_path": 5})") << none << none << true << "cwd/" + LogName << "."
        << false << defaultLine;
    // The first configuration that exists ends the search, even if it can't be read. The program
    // directory's valid one, which names b, is therefore not used.
    QTest::newRow("unreadable configuration: defaults, no fallback")
        << Unreadable << QByteArray(R"({"log_path": "@ROOT@/b"})") << none << true << serviceLog
        << "@ROOT@/" + ServiceLogDir << false << defaultLine;
    QTest::newRow("configuration not JSON: defaults")
        << QByteArray("log_path=/tmp") << none << none << true << serviceLog
        << "@ROOT@/" + ServiceLogDir << false << defaultLine;
    // The \n stays an escape in the raw string and becomes a line break in JSON, separating two
    // rules. They let debug through and stop info, so the probe's three messages leave two lines.
    QTest::newRow("filter rules and pattern replaced")
        << QByteArray(R"({"filter_rules": "*.debug=true\n*.info=false",)"
                      R"( "message_pattern": "%{type}|%{category}|%{message}"})")
        << none << none << true << serviceLog << "@ROOT@/" + ServiceLogDir << false
        << QByteArray("debug|agent.app|probe debug\r\nwarning|agent.app|probe warning 7\r\n");
    // The number yields an empty pattern, so a message is reduced to its line end. There is just
    // one, as the default rules let only the warning through.
    QTest::newRow("pattern of another JSON type is empty")
        << QByteArray(R"({"message_pattern": 1})") << none << none << true << serviceLog
        << "@ROOT@/" + ServiceLogDir << false << QByteArray("\r\n");
}

void tst_Logging::setup()
{
    QFETCH(QByteArray, homeConfig);
    QFETCH(QByteArray, programConfig);
    QFETCH(QByteArray, serviceConfig);
    QFETCH(bool, serviceLogDir);
    QFETCH(QString, logFile);
    QFETCH(QString, logDir);
    QFETCH(bool, console);
    QFETCH(QByteArray, content);

    Sandbox sandbox;
    QVERIFY(sandbox.isValid());
    if (!homeConfig.isNull())
        QVERIFY(sandbox.placeConfig(QStringLiteral("home"), homeConfig));
    if (!programConfig.isNull())
        QVERIFY(sandbox.placeConfig(QStringLiteral("bin"), programConfig));
    if (!serviceConfig.isNull())
        QVERIFY(sandbox.placeConfig(ServiceDir, serviceConfig));
    // Must come before the probe starts, which chooses its log directory by whether this one
    // exists.
    if (serviceLogDir)
        QVERIFY(QDir().mkpath(sandbox.path(ServiceLogDir)));

    const Sandbox::Run run = sandbox.runProbe();
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    // Rows such as "logs" and "." have no @ROOT@ and are compared as they stand.
    QCOMPARE(run.logDir, QString(logDir).replace(QLatin1String("@ROOT@"), sandbox.root()));

    const QString line = defaultLinePattern(run.pid);
    // The console line ends in a plain \n, whereas lines in the file end in \r\n. With the console
    // off, nothing at all may be printed.
    if (console)
        QVERIFY2(QRegularExpression(QLatin1Char('^') + line + QStringLiteral("\n$"))
                     .match(run.standardOutput).hasMatch(),
                 qPrintable(run.standardOutput));
    else
        QCOMPARE(run.standardOutput, QString());

    // An empty name means that no log may exist anywhere in the tree, so there are no rights or
    // content left to check.
    if (logFile.isEmpty()) {
        QCOMPARE(sandbox.logFiles(), QStringList());
        return;
    }
    QCOMPARE(sandbox.logFiles(), QStringList{logFile});
    const QString path = sandbox.path(logFile);
    QCOMPARE(QFile::permissions(path) & EveryoneReadWrite, EveryoneReadWrite);
    const QByteArray written = contentOf(path);
    // The default line holds a process id and a time and needs a pattern. The rows with their own
    // message pattern have neither and are compared byte for byte.
    if (content.isEmpty())
        QVERIFY2(QRegularExpression(QLatin1Char('^') + line + QStringLiteral("\r\n$"))
                     .match(QString::fromUtf8(written)).hasMatch(),
                 written.constData());
    else
        QCOMPARE(written, content);
}

void tst_Logging::linesAppendedToExistingFile()
{
    Sandbox sandbox;
    QVERIFY(sandbox.isValid());
    QVERIFY(QDir().mkpath(sandbox.path(ServiceLogDir)));
    const QString path = sandbox.path(ServiceLogDir + QLatin1Char('/') + LogName);
    QVERIFY(writeFile(path, "earlier line\r\n"));
    // Starts from the owner's rights alone, so that the wide rights found at the end must come
    // from the probe.
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    const Sandbox::Run first = sandbox.runProbe();
    const Sandbox::Run second = sandbox.runProbe();
    QVERIFY(first.finished && second.finished);

    // Anchored at both ends: the old line must survive, and the two runs must follow in order with
    // one line each and nothing between them.
    const QString expected = QStringLiteral("^earlier line\r\n%1\r\n%2\r\n$")
                                 .arg(defaultLinePattern(first.pid), defaultLinePattern(second.pid));
    const QByteArray written = contentOf(path);
    QVERIFY2(QRegularExpression(expected).match(QString::fromUtf8(written)).hasMatch(),
             written.constData());
    // Rights are widened at every start, also for a file that was already there.
    QCOMPARE(QFile::permissions(path),
             EveryoneReadWrite | QFileDevice::ReadOwner | QFileDevice::WriteOwner
                 | QFileDevice::ReadUser | QFileDevice::WriteUser);
}

// Others may write in the log's directory: a link planted there must not lead the lines
// into another file.
void tst_Logging::plantedLinkIsNotFollowed()
{
    Sandbox sandbox;
    QVERIFY(sandbox.isValid());
    QVERIFY(QDir().mkpath(sandbox.path(ServiceLogDir)));
    const QString target = sandbox.path(QStringLiteral("target"));
    QVERIFY(writeFile(target, "untouched"));
    // The link has the exact name under which the probe would open its log.
    QVERIFY(QFile::link(target, sandbox.path(ServiceLogDir + QLatin1Char('/') + LogName)));

    const Sandbox::Run run = sandbox.runProbe();
    QVERIFY(run.finished);
    // Having no usable log file must not make the probe fail.
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(contentOf(target), QByteArray("untouched"));
}

void tst_Logging::grantEveryoneAccess_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("granted");

    QTest::newRow("regular file") << "file" << true;
    QTest::newRow("symbolic link to a file is not followed") << "link" << false;
    QTest::newRow("dangling symbolic link") << "dangling" << false;
    QTest::newRow("missing file") << "missing" << false;
}

// The files start with the owner's rights only, so any widening is visible afterwards.
void tst_Logging::grantEveryoneAccess()
{
    QFETCH(QString, kind);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("target.log"));
    const QString path = dir.filePath(LogName);
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    QVERIFY(writeFile(target, "x"));
    QVERIFY(QFile::setPermissions(target, ownerOnly));
    // For "file" the target itself is moved to the path and no target remains. "missing" matches
    // no branch, which leaves the path without an entry.
    if (kind == QLatin1String("file"))
        QVERIFY(QFile::rename(target, path));
    else if (kind == QLatin1String("link"))
        QVERIFY(QFile::link(target, path));
    else if (kind == QLatin1String("dangling"))
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("nowhere")), path));

    // QTEST compares with the row's "granted" column. The leading :: is needed because this slot
    // has the same name as the function and would hide it.
    QTEST(::grantEveryoneAccess(path), "granted");

    // Changing rights through a link would affect the file behind it, so besides the false result
    // the target's rights must be unchanged.
    if (kind == QLatin1String("file"))
        QCOMPARE(QFile::permissions(path) & (EveryoneReadWrite | ownerOnly),
                 EveryoneReadWrite | ownerOnly);
    else
        QCOMPARE(QFile::permissions(target) & (EveryoneReadWrite | ownerOnly), ownerOnly);
}

void tst_Logging::createFileIfMissing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString missing = dir.filePath(QStringLiteral("new.log"));
    const QString existing = dir.filePath(QStringLiteral("old.log"));
    QVERIFY(writeFile(existing, "kept\r\n"));

    ::createFileIfMissing(missing);
    ::createFileIfMissing(existing);

    // Checked before the content, because contentOf() would return empty for a file that was never
    // made.
    QVERIFY(QFileInfo(missing).isFile());
    QCOMPARE(contentOf(missing), QByteArray());
    // The existing file must be neither emptied nor replaced.
    QCOMPARE(contentOf(existing), QByteArray("kept\r\n"));
    QCOMPARE(logFilePath(QDir(dir.path())), dir.path() + QLatin1Char('/') + LogName);
}

QTEST_GUILESS_MAIN(tst_Logging)
#include "tst_logging.moc"
