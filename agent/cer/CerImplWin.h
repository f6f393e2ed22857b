#pragma once

#include "CerBase.h"
#include "CrashReportPlan.h"
#include "CrashSignals.h"

#include <QStringList>

#include <atomic>
#include <memory>

// The crash reporter of this platform. Holds the report's details and runs the crash path:
// dump, counters, then the sender "crashpost.exe" from the program's "CER" directory.
//
// The crash path uses no heap and takes no lock, since the fault may have left either held:
// whatever the report names is prepared into a CrashReportPlan when the reporter is made and
// whenever its details change, and the crash adds only numbers and the dump's path. The counters
// are stored by the program started afresh (CrashRecorder.h).
class CerImplWin : public CerBase
{
public:
    // Counts the start and saves the counters at once.
    CerImplWin();
    // Counts a clean close with this run's times.
    ~CerImplWin() override;

    // "fr_FR" is stored as "fr-FR"; an empty name is stored and stands for the user's default
    // locale. The LCID follows when the locale is known, and stays otherwise, with a warning.
    void setLocale(QString locale) override;
    void setEnabled(bool enabled) override;
    void setProductName(const std::string& name) override;
    void setProductVersion(const std::string& version) override;
    void setLicenseName(const std::string& name) override;
    // An empty value stores "SERIAL-NUMBER-UNKNOWN".
    void setSerialNumber(const std::string& serialNumber) override;

    bool isEnabled() const { return m_enabled; }
    QString locale() const { return m_locale; }
    quint32 lcid() const { return m_lcid; }

    // The crash path, on the faulting thread, with system calls alone. Does nothing when
    // "KESTROVA_CER_DISABLE" is non-empty or reports are off.
    void onCrash(const Platform::CrashInfo& info);
    void writeMiniDump(const Platform::CrashInfo& info);
    // Starts the recorder and waits up to 10 s for the counters to be stored; kills it after that.
    void storeCrashCounters(const CrashCommandLines& lines);
    // Starts the sender in the locale directory and waits up to 30 s; kills it after that.
    void runReporter(const CrashReportPlan& plan, const CrashCommandLines& lines);
    // The sender's 24 arguments as a crash now would give them: twelve switches, each followed
    // by its value.
    QStringList reporterArguments() const;

    // The dump this process wrote; before one is written, where it would go, or an empty text
    // when something is there already: the sender gets no file that this process did not write.
    QString dumpFilePath() const;
    QString reporterPath() const;
    QString localeDir() const;
    QString productFilePath() const;

private:
    // Everything of the report that does not wait for the crash, from the details as they are.
    std::unique_ptr<CrashReportPlan> makePlan() const;
    // Makes a plan and hands it to the crash path.
    void prepareReport();
    // The plan in force, held so that preparing another does not free it under the crash path.
    const CrashReportPlan* holdPlan();
    CrashCounters crashCounters() const;

    std::atomic<const CrashReportPlan*> m_plan {nullptr};
    std::atomic<const CrashReportPlan*> m_planInUse {nullptr};
    // Read by the crash path on whichever thread faults.
    std::atomic<bool> m_enabled {false};
    quint32 m_lcid = 1033;
    QString m_locale;
    std::string m_productName;
    std::string m_productVersion;
    std::string m_licenseName;
    std::string m_serialNumber;
    // Filled on the crash path, where nothing may be allocated.
    char m_writtenDumpPath[4096] = {};
};
