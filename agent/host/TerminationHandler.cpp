#include "TerminationHandler.h"

#include "AppLogging.h"

#include <cstdlib>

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
    for (int cycle = 0; cycle < m_exitTimeout * CyclesPerSecond; ++cycle) {
        if (isInterruptionRequested())
            return;
        msleep(CycleMs);
    }
    qCCritical(lcApp) << "Unable to terminate Agent normally in" << m_exitTimeout
                      << "seconds, abnormal termination";
    std::abort();
}
