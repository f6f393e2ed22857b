#include "TerminationHandler.h"

#include "AppLogging.h"
#include "CrashSignals.h"

namespace {
constexpr int CycleMs = 100;
constexpr int CyclesPerSecond = 1000 / CycleMs;
}

TerminationHandler::TerminationHandler(int exitTimeout, QObject* parent)
    : QThread(parent)
    , m_exitTimeout(exitTimeout)
{
}

void TerminationHandler::run()
{
    qCDebug(lcApp) << "TerminationHandler start";
    // The flag is tested before each sleep only: the plug-ins get exactly the timeout, and a
    // timeout of zero or less allows them no time at all.
    // Counted in 64 bits: a timeout of more than 214748364 s must not wrap to an instant abort.
    const qint64 cycles = qint64(m_exitTimeout) * CyclesPerSecond;
    for (qint64 cycle = 0; cycle < cycles; ++cycle) {
        if (isInterruptionRequested())
            return;
        msleep(CycleMs);
    }
    qCCritical(lcApp) << "Unable to terminate Agent normally in" << m_exitTimeout
                      << "seconds, abnormal termination";
    // An abnormal end, not a crash: the crash reporter counts only the start.
    Platform::abortWithoutReport();
}
