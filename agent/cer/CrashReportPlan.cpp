/*
 * Turns the texts prepared before a crash and the numbers known only at the crash into two
 * argument vectors, one for the sender and one for the recorder. fill() formats numbers and
 * patterns into the caller's buffers, builds the sender's vector, then repeats its arguments at
 * the end of the recorder's. The vectors hold pointers into the plan and into the
 * CrashCommandLines object, so both must outlive their use.
 */
#include "CrashReportPlan.h"

#include "AgentVersion.h"
#include "CrashRecorder.h"
#include "DumpWriter.h"
#include "FixedText.h"

#include <utility>

namespace {

const char kProductName[] = "Kestrova Licensing Manager";
const char kProductInformation[] =
    "\"<ProductInformation name=\"%1\" build_version=\"%2\" registry_version=\"%3\" registry_localeID=\"%4\""
    " uptime=\"%5\" session_start_count=\"%6\" session_clean_close_count=\"%7\" current_session_length=\"%8\"  />\"";
const char kSettingsPath[] = "SOFTWARE\\Kestrova\\%1\\%2\\Dovrenkey\\CustomerErrorReport";

// Replaces "%1" to "%9" by the values in one pass, as QString::arg() with as many values does.
const char* expand(const char* pattern, const char* const* values, int count, char* buffer, std::size_t size)
{
    Platform::FixedText text(buffer, size);
    for (const char* p = pattern; *p; ++p) {
        // "%1" gives index 0. A placeholder without a value, such as "%3" when count is 2, is
        // copied as it stands. Reading p[1] stays inside the pattern, because at its last
        // character that is the terminating NUL.
        const int index = p[0] == '%' && p[1] >= '1' && p[1] <= '9' ? p[1] - '1' : -1;
        if (index >= 0 && index < count) {
            // Inserted text is not scanned again, so a "%2" inside a value stays literal.
            text.append(values[index]);
            ++p;
        } else {
            text.append(p, 1);
        }
    }
    return text.text();
}

const char* decimal(long long value, char* buffer, std::size_t size)
{
    return Platform::FixedText(buffer, size).appendDecimal(value).text();
}

} // namespace

CrashReportPlan::CrashReportPlan(Texts texts)
    : m_texts(std::move(texts))
{
}

void CrashReportPlan::fill(const CrashCounters& counters, const char* writtenDump, CrashCommandLines* lines) const
{
    // These buffers may be local because expand() copies their text into productInformation.
    // Numbers that the vectors point to are written into `lines` instead. The longest 64-bit value
    // takes 20 characters and a NUL, so 24 bytes are enough.
    char upTime[24];
    char startCount[24];
    char cleanCloseCount[24];
    char sessionLength[24];
    // Formatted first because both the product information and the "/APPLOCALEID" argument use
    // this text.
    Platform::FixedText(lines->lcid, sizeof lines->lcid).appendUnsigned(m_texts.lcid);
    const char* const information[] = {
        kProductName,
        AgentVersion,
        "VRNV2",
        lines->lcid,
        decimal(counters.upTime, upTime, sizeof upTime),
        decimal(counters.startCount, startCount, sizeof startCount),
        decimal(counters.cleanCloseCount, cleanCloseCount, sizeof cleanCloseCount),
        decimal(counters.sessionLength, sessionLength, sizeof sessionLength),
    };
    expand(kProductInformation, information, 8, lines->productInformation, sizeof lines->productInformation);
    const char* const product[] = {kProductName, AgentVersion};
    expand(kSettingsPath, product, 2, lines->settingsPath, sizeof lines->settingsPath);

    Platform::FixedText dumpPath(lines->dumpPath, sizeof lines->dumpPath);
    Platform::appendReportedDumpPath(dumpPath, writtenDump, dumpFileName);
    decimal(counters.calcUpTime, lines->calcUpTime, sizeof lines->calcUpTime);
    decimal(counters.crashCount, lines->crashCount, sizeof lines->crashCount);

    const char* const sender[] = {
        m_texts.senderPath.c_str(),
        "/APPXML", lines->productInformation,
        "/DMP", lines->dumpPath,
        "/FRNTOKEN", m_texts.productFile.c_str(),
        "/CALUPTIME", lines->calcUpTime,
        "/COUNT", lines->crashCount,
        "/APPLOCALEID", lines->lcid,
        "/QJ7USERID", m_texts.userId.c_str(),
        "/FEATURENAME", m_texts.productName.c_str(),
        "/FEATUREVER", m_texts.productVersion.c_str(),
        "/APPCDATA", m_texts.licenseName.c_str(),
        "/SERIALNUM", m_texts.serialNumber.c_str(),
        "/CERSETTINGSPATH", lines->settingsPath,
        nullptr,
    };
    // Ties the list to the array: the path, 24 arguments and the null pointer make 26 entries.
    // Adding a switch means changing senderArgumentCount and the recorder's argument count as
    // well.
    static_assert(sizeof sender == sizeof lines->sender, "the sender's command line");
    for (std::size_t i = 0; i < sizeof sender / sizeof *sender; ++i)
        lines->sender[i] = sender[i];

    // The counters in the order the settings keep them.
    const long long stored[] = {counters.startCount, counters.crashCount, counters.cleanCloseCount,
                                counters.upTime, counters.calcUpTime};
    // The recorder reads by fixed index: 0 to 2 are the program, the switch and the settings file,
    // 3 to 7 the counters, 8 to 31 the sender's arguments, and 32 the closing null pointer.
    int next = 0;
    lines->recorder[next++] = m_texts.programPath.c_str();
    lines->recorder[next++] = crashRecorderSwitch;
    lines->recorder[next++] = m_texts.settingsFile.c_str();
    for (int i = 0; i < 5; ++i)
        lines->recorder[next++] = decimal(stored[i], lines->counters[i], sizeof lines->counters[i]);
    // Starts at 1 to leave out the sender's path, which the recorder does not take.
    for (int i = 1; i <= CrashCommandLines::senderArgumentCount; ++i)
        lines->recorder[next++] = lines->sender[i];
    lines->recorder[next] = nullptr;
    static_assert(sizeof lines->recorder / sizeof *lines->recorder == crashRecorderArgumentCount + 1,
                  "the recorder's command line");
}
