/*
 * Loads five run counters from the user's settings when the reporter is built and writes them back
 * when it is destroyed, under a group named after the agent version. The subclass changes them in
 * between: it counts the start, the crash or the clean close, and calls updateUpTime() for the
 * times.
 */
#include "CerBase.h"

#include "AgentVersion.h"
#include "CerImplWin.h"
#include "ProcessTimes.h"

#include <QSettings>

#include <iterator>
#include <limits>

namespace {

// Position is the only link between a key and its counter: loadCounters(), saveCounters() and the
// recorder's command line all list the counters in this order.
const char* const kCounterKeys[] = {"StartCount", "CrashCount", "CleanCloseCount", "UpTime", "CalcUpTime"};
constexpr qint64 kUnitsPerSecond = 10000000;

} // namespace

CerBase* CerBase::instance()
{
    static CerImplWin reporter;
    return &reporter;
}

CerBase::CerBase()
    : m_settings(new QSettings(QSettings::NativeFormat, QSettings::UserScope,
                               QStringLiteral("Kestrova"), QStringLiteral("Kestrova Licensing Manager")))
{
    loadCounters();
}

CerBase::~CerBase()
{
    // The subclass's destructor has already run, so the clean close and the times it added are
    // part of this save.
    saveCounters();
    delete m_settings;
}

void CerBase::loadCounters()
{
    qint64* const counters[] = {&m_startCount, &m_crashCount, &m_cleanCloseCount, &m_upTime, &m_calcUpTime};
    m_settings->beginGroup(QLatin1String(AgentVersion));
    for (std::size_t i = 0; i < std::size(kCounterKeys); ++i) {
        bool ok = false;
        const qint64 value = m_settings->value(QLatin1String(kCounterKeys[i])).toLongLong(&ok);
        *counters[i] = ok ? value : 0;
    }
    m_settings->endGroup();
}

void CerBase::saveCounters()
{
    storeCounters(m_settings, {m_startCount, m_crashCount, m_cleanCloseCount, m_upTime, m_calcUpTime});
}

void CerBase::storeCounters(QSettings* settings, const Counters& counters)
{
    static_assert(std::size(kCounterKeys) == counterCount, "a key for every counter");
    settings->beginGroup(QLatin1String(AgentVersion));
    for (int i = 0; i < counterCount; ++i)
        settings->setValue(QLatin1String(kCounterKeys[i]), counters[i]);
    settings->endGroup();
    settings->sync();
}

qint64 CerBase::saturatedSum(qint64 a, qint64 b)
{
    qint64 sum = 0;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    // A sum overflows only when both operands have the same sign, so the sign of b picks the
    // limit: the maximum plus 1 stays at the maximum.
    return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
}

// Each call adds the whole time since process creation, so a second call in one run would count
// that time twice.
void CerBase::updateUpTime()
{
    Platform::ProcessTimes times;
    if (!Platform::currentProcessTimes(&times))
        return;
    m_upTime = saturatedSum(m_upTime, saturatedSum(times.kernelTime, times.userTime));
    const qint64 sinceCreation = Platform::currentSystemTime() - times.creationTime;
    m_calcUpTime = saturatedSum(m_calcUpTime, sinceCreation);
    m_currentSessionLength = sinceCreation / kUnitsPerSecond;
}
