#include "Config.h"
#include "DpiAwareness.h"
#include "Logging.h"

#include <QApplication>
#include <QCoreApplication>
#include <QScopedPointer>
#include <QStringList>

int main(int argc, char* argv[])
{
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
    } else {
        app.reset(new QCoreApplication(argc, argv));
    }

    config.showHelpIfAsked();
    setupLogging(config);

    const int result = app->exec();
    app.reset();
    return result;
}
