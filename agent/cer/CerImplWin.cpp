#include "CerImplWin.h"

#include "AppLogging.h"
#include "ChildProcess.h"
#include "CrashUserId.h"
#include "DumpWriter.h"
#include "FileLocations.h"
#include "LocaleInfo.h"
#include "ProcessPath.h"

#include <QDir>
#include <QFile>
#include <QSettings>

#include <cstdlib>

namespace {

const char kDefaultLocale[] = "en-US";
const char kUnknownSerialNumber[] = "SERIAL-NUMBER-UNKNOWN";
constexpr int kRecorderTimeoutMs = 10000;
constexpr int kReporterTimeoutMs = 30000;
constexpr int kUserIdBufferSize = 1024;
// The crashed program itself, whatever has become of its file since it started.
const char kRunningProgram[] = "/proc/self/exe";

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

// The bytes a program gets for a text in its command line.
std::string commandLineBytes(const QString& text)
{
    return QFile::encodeName(text).toStdString();
}

// A product detail as the sender gets it: decoded as UTF-8 up to its first NUL byte.
std::string detailBytes(const std::string& bytes)
{
    return commandLineBytes(QString::fromUtf8(bytes.c_str()));
}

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
    prepareReport();
    CerImplWin* none = nullptr;
    s_crashTarget.compare_exchange_strong(none, this);
}

CerImplWin::~CerImplWin()
{
    CerImplWin* self = this;
    s_crashTarget.compare_exchange_strong(self, nullptr);
    const CrashReportPlan* plan = m_plan.exchange(nullptr);
    if (plan != m_planInUse.load())
        delete plan;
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
    prepareReport();
}

void CerImplWin::setEnabled(bool enabled)
{
    m_enabled = enabled;
}

void CerImplWin::setProductName(const std::string& name)
{
    m_productName = name;
    prepareReport();
}

void CerImplWin::setProductVersion(const std::string& version)
{
    m_productVersion = version;
    prepareReport();
}

void CerImplWin::setLicenseName(const std::string& name)
{
    m_licenseName = name;
    prepareReport();
}

void CerImplWin::setSerialNumber(const std::string& serialNumber)
{
    m_serialNumber = serialNumber.empty() ? std::string(kUnknownSerialNumber) : serialNumber;
    prepareReport();
}

std::unique_ptr<CrashReportPlan> CerImplWin::makePlan() const
{
    char userId[kUserIdBufferSize] = {};
    crashUserId(userId, sizeof userId);

    CrashReportPlan::Texts texts;
    texts.programPath = commandLineBytes(Platform::executablePath());
    texts.settingsFile = commandLineBytes(m_settings->fileName());
    texts.senderPath = commandLineBytes(reporterPath());
    texts.localeDir = commandLineBytes(localeDir());
    texts.productFile = commandLineBytes(productFilePath().replace(QLatin1Char('/'), QLatin1Char('\\')));
    texts.userId = QByteArray(userId).replace("&", "&amp;").toStdString();
    texts.productName = detailBytes(m_productName);
    texts.productVersion = detailBytes(m_productVersion);
    texts.licenseName = detailBytes(m_licenseName);
    texts.serialNumber = detailBytes(m_serialNumber);
    texts.lcid = m_lcid;
    return std::make_unique<CrashReportPlan>(std::move(texts));
}

void CerImplWin::prepareReport()
{
    const CrashReportPlan* previous = m_plan.exchange(makePlan().release());
    // Not freed while the crash path holds it: the process ends then anyway.
    if (previous != m_planInUse.load())
        delete previous;
}

const CrashReportPlan* CerImplWin::holdPlan()
{
    // Announced, then checked to be still in force: a plan that preparing has replaced
    // meanwhile may be freed, so the one in force is taken again.
    const CrashReportPlan* plan = m_plan.load();
    for (;;) {
        m_planInUse.store(plan);
        const CrashReportPlan* current = m_plan.load();
        if (current == plan)
            return plan;
        plan = current;
    }
}

CrashCounters CerImplWin::crashCounters() const
{
    CrashCounters counters;
    counters.startCount = m_startCount;
    counters.crashCount = m_crashCount;
    counters.cleanCloseCount = m_cleanCloseCount;
    counters.upTime = m_upTime;
    counters.calcUpTime = m_calcUpTime;
    counters.sessionLength = m_currentSessionLength;
    return counters;
}

void CerImplWin::onCrash(const Platform::CrashInfo& info)
{
    // Read without Qt's environment lock: the faulting code may hold it.
    const char* disabled = std::getenv("KESTROVA_CER_DISABLE");
    if (disabled && *disabled)
        return;
    if (!m_enabled)
        return;
    const CrashReportPlan* plan = holdPlan();
    if (!plan)
        return;

    writeMiniDump(info);
    updateUpTime();
    m_crashCount = saturatedSum(m_crashCount, 1);
    // One crash path at a time, and it never returns: room of its own, outside the heap.
    static CrashCommandLines lines;
    plan->fill(crashCounters(), m_writtenDumpPath, &lines);
    storeCrashCounters(lines);
    runReporter(*plan, lines);
}

void CerImplWin::writeMiniDump(const Platform::CrashInfo& info)
{
    // Built without the heap, which may be what failed.
    static char path[sizeof m_writtenDumpPath];
    if (Platform::tempFilePath(CrashReportPlan::dumpFileName, path, sizeof path))
        Platform::writeCrashDump(path, info, m_writtenDumpPath, sizeof m_writtenDumpPath);
}

void CerImplWin::storeCrashCounters(const CrashCommandLines& lines)
{
    Platform::ChildProcess recorder;
    if (Platform::startChildProcess(kRunningProgram, const_cast<char* const*>(lines.recorder), nullptr, false,
                                    &recorder))
        Platform::waitForChildProcess(recorder, kRecorderTimeoutMs);
    Platform::releaseChildProcess(&recorder);
}

void CerImplWin::runReporter(const CrashReportPlan& plan, const CrashCommandLines& lines)
{
    // The sender starts in the locale directory; the crashed process stays where it is.
    Platform::ChildProcess sender;
    if (Platform::startChildProcess(plan.senderPath(), const_cast<char* const*>(lines.sender), plan.localeDir(),
                                    true, &sender))
        Platform::waitForChildProcess(sender, kReporterTimeoutMs);
    Platform::releaseChildProcess(&sender);
}

QStringList CerImplWin::reporterArguments() const
{
    // The lines point into the plan: it lives as long as they are read.
    const std::unique_ptr<CrashReportPlan> plan = makePlan();
    const auto lines = std::make_unique<CrashCommandLines>();
    plan->fill(crashCounters(), m_writtenDumpPath, lines.get());
    QStringList arguments;
    for (int i = 1; i <= CrashCommandLines::senderArgumentCount; ++i)
        arguments.append(QFile::decodeName(lines->sender[i]));
    qCDebug(lcApp) << arguments;
    return arguments;
}

QString CerImplWin::dumpFilePath() const
{
    char path[sizeof CrashCommandLines::dumpPath];
    Platform::FixedText text(path, sizeof path);
    Platform::appendReportedDumpPath(text, m_writtenDumpPath, CrashReportPlan::dumpFileName);
    return QFile::decodeName(text.text());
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
