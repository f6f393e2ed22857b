/*
 * Routes the process's Qt log messages to a file, to standard output or to both. setupLogging()
 * starts from defaults, lays the optional JSON settings over them, hands the resulting directory
 * to the Config object and only then installs messageHandler(). From there each message is
 * formatted with the installed pattern and written according to logFile, fileOutput and
 * consoleOutput, the file-scope variables through which setup passes its result to the handler.
 */
#include "Logging.h"

#include "Config.h"
#include "FileAccess.h"
#include "FileLocations.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTextStream>

#include <cstdio>
#include <exception>

namespace {

// Turns off debug and info for every category, so that without a configuration only warnings and
// worse reach the handler.
const char DefaultFilterRules[] = "*.debug=false\n*.info=false\n";
const char DefaultMessagePattern[] =
    "%{appname}[%{pid}] | %{time yyyy-MM-dd h:mm:ss.zzz} | %{type} | %{category}: %{message}";
const char ConfigFileName[] = ".KrvaLicensingAgent-log.conf";
const char LogFileName[] = "KrvaLicensingAgent.log";

// Written only by setupLogging, before any other thread exists; read by messageHandler.
QString logFile;
bool fileOutput = true;
bool consoleOutput = false;

bool isWritableDir(const QDir& dir)
{
    const QFileInfo info(dir.absolutePath());
    return info.isDir() && info.isWritable();
}

} // namespace

void setupLogging(Config& config)
{
    QString filterRules = QLatin1String(DefaultFilterRules);
    QString messagePattern = QLatin1String(DefaultMessagePattern);
    fileOutput = true;
    consoleOutput = false;
    // The default path is in place before the configuration is read, so a failed read still leaves
    // a file to log to.
    QDir dir = defaultLogDir();
    logFile = logFilePath(dir);

    try {
        const QString configPath = logConfigPath();
        if (!configPath.isEmpty()) {
            const QJsonObject settings = readJsonFile(configPath).object();
            if (settings.contains(QLatin1String("message_pattern")))
                messagePattern = settings.value(QLatin1String("message_pattern")).toString();
            if (settings.contains(QLatin1String("filter_rules")))
                filterRules = settings.value(QLatin1String("filter_rules")).toString();
            if (settings.contains(QLatin1String("console_output")))
                consoleOutput = settings.value(QLatin1String("console_output")).toBool();
            if (settings.contains(QLatin1String("file_output")))
                fileOutput = settings.value(QLatin1String("file_output")).toBool();
            if (settings.contains(QLatin1String("log_path"))) {
                // Plug-ins are told this directory even when the file cannot go there.
                dir = QDir(settings.value(QLatin1String("log_path")).toString());
                if (isWritableDir(dir))
                    logFile = logFilePath(dir);
            }
        }
    } catch (const std::exception&) {
        // An unreadable configuration leaves what was reached so far.
    }

    config.setLogDir(dir);
    QLoggingCategory::setFilterRules(filterRules);
    qSetMessagePattern(messagePattern);

    if (fileOutput) {
        // Creation comes first, since access rights can only be set on an existing file; a failed
        // grant is ignored and setup goes on.
        createFileIfMissing(logFile);
        grantEveryoneAccess(logFile);
    }

    // Installed last, because the handler reads logFile and both flags, which must be final by
    // then. Messages logged earlier in this function go to the previous handler.
    qInstallMessageHandler(messageHandler);
}

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const QString line = qFormatLogMessage(type, context, message);

    if (fileOutput) {
        // Opened per message, so no handle is held between messages of any thread; never
        // through a link, since others may write in the log's directory.
        QFile file;
        const int fd = Platform::openForAppend(logFile);
        if (fd >= 0 && file.open(fd, QIODevice::Append | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
            // Declared after file and so destroyed before it: the stream flushes its buffer while
            // the descriptor is still open.
            QTextStream stream(&file);
            stream.setCodec("UTF-8");
            stream << line << "\r\n";
        }
    }

    if (consoleOutput) {
        QTextStream out(stdout);
        out << line << '\n';
        out.flush();
    }
}

QDir defaultLogDir()
{
    const QDir serviceLogDir(serviceDir().filePath(QStringLiteral("Log")));
    if (isWritableDir(serviceLogDir))
        return serviceLogDir;
    return QDir(QDir::tempPath());
}

QString logConfigPath()
{
    // Existence alone decides: a file in the home directory wins even if it cannot be parsed, and
    // the later places are then not tried. applicationDirPath() needs the QCoreApplication object,
    // so that must exist before setupLogging() runs.
    const QString places[] = {QDir::homePath(), QCoreApplication::applicationDirPath(),
                              serviceDir().path()};
    for (const QString& place : places) {
        const QString path = QDir(place).absoluteFilePath(QLatin1String(ConfigFileName));
        if (QFileInfo::exists(path))
            return path;
    }
    return QString();
}

QString logFilePath(const QDir& dir)
{
    return dir.filePath(QLatin1String(LogFileName));
}

void createFileIfMissing(const QString& path)
{
    QFile file;
    // The QFile only adopts the descriptor so that it is closed on return; nothing is written.
    const int fd = Platform::openForAppend(path);
    if (fd >= 0)
        file.open(fd, QIODevice::Append, QFileDevice::AutoCloseHandle);
}

bool grantEveryoneAccess(const QString& path)
{
    return Platform::grantReadWriteToEveryone(path);
}
