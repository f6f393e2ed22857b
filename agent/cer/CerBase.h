#pragma once

#include <QString>
#include <QtGlobal>

#include <array>
#include <string>

class QSettings;

// The crash reporter: persisted counters of the agent's runs (per agent version) and the
// details that a crash report names. One per process, reached through instance().
class CerBase
{
public:
    // The process-wide reporter, created on first use (safe against concurrent first calls)
    // and destroyed at normal process exit, which records a clean close.
    static CerBase* instance();

    virtual ~CerBase();

    virtual void setLocale(QString locale) = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual void setProductName(const std::string& name) = 0;
    virtual void setProductVersion(const std::string& version) = 0;
    virtual void setLicenseName(const std::string& name) = 0;
    virtual void setSerialNumber(const std::string& serialNumber) = 0;

    // The persisted counters in the order of their keys: "StartCount", "CrashCount",
    // "CleanCloseCount", "UpTime", "CalcUpTime".
    static constexpr int counterCount = 5;
    using Counters = std::array<qint64, counterCount>;

    // The counters live in the group of this agent version; a missing or non-numeric value
    // reads as 0.
    void loadCounters();
    // Writes the counters as 64-bit integers and flushes them to storage at once.
    void saveCounters();
    // What saveCounters() does, into any settings object; the crash's counters take this way
    // too.
    static void storeCounters(QSettings* settings, const Counters& counters);
    // Adds this run's processor time to the up-time and its wall-clock time since process
    // creation to the calculated up-time; unchanged when the system does not tell.
    void updateUpTime();

protected:
    CerBase();

    // a + b, held at the 64-bit limits instead of overflowing: the counters and times of a
    // store that has reached them stay there.
    static qint64 saturatedSum(qint64 a, qint64 b);

    qint64 m_startCount = 0;
    qint64 m_crashCount = 0;
    qint64 m_cleanCloseCount = 0;
    qint64 m_upTime = 0;               // 100-ns units
    qint64 m_calcUpTime = 0;           // 100-ns units
    qint64 m_currentSessionLength = 0; // seconds, not persisted
    QSettings* m_settings = nullptr;

private:
    Q_DISABLE_COPY(CerBase)
};

// Makes the crash path of the reporter run when the process faults (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT); the process then ends by that signal. Installs once.
void installCrashHandler();
