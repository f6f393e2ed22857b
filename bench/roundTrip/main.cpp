// Measures the agent against an echo peer that does the same work with the field's common
// libraries (see EchoClient): both run as processes of their own, each talking to its own
// service driver on loopback. Rounds alternate between the two, and the table shows medians
// across rounds:
//   - small init requests one at a time (rate, p50, p99) and 64 in flight (rate, CPU per request
//     of the peer process);
//   - update requests of 1 KB, 64 KB and 1 MB, one at a time (rate, p50);
//   - the peak memory that one update request of 16 MB, and one of 64 MB, adds to a fresh peer,
//     as a multiple of its frame as it arrives (the frame's base64 text), once per peer.
//
//     krva-bench-roundtrip [--agent PATH] [--rounds N] [--requests N] [--quick] [--no-memory]

#include "Figures.h"
#include "ServiceDriver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int SmallSize = 60;
constexpr int StartTimeoutMs = 15000;
// Bytes sent per run of large requests, for each small request a run has.
constexpr qint64 LargeBytesPerRequest = 800;
constexpr int MinimumRequests = 5;

struct Scenario
{
    QString name;
    QString kind;
    int size;
    int window;
};

const Scenario Scenarios[] = {
    {QStringLiteral("init 60 B, one at a time"), QStringLiteral("init"), SmallSize, 1},
    {QStringLiteral("init 60 B, 64 in flight"), QStringLiteral("init"), SmallSize, 64},
    {QStringLiteral("update 1 KB, one at a time"), QStringLiteral("update"), 1 << 10, 1},
    {QStringLiteral("update 64 KB, one at a time"), QStringLiteral("update"), 64 << 10, 1},
    {QStringLiteral("update 1 MB, one at a time"), QStringLiteral("update"), 1 << 20, 1},
};

const QString Rate = QStringLiteral(": req/s");
const QString Median = QStringLiteral(": p50 ms");
const QString Tail = QStringLiteral(": p99 ms");
const QString Cpu = QStringLiteral(": peer CPU us/req");
const QString PeakFactor = QStringLiteral(": peak added / frame");

const int MemorySizes[] = {16 << 20, 64 << 20};

struct Peer
{
    Peer(const char* name, Figures::Peer side)
        : name(name)
        , side(side)
    {
    }
    ~Peer()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    bool start(const QString& program, const QStringList& arguments)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(program, arguments);
        if (!process.waitForStarted(StartTimeoutMs) || !driver.waitForPeer(StartTimeoutMs)) {
            std::fprintf(stderr, "%s (%s) did not connect\n", name, qPrintable(program));
            return false;
        }
        return true;
    }

    const char* name;
    Figures::Peer side;
    ServiceDriver driver;
    QProcess process;
};

// A private world for the agent: its own home and temporary folder, and the service address
// pointing at the driver.
bool prepareAgentWorld(const QTemporaryDir& world, quint16 port, QProcess* agent)
{
    const QDir root(world.path());
    const QString serviceDir = root.filePath(QStringLiteral("allusers/Kestrova/KrvaLicensingService"));
    if (!root.mkpath(QStringLiteral("home/.config")) || !root.mkpath(QStringLiteral("tmp")) || !root.mkpath(serviceDir))
        return false;
    QFile config(serviceDir + QStringLiteral("/KrvaLicensingService.data"));
    if (!config.open(QIODevice::WriteOnly))
        return false;
    const QJsonObject address { { QStringLiteral("Addr"), QStringLiteral("127.0.0.1:%1").arg(port) } };
    config.write(QJsonDocument(address).toJson(QJsonDocument::Compact));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("home/.config")));
    environment.insert(QStringLiteral("ALLUSERSPROFILE"), root.filePath(QStringLiteral("allusers")));
    environment.insert(QStringLiteral("TMPDIR"), root.filePath(QStringLiteral("tmp")));
    environment.insert(QStringLiteral("CER_LIC_DISABLE"), QStringLiteral("1"));
    environment.remove(QStringLiteral("KESTROVA_KELM_THINCLIENT_ENV"));
    if (!environment.contains(QStringLiteral("DISPLAY")))
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    agent->setProcessEnvironment(environment);
    agent->setWorkingDirectory(root.path());
    return true;
}

