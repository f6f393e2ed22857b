// Measures request round trips on loopback: the service double sends init requests one after
// another, each waiting for its reply, first to the real agent and then to a bare WebSocket peer
// that sends every frame straight back. Prints requests per second and p50/p99 latency of both,
// and their ratio.
//
//     krva-bench-roundtrip [--requests N]

#include "ServiceDouble.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The result of one measure() run, filled only when every request was answered.
struct Figures
{
    double requestsPerSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
};

// Handles this thread's events between checks, so the sockets served here keep moving during the
// wait. The condition is tested before the clock: one that already holds succeeds even with a
// timeout of 0.
bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

// Sends count requests, each after the answer to the one before; the answer is the next text
// the double receives.
bool measure(ServiceDouble& service, int count, Figures* figures)
{
    std::vector<double> latencies;
    latencies.reserve(count);
    QElapsedTimer total;
    total.start();
    for (int id = 1; id <= count; ++id) {
        // Read before sending, so that the answer shows as a count above this one. The answer's
        // messageId is not compared, so any text that arrives in between would end the wait.
        const int before = service.receivedTexts().size();
        QElapsedTimer one;
        one.start();
        service.sendText(QStringLiteral(R"({"messageId":%1,"init":{"sdkId":"4242","locale":"en-US"}})").arg(id));
        // The 5 seconds apply to each request, not to the whole run.
        if (!waitFor([&] { return service.receivedTexts().size() > before; }, 5000))
            return false;
        latencies.push_back(one.nsecsElapsed() / 1e6);
        // Keeps the records from growing with the request count. No request is outstanding here
        // and `before` is read afresh in the next pass, so clearing cannot hide an answer. The
        // time it takes counts towards the total but not towards a latency.
        if (service.receivedTexts().size() > 1000)
            service.clearRecords();
    }
    const double seconds = total.nsecsElapsed() / 1e9;
    std::sort(latencies.begin(), latencies.end());
    figures->requestsPerSecond = count / seconds;
    // Indexes into the sorted latencies: 5000 of them give index 2500 for p50 and 4950 for p99. An
    // empty list would be read out of bounds, so count must be at least 1.
    figures->p50Ms = latencies[latencies.size() / 2];
    figures->p99Ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    return true;
}

// The child side of the second run: main() starts this same program with --echo and the double's
// URL. The event loop runs until the connection closes or the parent kills the process.
int runEcho(const QUrl& url)
{
    QWebSocket socket;
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket,
                     [&socket](const QString& frame) { socket.sendTextMessage(frame); });
    QObject::connect(&socket, &QWebSocket::disconnected, qApp, &QCoreApplication::quit);
    socket.open(url);
    return QCoreApplication::exec();
}

void print(const char* name, const Figures& figures)
{
    std::printf("%-12s %10.0f req/s   p50 %7.3f ms   p99 %7.3f ms\n", name, figures.requestsPerSecond, figures.p50Ms,
                figures.p99Ms);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("requests"), QStringLiteral("Requests per run."), QStringLiteral("count"),
                      QStringLiteral("5000")});
    parser.addOption({QStringLiteral("echo"), QStringLiteral("Run as the echo peer of this URL."), QStringLiteral("url")});
    parser.process(app);
    if (parser.isSet(QStringLiteral("echo")))
        return runEcho(QUrl(parser.value(QStringLiteral("echo"))));
    // Text that is no number converts to 0 and is raised to 1 like any smaller value, which keeps
    // measure() from working on an empty list.
    const int count = std::max(1, parser.value(QStringLiteral("requests")).toInt());

    // The agent's home, configuration and temporary directories point into this directory, which
    // is removed when main() returns.
    QTemporaryDir world;
    QDir(world.path()).mkpath(QStringLiteral("home"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), world.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), world.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("ALLUSERSPROFILE"), world.path());
    environment.insert(QStringLiteral("TMPDIR"), world.path());

    Figures agentFigures;
    {
        // The block ends the double and the agent before the echo run starts, so the two peers
        // never compete for the processor.
        ServiceDouble service;
        service.listen();
        service.writeConfigFile(world.path());
        QProcess agent;
        agent.setProcessEnvironment(environment);
        agent.start(QStringLiteral(KRVA_AGENT_PATH), {QStringLiteral("--no-gui")});
        if (!waitFor([&] { return !service.receivedTexts().isEmpty(); }, 10000)) {
            std::fprintf(stderr, "the agent did not register\n");
            return 1;
        }
        // Drops the text that signalled the registration, so the run starts with empty records.
        service.clearRecords();
        if (!measure(service, count, &agentFigures)) {
            std::fprintf(stderr, "the agent stopped answering\n");
            return 1;
        }
        agent.kill();
        agent.waitForFinished();
    }

    Figures echoFigures;
    {
        ServiceDouble service;
        service.listen();
        QProcess echo;
        echo.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--echo"), service.url().toString()});
        // The echo peer sends nothing of its own accord, so the connection itself is the sign that
        // it is ready, not a first text.
        if (!waitFor([&] { return service.hasClient(); }, 10000)) {
            std::fprintf(stderr, "the echo peer did not connect\n");
            return 1;
        }
        if (!measure(service, count, &echoFigures)) {
            std::fprintf(stderr, "the echo peer stopped answering\n");
            return 1;
        }
        echo.kill();
        echo.waitForFinished();
    }

    std::printf("%d sequential init requests on loopback\n", count);
    print("agent", agentFigures);
    print("bare echo", echoFigures);
    // Above 1 the agent is the faster one; 4000 against 8000 requests per second prints 0.50.
    std::printf("agent / echo throughput: %.2f\n", agentFigures.requestsPerSecond / echoFigures.requestsPerSecond);
    return 0;
}
