#pragma once

#include <climits>
#include <string>

// The session counters as a crash leaves them: this crash counted, this run's times added.
struct CrashCounters
{
    long long startCount = 0;
    long long crashCount = 0;
    long long cleanCloseCount = 0;
    long long upTime = 0;        // 100-ns units
    long long calcUpTime = 0;    // 100-ns units
    long long sessionLength = 0; // seconds
};

// The command lines of a crash: the sender's, and the recorder's, which is the crashed program
// started again to store the counters. Filled on the crash path, so nothing here is allocated:
// the texts that only the crash knows get room of their own, the others point into the plan.
struct CrashCommandLines
{
    static constexpr int senderArgumentCount = 24;

    char productInformation[512];
    char dumpPath[2 * PATH_MAX];
    char calcUpTime[24];
    char crashCount[24];
    char lcid[24];
    char counters[5][24];
    char settingsPath[256];

    // The program's path first, then its arguments and a null pointer.
    const char* sender[1 + senderArgumentCount + 1];
    const char* recorder[8 + senderArgumentCount + 1];
};

// Everything a crash report needs that can be known before the crash, prepared where the heap
// may still be used: paths, the user id and the product's details, as the bytes that the
// programs get. At the crash, fill() adds the counters and the dump's path with system calls
// alone. Nothing changes a plan once it is made.
class CrashReportPlan
{
public:
    static constexpr char dumpFileName[] = "KrvaLicensingAgent.dmp";

    struct Texts
    {
        std::string programPath;  // this program, argument 0 of the recorder
        std::string settingsFile; // where the session counters are stored
        std::string senderPath;
        std::string localeDir;    // the sender's working directory; empty: where the process is
        std::string productFile;  // the value of "/FRNTOKEN"
        std::string userId;       // the value of "/QJ7USERID"
        std::string productName;
        std::string productVersion;
        std::string licenseName;
        std::string serialNumber;
        unsigned long lcid = 1033;
    };

    explicit CrashReportPlan(Texts texts);

    // The command lines for these counters and the dump this process wrote (`writtenDump`, empty
    // when none). Async-signal-safe; reads the temporary directory's variable and the current
    // directory when no dump was written or its path is relative.
    void fill(const CrashCounters& counters, const char* writtenDump, CrashCommandLines* lines) const;

    const char* senderPath() const { return m_texts.senderPath.c_str(); }
    const char* localeDir() const { return m_texts.localeDir.c_str(); }

private:
    Texts m_texts;
};
