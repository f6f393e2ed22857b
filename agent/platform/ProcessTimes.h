#pragma once

#include <QtGlobal>

namespace Platform {

// Times of the running process, each a count of 100 ns. The creation time is a point in time
// on the scale of currentSystemTime(); kernel and user time are the processor time spent.
struct ProcessTimes
{
    qint64 creationTime = 0;
    qint64 kernelTime = 0;
    qint64 userTime = 0;
};

// Fills `times` for the running process. False, with `times` untouched, when the system does
// not tell. Uses only open/read/close and plain system calls, so it may run on the crash path.
bool currentProcessTimes(ProcessTimes* times);

// The current time in UTC as a count of 100 ns since 1970-01-01.
qint64 currentSystemTime();

} // namespace Platform
