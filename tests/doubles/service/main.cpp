// krva-service-double: a stand-in for the licensing service, for demos and end-to-end runs.
//
//   krva-service-double [--port N] [--all-users-profile DIR] [--script FILE]
//                       [--timeout SECONDS] [--quiet-ms MS]
//
// Listens on 127.0.0.1 (a free port unless --port), optionally writes the service configuration
// file under DIR (point the agent's ALLUSERSPROFILE there), then plays the script's request
// texts, one JSON text per line, to the first agent that connects. Exit status: 0 when the agent
// disconnects after the script, 1 when it disconnects earlier, 2 on a time-out, 3 on a setup error.

#include "ServiceDouble.h"
#include "SessionScript.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("krva-service-double"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Stand-in for the licensing service: plays request texts to the agent."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port to listen on (default: a free one)."),
                                        QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption profileOption(QStringLiteral("all-users-profile"),
                                           QStringLiteral("Write the service configuration file under this directory."),
                                           QStringLiteral("dir"));
    const QCommandLineOption scriptOption(QStringLiteral("script"),
                                          QStringLiteral("File of request texts, one JSON text per line."),
                                          QStringLiteral("file"));
    const QCommandLineOption timeoutOption(QStringLiteral("timeout"),
                                           QStringLiteral("Seconds to wait for the agent, each reply and the end (0: for ever)."),
                                           QStringLiteral("seconds"), QStringLiteral("30"));
    const QCommandLineOption quietOption(QStringLiteral("quiet-ms"),
                                         QStringLiteral("Pause after a request that gets no reply."),
                                         QStringLiteral("ms"), QStringLiteral("500"));
    parser.addOptions({ portOption, profileOption, scriptOption, timeoutOption, quietOption });
    parser.process(app);

    QTextStream out(stdout);
    QTextStream err(stderr);

    QStringList requests;
    if (parser.isSet(scriptOption)) {
        QFile script(parser.value(scriptOption));
        if (!script.open(QIODevice::ReadOnly | QIODevice::Text)) {
            err << "cannot read the script " << script.fileName() << Qt::endl;
            return 3;
        }
        for (const QString& line : QString::fromUtf8(script.readAll()).split(QLatin1Char('\n'))) {
            if (!line.trimmed().isEmpty())
                requests << line.trimmed();
        }
    }

    ServiceDouble service;
    if (!service.listen(quint16(parser.value(portOption).toUInt()))) {
        err << "cannot listen on 127.0.0.1:" << parser.value(portOption) << Qt::endl;
        return 3;
    }
    out << "# listening on " << service.address() << Qt::endl;

    if (parser.isSet(profileOption)) {
        const QString directory = parser.value(profileOption);
        if (!service.writeConfigFile(directory)) {
            err << "cannot write " << ServiceDouble::configFilePath(directory) << Qt::endl;
            return 3;
        }
        out << "# service configuration " << ServiceDouble::configFilePath(directory) << Qt::endl;
    }

    SessionScript session(&service, requests, parser.value(timeoutOption).toInt() * 1000,
                          parser.value(quietOption).toInt(), out);
    QObject::connect(&session, &SessionScript::finished, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    session.start();
    return app.exec();
}