QByteArray requestText(const Scenario& scenario, int id)
{
    if (scenario.kind == QLatin1String("init"))
        return QByteArrayLiteral("{\"messageId\":") + QByteArray::number(id)
               + QByteArrayLiteral(",\"init\":{\"sdkId\":\"4242\",\"locale\":\"en-US\"}}");
    // An update the agent answers itself; its product name brings the text to the size asked.
    const QByteArray head = QByteArrayLiteral("{\"messageId\":") + QByteArray::number(id)
                            + QByteArrayLiteral(",\"update\":{\"prodName\":\"");
    const QByteArray tail = QByteArrayLiteral("\"}}");
    return head + QByteArray(std::max(0, scenario.size - head.size() - tail.size()), 'x') + tail;
}

int requestCount(const Scenario& scenario, int requests)
{
    if (scenario.size <= 1 << 10)
        return requests;
    return int(std::clamp<qint64>(requests * LargeBytesPerRequest / scenario.size, MinimumRequests, requests));
}

// CPU time of all the threads of a process, in nanoseconds. /proc/<pid>/stat counts in clock
// ticks, too coarse for runs of a fraction of a second.
qint64 cpuTimeNs(qint64 pid)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    qint64 total = 0;
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile schedstat(tasks.filePath(task + QStringLiteral("/schedstat")));
        if (schedstat.open(QIODevice::ReadOnly))
            total += schedstat.readAll().split(' ').value(0).toLongLong();
    }
    return total;
}

// Figures are null for the warm-up round.
bool measure(Peer& peer, const Scenario& scenario, int count, Figures* figures)
{
    peer.driver.prepare([&scenario](int id) { return requestText(scenario, id); }, scenario.kind, count);
    const qint64 cpuBefore = cpuTimeNs(peer.process.processId());
    ServiceDriver::Run run;
    if (!peer.driver.run(scenario.window, &run)) {
        std::fprintf(stderr, "%s, %s: %s\n", peer.name, qPrintable(scenario.name), qPrintable(peer.driver.errorString()));
        return false;
    }
    const qint64 cpuNs = cpuTimeNs(peer.process.processId()) - cpuBefore;
    if (!figures)
        return true;

    std::vector<double> latenciesMs(run.latenciesNs.begin(), run.latenciesNs.end());
    for (double& latency : latenciesMs)
        latency /= 1e6;
    figures->add(scenario.name + Rate, peer.side, count / (run.elapsedNs / 1e9));
    if (scenario.window == 1) {
        figures->add(scenario.name + Median, peer.side, Figures::percentile(latenciesMs, 50));
        if (scenario.size == SmallSize)
            figures->add(scenario.name + Tail, peer.side, Figures::percentile(latenciesMs, 99));
    } else {
        figures->add(scenario.name + Cpu, peer.side, cpuNs / 1e3 / count);
    }
    return true;
}

// A figure of /proc/<pid>/status, in bytes.
qint64 statusBytes(qint64 pid, const QByteArray& key)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// The base64 text of a request's frame: its cipher text is the next whole number of blocks.
qint64 frameSize(qint64 textSize)
{
    const qint64 cipher = (textSize / 16 + 1) * 16;
    return (cipher + 2) / 3 * 4;
}

