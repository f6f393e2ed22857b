/*
 * Runs the service double as a child process and checks its printed traffic and exit code against
 * a table of sessions. For each row the test writes a script, starts the program, reads the
 * listening address from the file the program leaves under a temporary profile directory, and
 * connects a scripted agent to it. The agent lives in the test's own thread, so it answers while
 * the test waits in the event loop. A separate test builds the service inside the test process and
 * connects two clients, one after the other.
 */
#include "Messenger.h"
#include "ServiceDouble.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Answers like the agent would, over the real link: {"messageId":N} to a request with a positive
// id, the invalid-request reply to a text that is not an object, nothing to ids <= 0; it closes
// the link after an exit request or after a given number of replies.
class FakeAgent : public QObject
{
    Q_OBJECT

public:
    // With leaveAfter at -1 the agent does not leave by count, because m_replies starts at 0 and
    // only goes up.
    FakeAgent(const QList<int>& silentIds, int leaveAfter)
        : m_messenger(60, 15)
        , m_silentIds(silentIds)
        , m_leaveAfter(leaveAfter)
    {
        connect(&m_messenger, &Messenger::textMessageReceived, this, &FakeAgent::onRequest);
        // Like the agent, it opens the connection with a message of its own.
        connect(&m_messenger, &Messenger::connected, this,
                [this] { m_messenger.onSendData(QStringLiteral(R"({"messageId":-1,"register":{}})")); });
    }

    void start(const QUrl& url) { m_messenger.connectToService(url); }

private:
    void onRequest(const QString& text)
    {
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
        // Broken text gives a null document, so "not json" and a JSON array both end here. This
        // reply does not count towards m_leaveAfter.
        if (!document.isObject()) {
            m_messenger.onSendData(QStringLiteral(R"({"messageId":-1,"status":"STATUS_INVALID_REQUEST"})"));
            return;
        }
        const QJsonValue idValue = document.object().value(QStringLiteral("messageId"));
        // The id may be a number or a string: "2" and 2 both give 2. A missing id or a non-numeric
        // string gives 0 and so gets no reply.
        const int id = idValue.isString() ? idValue.toString().toInt() : idValue.toInt();
        // Returning here also skips the exit check, so {"messageId":0,"exit":{}} leaves the link
        // open and the script can go on.
        if (id <= 0 || m_silentIds.contains(id))
            return;
        m_messenger.onSendData(QStringLiteral(R"({"messageId":%1})").arg(id));
        // The reply is sent before the link is closed. With m_leaveAfter at 1, the first counted
        // reply brings m_replies to 1 and ends the connection.
        if (document.object().contains(QStringLiteral("exit")) || ++m_replies == m_leaveAfter)
            m_messenger.disconnectFromService();
    }

    Messenger m_messenger;
    QList<int> m_silentIds;
    int m_leaveAfter;
    int m_replies = 0;
};

} // namespace

class TestServiceDouble : public QObject
{
    Q_OBJECT

private slots:
    void session_data();
    void session();
    void secondClientTurnedAway();
};

void TestServiceDouble::session_data()
{
    // The script starts once the agent has sent its first message.
    const QString Registered = QStringLiteral(R"(agent -> service: {"messageId":-1,"register":{}})");

    QTest::addColumn<QStringList>("script");
    QTest::addColumn<bool>("withAgent");
    QTest::addColumn<QList<int>>("silentIds");
    QTest::addColumn<int>("leaveAfter");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("transcript");

    // The request with id 0 gets no answer, so the next script line follows it directly in the
    // transcript. The string id "2" comes back as the number 2.
    QTest::newRow("each request settled in turn")
        << QStringList { R"({"messageId":1,"init":{"sdkId":"7"}})", R"({"messageId":0,"exit":{}})", "not json",
                         R"({"messageId":"2","exit":{}})" }
        << true << QList<int>() << -1 << 0
        << QStringList { Registered, R"(service -> agent: {"messageId":1,"init":{"sdkId":"7"}})",
                         R"(agent -> service: {"messageId":1})",
                         R"(service -> agent: {"messageId":0,"exit":{}})",
                         R"(service -> agent: not json)",
                         R"(agent -> service: {"messageId":-1,"status":"STATUS_INVALID_REQUEST"})",
                         R"(service -> agent: {"messageId":"2","exit":{}})",
                         R"(agent -> service: {"messageId":2})" };
    // Request 7 stays unanswered, so request 8 must not show up in the transcript.
    QTest::newRow("reply missing: time-out")
        << QStringList { R"({"messageId":7,"init":{}})", R"({"messageId":8,"exit":{}})" }
        << true << QList<int> { 7 } << -1 << 2
        << QStringList { Registered, R"(service -> agent: {"messageId":7,"init":{}})" };
    // The agent closes the link after answering request 1, yet request 2 is still expected in the
    // transcript. Exit code 1 tells this ending from the time-out's 2.
    QTest::newRow("agent leaves before the end")
        << QStringList { R"({"messageId":1,"init":{}})", R"({"messageId":2,"init":{}})" }
        << true << QList<int>() << 1 << 1
        << QStringList { Registered, R"(service -> agent: {"messageId":1,"init":{}})", R"(agent -> service: {"messageId":1})",
                         R"(service -> agent: {"messageId":2,"init":{}})" };
    QTest::newRow("no agent: time-out")
        << QStringList { R"({"messageId":1,"init":{}})" } << false << QList<int>() << -1 << 2 << QStringList();
}

