// Sets up logging exactly as the agent does, logs one line per level and tells on standard
// error which log directory the settings were given.
#include "AppLogging.h"
#include "Config.h"
#include "Logging.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    Config config(app.arguments());
    setupLogging(config);

    qCDebug(lcApp) << "probe debug";
    qCInfo(lcApp) << "probe info";
    qCWarning(lcApp) << "probe warning" << 7;

    std::fprintf(stderr, "logDir=%s\n", qPrintable(config.logDir().path()));
    return 0;
}
