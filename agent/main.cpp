#include "CerBase.h"
#include "CommandProcessor.h"
#include "Config.h"
#include "CrashRecorder.h"
#include "DpiAwareness.h"
#include "Logging.h"
#include "PluginsManager.h"

#include <QApplication>
#include <QCoreApplication>
#include <QScopedPointer>
#include <QStringList>

int main(int argc, char* argv[])
{
    // A crashed agent starts its program again for the part of the report that needs Qt.
    if (isCrashRecorderCommandLine(argc, argv))
        return runCrashRecorder(argc, argv);

    // The start is counted in every mode, before anything else can fail.
    CerBase* crashReporter = CerBase::instance();
    if (qEnvironmentVariableIsEmpty("CER_LIC_DISABLE"))
        installCrashHandler();

    // Sets the plug-in search paths, which needs no application object.
    PluginsManager pluginsManager;

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromUtf8(argv[i]));

    // Parsed before any application object exists, so Qt's own options are refused too.
    Config config(arguments);

    QScopedPointer<QCoreApplication> app;
    if (config.isGuiMode()) {
        Platform::setProcessDpiAware();
        // A plug-in hosts web views; they need shared contexts set before the application.
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        auto* guiApp = new QApplication(argc, argv);
        // Windows come and go with requests; the agent lives on without them.
        guiApp->setQuitOnLastWindowClosed(false);
        app.reset(guiApp);
        crashReporter->setEnabled(true);
    } else {
        app.reset(new QCoreApplication(argc, argv));
    }

    config.showHelpIfAsked();
    setupLogging(config);

    pluginsManager.globalInfo = &config;
    CommandProcessor commandProcessor(&config, &pluginsManager);

    // Each step of the shutdown runs in a later pass of the event loop: the link's last events
    // are done with before the plug-ins go, and the plug-ins are gone before the loop ends.
    QObject::connect(&commandProcessor, SIGNAL(closed()), &pluginsManager, SLOT(quit()), Qt::QueuedConnection);
    QObject::connect(&pluginsManager, SIGNAL(closed()), app.data(), SLOT(quit()), Qt::QueuedConnection);

    const int result = app->exec();
    // The command processor goes first (it is declared last); the application follows it.
    return result;
}
