#include "CerImplWin.h"

#include "AgentVersion.h"
#include "AppLogging.h"
#include "CrashUserId.h"
#include "DumpWriter.h"
#include "FileLocations.h"
#include "LocaleInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <atomic>
#include <cstdlib>

namespace {

const char kDefaultLocale[] = "en-US";
const char kUnknownSerialNumber[] = "SERIAL-NUMBER-UNKNOWN";
const char kDumpFileName[] = "KrvaLicensingAgent.dmp";
const char kProductName[] = "Kestrova Licensing Manager";
constexpr int kReporterTimeoutMs = 30000;
constexpr int kUserIdBufferSize = 1024;

// The reporter that a fault reaches. Cleared before the reporter goes away, so that a fault
// during the process's static clean-up finds nothing to report with.
std::atomic<CerImplWin*> s_crashTarget {nullptr};

void topLevelExceptionFilter(const Platform::CrashInfo& info)
{
    if (CerImplWin* reporter = s_crashTarget.load())
        reporter->onCrash(info);
}

bool isFolderName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}

QString fromBytes(const std::string& bytes)
{
    // Up to the first NUL byte.
    return QString::fromUtf8(bytes.c_str());
}

// The sender is started from the crash path, whose thread holds the fatal signals back; it
// gets them as any program does.
class ReporterProcess : public QProcess
{
protected:
    void setupChildProcess() override { Platform::unblockFatalSignals(); }
};

// Windows folders ignore case: an exact match first, then the first in name order that differs
// only in case.
bool cdIgnoringCase(QDir& dir, const QString& name)
{
    if (dir.cd(name))
        return true;
    const QStringList folders = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const QString& folder : folders) {
        if (folder.compare(name, Qt::CaseInsensitive) == 0)
            return dir.cd(folder);
    }
    return false;
}

QDir cerDir()
{
    QDir dir(appDir());
    dir.cd(QStringLiteral("CER"));
    return dir;
}

} // namespace

void installCrashHandler()
{
    Platform::installCrashSignals(topLevelExceptionFilter);
}

CerImplWin::CerImplWin()
    : m_locale(QLatin1String(kDefaultLocale))
    , m_serialNumber(kUnknownSerialNumber)
{
    m_startCount = saturatedSum(m_startCount, 1);
    saveCounters();
    CerImplWin* none = nullptr;
    s_crashTarget.compare_exchange_strong(none, this);
}

CerImplWin::~CerImplWin()
{
    CerImplWin* self = this;
    s_crashTarget.compare_exchange_strong(self, nullptr);
    updateUpTime();
    m_cleanCloseCount = saturatedSum(m_cleanCloseCount, 1);
}

void CerImplWin::setLocale(QString locale)
{
    if (!locale.isEmpty())
        locale.replace(QLatin1Char('_'), QLatin1Char('-'));
    m_locale = locale;
    quint32 lcid = 0;
    if (Platform::localeLanguageId(m_locale, &lcid))
        m_lcid = lcid;
    else
        qCWarning(lcApp) << "unable to get locale info for locale:" << m_locale;
}

void CerImplWin::setEnabled(bool enabled)
{
    m_enabled = enabled;
}

void CerImplWin::setProductName(const std::string& name)
{
    m_productName = name;
}

void CerImplWin::setProductVersion(const std::string& version)
{
    m_productVersion = version;
}

void CerImplWin::setLicenseName(const std::string& name)
{
    m_licenseName = name;
}

void CerImplWin::setSerialNumber(const std::string& serialNumber)
{
    m_serialNumber = serialNumber.empty() ? std::string(kUnknownSerialNumber) : serialNumber;
}

void CerImplWin::onCrash(const Platform::CrashInfo& info)
{
    // Read without Qt's environment lock: the faulting code may hold it.
    const char* disabled = std::getenv("KESTROVA_CER_DISABLE");
    if (disabled && *disabled)
        return;
    if (!m_enabled)
        return;

    writeMiniDump(info);
    updateUpTime();
    m_crashCount = saturatedSum(m_crashCount, 1);
    saveCounters();
    runReporter();
}

void CerImplWin::writeMiniDump(const Platform::CrashInfo& info)
{
    // Built without the heap, which may be what failed.
    static char path[sizeof m_writtenDumpPath];
    if (Platform::tempFilePath(kDumpFileName, path, sizeof path))
        Platform::writeCrashDump(path, info, m_writtenDumpPath, sizeof m_writtenDumpPath);
}

