/*
 * Runs in a fresh process that the crashed one starts: it checks the command line, stores the five
 * counters in the named settings file through CerBase::storeCounters(), and logs the sender's
 * arguments. The exit status reports how far it got.
 */
#include "CrashRecorder.h"

#include "AppLogging.h"
#include "CerBase.h"
#include "Config.h"
#include "Logging.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QStringList>

#include <cstring>

namespace {

constexpr int kSettingsFileIndex = 2;
constexpr int kFirstCounterIndex = 3;
// Five counters from index 3 fill 3 to 7, so the sender's arguments start at 8 and end at 31.
constexpr int kFirstSenderArgumentIndex = 8;

} // namespace

bool isCrashRecorderCommandLine(int argc, char** argv)
{
    return argc > 1 && std::strcmp(argv[1], crashRecorderSwitch) == 0;
}

int runCrashRecorder(int argc, char** argv)
{
    if (argc != crashRecorderArgumentCount || !isCrashRecorderCommandLine(argc, argv))
        return 2;
    // All counters are parsed before the settings are opened, so one malformed number leaves the
    // stored values as they were.
    CerBase::Counters counters;
    for (int i = 0; i < CerBase::counterCount; ++i) {
        bool ok = false;
        counters[i] = QByteArray(argv[kFirstCounterIndex + i]).toLongLong(&ok);
        if (!ok)
            return 2;
    }

    QCoreApplication app(argc, argv);
    // The agent's own logging, so that the list lands where the crashed agent's lines went.
    Config config({QCoreApplication::applicationFilePath()});
    setupLogging(config);

    QSettings settings(QFile::decodeName(argv[kSettingsFileIndex]), QSettings::IniFormat);
    CerBase::storeCounters(&settings, counters);

    QStringList arguments;
    for (int i = kFirstSenderArgumentIndex; i < argc; ++i)
        arguments.append(QFile::decodeName(argv[i]));
    qCDebug(lcApp) << arguments;

    // storeCounters() has synced by now, so the status already covers the write to the file.
    return settings.status() == QSettings::NoError ? 0 : 1;
}
