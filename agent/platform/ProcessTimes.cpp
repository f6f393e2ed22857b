#include "ProcessTimes.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace Platform {

namespace {

constexpr qint64 kNanosecondsPerUnit = 100;
constexpr qint64 kUnitsPerSecond = 10000000;

qint64 toUnits(const timeval& value)
{
    return qint64(value.tv_sec) * kUnitsPerSecond + qint64(value.tv_usec) * 10;
}

qint64 toUnits(const timespec& value)
{
    return qint64(value.tv_sec) * kUnitsPerSecond + qint64(value.tv_nsec) / kNanosecondsPerUnit;
}

// The start time of the process in clock ticks after boot: field 22 of /proc/self/stat. The
// command name (field 2) may hold blanks and parentheses, so fields are counted after its
// closing parenthesis, the last one in the line.
bool startTimeTicks(qint64* ticks)
{
    char buffer[1024];
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t length;
    do {
        length = ::read(fd, buffer, sizeof buffer - 1);
    } while (length < 0 && errno == EINTR);
    ::close(fd);
    if (length <= 0)
        return false;
    buffer[length] = '\0';

    const char* position = nullptr;
    for (const char* p = buffer; *p; ++p) {
        if (*p == ')')
            position = p;
    }
    if (!position)
        return false;
    ++position;

    // After ")" come field 3 (state) onwards; field 22 is the 20th of them.
    int field = 2;
    while (*position && field < 22) {
        while (*position == ' ')
            ++position;
        if (!*position)
            return false;
        ++field;
        if (field == 22)
            break;
        while (*position && *position != ' ')
            ++position;
    }
    if (field != 22 || *position < '0' || *position > '9')
        return false;
    qint64 value = 0;
    for (; *position >= '0' && *position <= '9'; ++position)
        value = value * 10 + (*position - '0');
    *ticks = value;
    return true;
}

} // namespace

bool currentProcessTimes(ProcessTimes* times)
{
    rusage usage {};
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return false;

    qint64 startTicks = 0;
    if (!startTimeTicks(&startTicks))
        return false;
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0)
        return false;

    // The start time counts from boot, on the clock that includes suspended time; its distance
    // from now, taken from the current wall-clock time, gives the creation time.
    timespec sinceBoot {};
    timespec now {};
    if (::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    const qint64 startSinceBoot = startTicks / ticksPerSecond * kUnitsPerSecond
        + startTicks % ticksPerSecond * kUnitsPerSecond / ticksPerSecond;
    const qint64 age = toUnits(sinceBoot) - startSinceBoot;

    times->creationTime = toUnits(now) - age;
    times->kernelTime = toUnits(usage.ru_stime);
    times->userTime = toUnits(usage.ru_utime);
    return true;
}

qint64 currentSystemTime()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return toUnits(now);
}

} // namespace Platform
