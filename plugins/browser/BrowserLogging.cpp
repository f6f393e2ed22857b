/*
 * Creates the logging category on first call, then reuses it.
 */
#include "BrowserLogging.h"

const QLoggingCategory& lcBrowser()
{
    static const QLoggingCategory category("agent.browser");
    return category;
}
