/*
 * Points HOME and the XDG directories into the temporary directory, because XDG values inherited
 * from the user's session would take precedence over HOME.
 */
#include "BrowserTestEnvironment.h"

#include <QCoreApplication>

BrowserTestEnvironment::BrowserTestEnvironment()
{
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/.cache")).toLocal8Bit());
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}