void TestServiceDouble::session()
{
    QFETCH(QStringList, script);
    QFETCH(bool, withAgent);
    QFETCH(QList<int>, silentIds);
    QFETCH(int, leaveAfter);
    QFETCH(int, exitCode);
    QFETCH(QStringList, transcript);

    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString scriptPath = directory.filePath(QStringLiteral("session.txt"));
    QFile scriptFile(scriptPath);
    QVERIFY(scriptFile.open(QIODevice::WriteOnly));
    scriptFile.write(script.join(QLatin1String("\n\n")).toUtf8());
    scriptFile.close();

    QProcess program;
    program.start(QStringLiteral(SERVICE_DOUBLE_PROGRAM),
                  { QStringLiteral("--all-users-profile"), directory.path(), QStringLiteral("--script"), scriptPath,
                    QStringLiteral("--timeout"), QStringLiteral("1"), QStringLiteral("--quiet-ms"), QStringLiteral("100") });
    QVERIFY(program.waitForStarted());

    const QString configPath = ServiceDouble::configFilePath(directory.path());
    // The path is written out in full, so a changed layout in the helper shows up here instead of
    // being followed silently.
    QCOMPARE(configPath, directory.path() + QStringLiteral("/Kestrova/KrvaLicensingService/KrvaLicensingService.data"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(configPath), 5000);
    QFile config(configPath);
    QVERIFY(config.open(QIODevice::ReadOnly));
    // Unreadable JSON or a missing key gives an empty string, which the next check rejects.
    const QString address = QJsonDocument::fromJson(config.readAll()).object().value(QStringLiteral("Addr")).toString();
    QVERIFY(address.startsWith(QLatin1String("127.0.0.1:")));

    FakeAgent agent(silentIds, leaveAfter);
    if (withAgent)
        agent.start(QUrl(QStringLiteral("ws://%1/agent/v1/connect/").arg(address)));

    // Polling keeps the event loop running, which the agent needs to answer;
    // QProcess::waitForFinished would block it.
    QTRY_COMPARE_WITH_TIMEOUT(program.state(), QProcess::NotRunning, 10000);
    // An exit code means something only after a normal exit, so this is checked first.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    const QStringList output = QString::fromUtf8(program.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(output.contains(QStringLiteral("# listening on ") + address));
    QStringList traffic;
    for (const QString& line : output) {
        if (!line.startsWith(QLatin1Char('#')))
            traffic << line;
    }
    QCOMPARE(traffic, transcript);
    QCOMPARE(program.exitCode(), exitCode);
}

void TestServiceDouble::secondClientTurnedAway()
{
    ServiceDouble service;
    QVERIFY(service.listen());
    Messenger first(60, 15);
    Messenger second(60, 15);
    QSignalSpy firstConnected(&first, &Messenger::connected);
    QSignalSpy secondDisconnected(&second, &Messenger::disconnected);

    first.connectToService(service.url());
    // The first client must be connected before the second one starts, or it would be open which
    // of them is turned away.
    QVERIFY(firstConnected.wait(5000));
    second.connectToService(service.url());
    QVERIFY(secondDisconnected.wait(5000));
    QVERIFY(service.hasClient());
    QCOMPARE(service.connectionCount(), 1);
}

QTEST_GUILESS_MAIN(TestServiceDouble)
#include "tst_servicedouble.moc"
