/*
 * Runs the requested window manager as a child process and uses a separate X connection to see
 * when it has taken over the display. The destructor asks it to end and kills it if it is still
 * there after 5 seconds.
 */
#include "TestWindowManager.h"

#include "X11Desktop.h"

#include <cstdio>

TestWindowManager::~TestWindowManager()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

QString TestWindowManager::requested()
{
    return qEnvironmentVariable("KRVA_TEST_WINDOW_MANAGER");
}

bool TestWindowManager::start(int timeoutMs)
{
    const QString name = requested();
    if (name.isEmpty())
        return true;
    X11Desktop desktop;
    // A manager already present would satisfy the wait below in place of the one started here.
    if (!desktop.isConnected() || desktop.windowManagerRunning()) {
        std::fprintf(stderr, "no display, or a window manager runs on it already\n");
        return false;
    }
    // Its messages about menus and themes that it does not find are of no interest here.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(name, { QStringLiteral("--sm-disable") });
    if (!process.waitForStarted(timeoutMs)) {
        std::fprintf(stderr, "%s does not start: %s\n", qPrintable(name), qPrintable(process.errorString()));
        return false;
    }
    // A started process does not manage the display yet. This wait has the full timeout again, so
    // the default 20000 ms allows about 40 seconds in all.
    if (!desktop.waitForWindowManager(timeoutMs)) {
        std::fprintf(stderr, "%s does not manage the display\n", qPrintable(name));
        return false;
    }
    return true;
}
