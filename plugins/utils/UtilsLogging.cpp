/*
 * Gives qCDebug its one shared category object.
 */
#include "UtilsLogging.h"

const QLoggingCategory& lcUtils()
{
    // Built at the first call; initialization is thread-safe.
    static const QLoggingCategory category("agent.utils");
    return category;
}