// One update request of `size` bytes to a peer that has answered one small request before, with
// the peak of its resident memory reset in between (a write of 5 to clear_refs).
bool measurePeak(Peer& peer, int size, Figures* figures)
{
    const Scenario warmUp = Scenarios[0];
    if (!measure(peer, warmUp, 1, nullptr))
        return false;
    const qint64 pid = peer.process.processId();
    QFile clearRefs(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    const qint64 before = statusBytes(pid, "VmRSS");
    if (!clearRefs.open(QIODevice::WriteOnly) || clearRefs.write("5") != 1 || before < 0) {
        std::fprintf(stderr, "%s: cannot reset the peak of its memory\n", peer.name);
        return false;
    }
    clearRefs.close();
    const Scenario large{QStringLiteral("update %1 MB").arg(size >> 20), QStringLiteral("update"), size, 1};
    if (!measure(peer, large, 1, nullptr))
        return false;
    const qint64 added = statusBytes(pid, "VmHWM") - before;
    figures->add(large.name + PeakFactor, peer.side, double(added) / double(frameSize(size)));
    return true;
}

// Both peers connected to their drivers, the agent in a world of its own.
bool startPeers(Peer& agent, Peer& echo, const QTemporaryDir& world, const QString& agentProgram)
{
    if (!agent.driver.listen() || !echo.driver.listen() || !world.isValid()
        || !prepareAgentWorld(world, agent.driver.port(), &agent.process)) {
        std::fprintf(stderr, "cannot set up the drivers\n");
        return false;
    }
    return agent.start(agentProgram, {QStringLiteral("--no-gui")})
           && echo.start(QCoreApplication::applicationDirPath() + QStringLiteral("/krva-bench-echo"),
                         {echo.driver.url().toString()});
}

void printGoal(const char* what, double ratio, const char* goal)
{
    std::printf("  %-44s %8.2f   (%s)\n", what, ratio, goal);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Round trips through the agent against an OpenSSL and QJsonDocument echo."));
    parser.addHelpOption();
    const QString binDir = QCoreApplication::applicationDirPath();
    parser.addOption({QStringLiteral("agent"), QStringLiteral("The agent program to measure."), QStringLiteral("path"),
                      binDir + QStringLiteral("/KrvaLicensingAgent")});
    parser.addOption({QStringLiteral("rounds"), QStringLiteral("Measured rounds of each peer."), QStringLiteral("count"),
                      QStringLiteral("5")});
    parser.addOption({QStringLiteral("requests"), QStringLiteral("Small requests per run."), QStringLiteral("count"),
                      QStringLiteral("10000")});
    parser.addOption({QStringLiteral("quick"), QStringLiteral("3 rounds of 2000 small requests.")});
    parser.addOption({QStringLiteral("no-memory"), QStringLiteral("Leave out the peak memory of large requests.")});
    parser.process(app);
    const bool quick = parser.isSet(QStringLiteral("quick"));
    const int rounds = std::max(1, quick ? 3 : parser.value(QStringLiteral("rounds")).toInt());
    const int requests = std::max(MinimumRequests, quick ? 2000 : parser.value(QStringLiteral("requests")).toInt());
    const QString agentProgram = parser.value(QStringLiteral("agent"));

    Peer agent("agent", Figures::Agent);
    Peer echo("echo", Figures::Echo);
    QTemporaryDir world;
    if (!startPeers(agent, echo, world, agentProgram))
        return 1;

    Figures figures;
    Peer* const peers[] = {&agent, &echo};
    // Round 0 warms both peers up and is not counted.
    for (int round = 0; round <= rounds; ++round) {
        for (const Scenario& scenario : Scenarios) {
            const int count = requestCount(scenario, requests);
            for (Peer* peer : peers) {
                if (!measure(*peer, scenario, round == 0 ? std::max(2, count / 10) : count,
                             round == 0 ? nullptr : &figures))
                    return 1;
            }
        }
    }

    // Each large request in fresh peers, which hold nothing yet from earlier large ones.
    if (!parser.isSet(QStringLiteral("no-memory"))) {
        for (const int size : MemorySizes) {
            Peer freshAgent("agent", Figures::Agent);
            Peer freshEcho("echo", Figures::Echo);
            QTemporaryDir freshWorld;
            if (!startPeers(freshAgent, freshEcho, freshWorld, agentProgram)
                || !measurePeak(freshAgent, size, &figures) || !measurePeak(freshEcho, size, &figures))
                return 1;
        }
    }

    std::printf("agent: %s\n%d rounds, medians; %d small requests per run; loopback\n\n", qPrintable(agentProgram),
                rounds, requests);
    figures.print();

    const auto ratio = [&figures](const Scenario& scenario, const QString& figure) {
        return figures.median(scenario.name + figure, Figures::Agent)
               / figures.median(scenario.name + figure, Figures::Echo);
    };
    std::printf("\nagent / echo\n");
    printGoal("small requests one at a time, rate", ratio(Scenarios[0], Rate), "goal about 1.0");
    printGoal("small requests 64 in flight, rate", ratio(Scenarios[1], Rate), "goal above 0.9");
    printGoal("64 KB requests, rate", ratio(Scenarios[3], Rate), "goal at least 0.9");
    printGoal("1 MB requests, time (p50)", ratio(Scenarios[4], Median), "goal at most 1.2");
    if (!parser.isSet(QStringLiteral("no-memory"))) {
        for (const int size : MemorySizes) {
            const QString row = QStringLiteral("update %1 MB").arg(size >> 20) + PeakFactor;
            std::printf("  %-44s %8.2f   (goal under 4.5)\n",
                        qPrintable(QStringLiteral("agent's peak added by %1 MB, / frame").arg(size >> 20)),
                        figures.median(row, Figures::Agent));
        }
    }
    return 0;
}
