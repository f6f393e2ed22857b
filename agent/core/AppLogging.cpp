/*
 * Creates the logging category on first use and then shares it.
 */
#include "AppLogging.h"

const QLoggingCategory& lcApp()
{
    static const QLoggingCategory category("agent.app");
    return category;
}