void CerImplWin::runReporter()
{
    // Built before the directory changes: a relative temporary directory names the dump
    // from where the agent was.
    const QStringList arguments = reporterArguments();
    QDir::setCurrent(localeDir());
    ReporterProcess reporter;
    reporter.start(reporterPath(), arguments, QIODevice::ReadWrite);
    reporter.waitForFinished(kReporterTimeoutMs);
    if (reporter.state() != QProcess::NotRunning) {
        reporter.kill();
        reporter.waitForFinished(-1);
    }
}

QStringList CerImplWin::reporterArguments() const
{
    const QString productInformation =
        QStringLiteral("\"<ProductInformation name=\"%1\" build_version=\"%2\" registry_version=\"%3\""
                       " registry_localeID=\"%4\" uptime=\"%5\" session_start_count=\"%6\""
                       " session_clean_close_count=\"%7\" current_session_length=\"%8\"  />\"")
            .arg(QLatin1String(kProductName), QLatin1String(AgentVersion), QStringLiteral("VRNV2"),
                 QString::number(m_lcid), QString::number(m_upTime), QString::number(m_startCount),
                 QString::number(m_cleanCloseCount), QString::number(m_currentSessionLength));

    char userId[kUserIdBufferSize] = {};
    crashUserId(userId, sizeof userId);

    const QString settingsPath = QStringLiteral("SOFTWARE\\Kestrova\\%1\\%2\\Dovrenkey\\CustomerErrorReport")
                                     .arg(QLatin1String(kProductName), QLatin1String(AgentVersion));

    const QStringList arguments {
        QStringLiteral("/APPXML"), productInformation,
        QStringLiteral("/DMP"), dumpFilePath(),
        QStringLiteral("/FRNTOKEN"), productFilePath().replace(QLatin1Char('/'), QLatin1Char('\\')),
        QStringLiteral("/CALUPTIME"), QString::number(m_calcUpTime),
        QStringLiteral("/COUNT"), QString::number(m_crashCount),
        QStringLiteral("/APPLOCALEID"), QString::number(m_lcid),
        QStringLiteral("/QJ7USERID"), QString::fromLatin1(userId).replace(QLatin1String("&"), QLatin1String("&amp;")),
        QStringLiteral("/FEATURENAME"), fromBytes(m_productName),
        QStringLiteral("/FEATUREVER"), fromBytes(m_productVersion),
        QStringLiteral("/APPCDATA"), fromBytes(m_licenseName),
        QStringLiteral("/SERIALNUM"), fromBytes(m_serialNumber),
        QStringLiteral("/CERSETTINGSPATH"), settingsPath,
    };
    qCDebug(lcApp) << arguments;
    return arguments;
}

QString CerImplWin::dumpFilePath() const
{
    // Not QDir::tempPath(), which resolves links and gives up on a directory that does not
    // exist.
    QString path;
    char usual[sizeof m_writtenDumpPath];
    if (m_writtenDumpPath[0]) {
        path = QFile::decodeName(m_writtenDumpPath);
    } else if (Platform::tempFilePath(kDumpFileName, usual, sizeof usual)) {
        path = QFile::decodeName(usual);
        // Whatever is there now, this process did not write it.
        const QFileInfo existing(path);
        if (existing.exists() || existing.isSymLink())
            return QString();
    } else {
        return QDir(QDir::tempPath()).filePath(QLatin1String(kDumpFileName));
    }
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

QString CerImplWin::reporterPath() const
{
    return cerDir().filePath(QStringLiteral("crashpost.exe"));
}

QString CerImplWin::localeDir() const
{
    QDir dir = cerDir();
    // The locale comes from the service: only a folder directly inside "CER" counts.
    if (!isFolderName(m_locale) || !cdIgnoringCase(dir, m_locale))
        cdIgnoringCase(dir, QLatin1String(kDefaultLocale));
    return dir.canonicalPath();
}

QString CerImplWin::productFilePath() const
{
    QDir dir = cerDir();
    dir.cd(QStringLiteral("FRN"));
    return dir.filePath(QStringLiteral("fernsheet.xml"));
}
