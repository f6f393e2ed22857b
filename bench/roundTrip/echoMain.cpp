// The echo peer of krva-bench-roundtrip, a process of its own like the agent:
//
//     krva-bench-echo ws://127.0.0.1:PORT

#include "EchoClient.h"

#include <QCoreApplication>
#include <QUrl>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 2) {
        std::fprintf(stderr, "usage: krva-bench-echo URL\n");
        return 2;
    }
    EchoClient echo;
    QObject::connect(&echo, &EchoClient::closed, &app, &QCoreApplication::quit);
    echo.open(QUrl(arguments.at(1)));
    return QCoreApplication::exec();
}
