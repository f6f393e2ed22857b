/*
 * Sets up a temporary directory tree, a listening service double and an environment that points
 * the agent at both, then starts the agent as a child process and observes it. Tests adjust the
 * environment, program directory and crash sender first, because start() hands the environment
 * over. After that the waiting methods poll through waitUntil(), reading the agent's output, the
 * texts the service received, or files in the tree.
 */
#include "AgentHarness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Tests the condition before the clock, so a condition that already holds succeeds even with a
// time-out of 0. QTest::qWait runs the event loop between tests; a plain sleep would stop the
// service double and the process object in this thread from making progress.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QTest::qWait(10);
    }
    return true;
}

} // namespace

AgentHarness::AgentHarness()
    : m_environment(QProcessEnvironment::systemEnvironment())
    , m_program(QStringLiteral(KRVA_AGENT_PATH))
{
    for (const char* dir : {"home", "allusers", "tmp", "home/.config"})
        QDir(m_root.path()).mkpath(QString::fromLatin1(dir));
    // Listening comes first because the port, which the configuration file has to name, is settled
    // only then.
    m_service.listen();
    m_service.writeConfigFile(m_root.filePath(QStringLiteral("allusers")));

    m_environment.insert(QStringLiteral("HOME"), home());
    m_environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/.config"));
    m_environment.insert(QStringLiteral("ALLUSERSPROFILE"), m_root.filePath(QStringLiteral("allusers")));
    m_environment.insert(QStringLiteral("TMPDIR"), tempDir());
    m_environment.insert(QStringLiteral("USER"), QStringLiteral("tester"));
    // Values inherited from the shell that runs the tests must not reach the agent.
    m_environment.remove(QStringLiteral("KESTROVA_KELM_THINCLIENT_ENV"));
    m_environment.remove(QStringLiteral("CER_LIC_DISABLE"));
    m_environment.remove(QStringLiteral("KESTROVA_CER_DISABLE"));
    if (!m_environment.contains(QStringLiteral("DISPLAY")))
        m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    writeLogConfig(QStringLiteral("agent.*.debug=true\nagent.*.info=true\nkrva.double.debug=true"));

    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

AgentHarness::~AgentHarness()
{
    // A held sender sees its gate closed and goes.
    if (m_senderGate >= 0)
        ::close(m_senderGate);
    // Ends the agent while the directory tree and the service double still exist.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool AgentHarness::isValid() const
{
    // The constructor cannot report a failure, so a test asks here before going on.
    return m_root.isValid() && m_service.port() != 0;
}

QString AgentHarness::root() const
{
    return m_root.path();
}

QString AgentHarness::home() const
{
    return m_root.filePath(QStringLiteral("home"));
}

QString AgentHarness::tempDir() const
{
    return m_root.filePath(QStringLiteral("tmp"));
}

QString AgentHarness::programDir() const
{
    // Follows m_program, so the result changes once usePrivateProgramDir() has succeeded.
    return QFileInfo(m_program).absolutePath();
}

bool AgentHarness::usePrivateProgramDir(const QStringList& plugins)
{
    QDir program(m_root.filePath(QStringLiteral("program")));
    if (!program.mkpath(QStringLiteral("plugins")))
        return false;
    const QString copy = program.filePath(QStringLiteral("KrvaLicensingAgent"));
    // QFile::copy does not overwrite, so a second call on the same harness returns false.
    if (!QFile::copy(QStringLiteral(KRVA_AGENT_PATH), copy))
        return false;
    for (const QString& plugin : plugins) {
        if (!QFile::copy(plugin, program.filePath(QStringLiteral("plugins/") + QFileInfo(plugin).fileName())))
            return false;
    }
    // Switched only after every copy has succeeded; on failure the agent still runs from its
    // original place.
    m_program = copy;
    return true;
}

QString AgentHarness::pluginPath(const QString& baseName)
{
    return QStringLiteral(KRVA_PLUGIN_DIR "/lib%1.so").arg(baseName);
}

QString AgentHarness::doublePath(const QString& baseName)
{
    return QStringLiteral(KRVA_DOUBLES_DIR "/%1.so").arg(baseName);
}

bool AgentHarness::addCrashSender(const QStringList& locales)
{
    QDir cer(programDir() + QStringLiteral("/CER"));
    if (!cer.mkpath(QStringLiteral("FRN")))
        return false;
    for (const QString& locale : locales) {
        if (!cer.mkpath(locale))
            return false;
    }
    if (!QFile::copy(QStringLiteral(KRVA_CRASHPOST_PATH), cer.filePath(QStringLiteral("crashpost.exe"))))
        return false;
    // Tells the sender's double where to record; the agent has to be started afterwards to pass it
    // on.
    m_environment.insert(QStringLiteral("CRASHPOST_RECORD"), m_root.filePath(QStringLiteral("crashpost.record")));
    return true;
}

QStringList AgentHarness::crashSenderRecord() const
{
    QFile file(m_root.filePath(QStringLiteral("crashpost.record")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> items = file.readAll().split('\0');
    // Every item ends with a NUL, so the split leaves an empty tail.
    items.removeLast();
    QStringList record;
    // The first item is a directory and is decoded as a file name; the arguments after it are read
    // as UTF-8.
    for (const QByteArray& item : qAsConst(items))
        record.append(record.isEmpty() ? QFile::decodeName(item) : QString::fromUtf8(item));
    return record;
}

QString AgentHarness::dumpPath() const
{
    return tempDir() + QStringLiteral("/KrvaLicensingAgent.dmp");
}

bool AgentHarness::holdCrashSender()
{
    const QByteArray gate = QFile::encodeName(m_root.filePath(QStringLiteral("crashpost.gate")));
    // A second call fails here, either on the open gate or because the FIFO already exists.
    if (m_senderGate >= 0 || ::mkfifo(gate.constData(), 0600) != 0)
        return false;
    // Read and write, so that opening does not wait for the sender; not inherited, so that the
    // gate closes when this harness lets go of it, whoever else is still running.
    m_senderGate = ::open(gate.constData(), O_RDWR | O_CLOEXEC);
    m_environment.insert(QStringLiteral("CRASHPOST_GATE"), QFile::decodeName(gate));
    return m_senderGate >= 0;
}

bool AgentHarness::releaseCrashSender()
{
    // This end is also open for reading, so the write succeeds even when the sender has not opened
    // the gate yet. True means that the byte is in the pipe, not that the sender has taken it.
    return m_senderGate >= 0 && ::write(m_senderGate, "!", 1) == 1;
}

bool AgentHarness::waitForCrashSender(int timeoutMs)
{
    return waitUntil([this] { return QFile::exists(m_root.filePath(QStringLiteral("crashpost.record"))); }, timeoutMs);
}

QByteArray AgentHarness::crashSenderFile(const char* suffix) const
{
    // A file that is absent or empty gives an empty array, which the number conversions in the
    // callers reject and turn into -1.
    QFile file(m_root.filePath(QStringLiteral("crashpost.record") + QLatin1String(suffix)));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

qint64 AgentHarness::crashSenderPid() const
{
    bool ok = false;
    const qint64 pid = crashSenderFile(".pid").toLongLong(&ok);
    return ok ? pid : -1;
}

qint64 AgentHarness::crashSenderBlockedSignals() const
{
    bool ok = false;
    // The text is hexadecimal: "4000" sets bit 14, which stands for signal 15.
    const quint64 mask = crashSenderFile(".blocked").toULongLong(&ok, 16);
    return ok ? qint64(mask) : -1;
}

qint64 AgentHarness::crashSenderParentWhenReleased() const
{
    bool ok = false;
    const qint64 pid = crashSenderFile(".finished").toLongLong(&ok);
    return ok ? pid : -1;
}

void AgentHarness::writeLogConfig(const QString& filterRules)
{
    QJsonObject config;
    config.insert(QStringLiteral("filter_rules"), filterRules);
    config.insert(QStringLiteral("message_pattern"), QStringLiteral("%{category}|%{type}|%{message}"));
    config.insert(QStringLiteral("console_output"), true);
    config.insert(QStringLiteral("file_output"), false);
    QFile file(QDir(home()).filePath(QStringLiteral(".KrvaLicensingAgent-log.conf")));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QJsonDocument(config).toJson());
}

bool AgentHarness::start(const QStringList& arguments)
{
    // The process takes a copy, so changes made through environment() after this do not reach the
    // running agent.
    m_process.setProcessEnvironment(m_environment);
    m_process.setWorkingDirectory(root());
    m_process.start(m_program, arguments);
    return m_process.waitForStarted(5000);
}

bool AgentHarness::waitForFinished(int timeoutMs)
{
    // Polls the state instead of calling QProcess::waitForFinished, which would block the event
    // loop while the agent may still be talking to the service double. Returns true at once if the
    // agent was never started.
    return waitUntil([this] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
}

QString AgentHarness::output()
{
    // readAll() empties the process's buffer, so the text is gathered in m_output and each search
    // sees the log from its beginning.
    m_output += QString::fromUtf8(m_process.readAll());
    return m_output;
}

QStringList AgentHarness::logLines()
{
    return output().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool AgentHarness::waitForLog(const QString& fragment, int timeoutMs)
{
    // Text logged before the call counts as well, so a fragment that is already there returns at
    // once.
    return waitUntil([&] { return output().contains(fragment); }, timeoutMs);
}

int AgentHarness::countLog(const QString& fragment)
{
    // Counts occurrences, not lines: a fragment found twice in one message adds two.
    return output().count(fragment);
}

bool AgentHarness::waitForTexts(int count, int timeoutMs)
{
    return waitUntil([&] { return m_service.receivedTexts().size() >= count; }, timeoutMs);
}

QString AgentHarness::request(const QString& text, int id, int timeoutMs)
{
    // Matches only a reply that has messageId as its first key and no spaces around it.
    const QString marker = QStringLiteral("{\"messageId\":%1").arg(id);
    // Taken before sending, so that an earlier reply with the same id is not mistaken for this
    // one.
    const int before = m_service.receivedTexts().size();
    if (!m_service.sendText(text))
        return QString();
    QString reply;
    waitUntil([&] {
        const QStringList texts = m_service.receivedTexts();
        for (int i = before; i < texts.size(); ++i) {
            // The character after the number must end it; otherwise id 1 would also match a reply
            // to id 12.
            if (texts.at(i).startsWith(marker + QLatin1Char(',')) || texts.at(i).startsWith(marker + QLatin1Char('}'))) {
                reply = texts.at(i);
                return true;
            }
        }
        return false;
    }, timeoutMs);
    // Still a null text if the time-out passed without a match.
    return reply;
}

QString AgentHarness::receivedWith(const QString& fragment) const
{
    for (const QString& text : m_service.receivedTexts()) {
        if (text.contains(fragment))
            return text;
    }
    return QString();
}

QString AgentHarness::settingsFile() const
{
    // Lies under the XDG_CONFIG_HOME that the constructor sets for the agent.
    return home() + QStringLiteral("/.config/Kestrova/Kestrova Licensing Manager.conf");
}

QVariant AgentHarness::counter(const QString& key) const
{
    QSettings settings(settingsFile(), QSettings::IniFormat);
    // The part before the slash is the section of the INI file; a key that is not there gives an
    // invalid QVariant.
    return settings.value(QStringLiteral("5.3.2.13/") + key);
}
