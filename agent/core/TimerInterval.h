#pragma once

#include <QtGlobal>

#include <limits>

// Seconds as taken from the command line, without validation, to a timer's milliseconds: a
// product beyond an int saturates instead of wrapping into a short or negative interval.
inline int millisecondsFromSeconds(int seconds)
{
    return int(qBound<qint64>(std::numeric_limits<int>::min(), qint64(seconds) * 1000,
                              std::numeric_limits<int>::max()));
}
