/*
 * Starts the agent as a process of its own against a service double living in the test, and judges
 * it from outside: by the texts it sends, its log lines, its stored counters, its exit status and
 * the way its connections end. A test usually arranges the program directory, environment and
 * service double, starts the agent, waits for the first text, which is the Register message, and
 * only then sends JSON requests. Two tests share the agent held in m_shared; the others start one
 * of their own, because they end it, drop its link or need other options. Replies are compared as
 * whole texts, so member order and spacing count. Where a test must show that nothing more was
 * sent, it adds a marker request and relies on requests being handled in order.
 */
#include "AgentHarness.h"
#include "SilentPeer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <csignal>

namespace {

// Tests that need the sign-in plug-in leave this option out, since that plug-in is refused in
// console mode; the HTTP plug-in works with it.
const QString NoGui = QStringLiteral("--no-gui");

// The sdkId carries the directive to the plug-in's double, such as double:worker or
// double:push=100, and a comma joins two of them. An empty directive gets the plain answer from
// inside the call. The text goes into the JSON unescaped, so a quote or a backslash in it would
// break the request.
QString vamoSignIn(int id, const QString& directive = QString())
{
    return QStringLiteral(R"({"messageId":%1,"vamo":{"signIn":{"sdkId":"%2"}}})").arg(id).arg(directive);
}

// The double signs in the same user whatever the directive, so the id is the only part that
// varies.
QString signedIn(int id)
{
    return QStringLiteral(R"({"messageId":%1,"vamo":{"signedIn":{"user":{"userId":"double-user",)"
                          R"("accessToken":"double-token","userName":"Double User"}}}})").arg(id);
}

// The double echoes the url as the payload of its response. It also reads directives from it:
// double:delay=1500 answers after 1.5 s, double:globalinfo logs what the plug-in sees of the
// agent. The url is put in after the id, so a percent sign in it is not taken for a place marker.
QString wirraGet(int id, const QString& url)
{
    return QStringLiteral(R"({"messageId":%1,"io":{"httpRequest":{"url":"%2"}}})").arg(id).arg(url);
}

// The url of the request comes back as the payload, directives included, which lets a test tell
// late answers apart by their text as well as by their id.
QString httpResponse(int id, const QString& url)
{
    return QStringLiteral(R"({"messageId":%1,"io":{"httpResponse":{"payload":"%2","httpStatus":200}}})").arg(id).arg(url);
}

// The value is in seconds and limits how long the agent may take to shut down before its watchdog
// aborts it. With -1 the limit from the agent's -e option stays in force.
QString exitRequest(int id, int timeout)
{
    return QStringLiteral(R"({"messageId":%1,"exit":{"timout":%2}})").arg(id).arg(timeout);
}

QString initRequest(int id)
{
    return QStringLiteral(R"({"messageId":%1,"init":{"sdkId":"4242"}})").arg(id);
}

// The form of a refusal that carries no action member. Failures that keep theirs, such as an
// extendEnvVars with a bad name or a plug-in's own status, look different and are written out in
// full where they are expected.
QString error(int id, const char* status)
{
    return QStringLiteral(R"({"messageId":%1,"status":"%2"})").arg(id).arg(QLatin1String(status));
}

} // namespace

// Qt Test pairs a slot ending in _data with the test of the same name by that name alone, so the
// two must be renamed together. It runs the test once for each row, and each run of a test with a
// local harness gets a fresh agent process.
class tst_AgentSession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void repliesOfTheAgentItself_data();
    void repliesOfTheAgentItself();
    void reservedIdsGetNoReply();
    void logLinesOfASession();

    void registerOpensEveryConnectionAndQueuedAnswersFollow();
    void environmentVariablesTakeEffectAtTheNextDetection();
    void emptyValueRemovesTheVariableForTheNextDetection();
    void initProcessIdReachesThePlugins();
    void reusedIdReplacesThePendingRequest();
    void requestAfterExitIsStillHandled();
    void requestsBehindAnExitLoseNoReply_data();
    void requestsBehindAnExitLoseNoReply();
    void unansweredCloseEndsTheAgentWithinTheBound();
    void linkWorksAgainAfterTheAgentsOwnClose();
    void answersDuringTheAgentsOwnCloseWaitForTheNextConnection();

    void pluginAnswers_data();
    void pluginAnswers();
    void pluginIsLoadedOnce();
    void pushNotificationsPassThrough();
    void consoleModeLoadsOnlyPluginsWithoutGui();
    void missingPluginIsTriedAgain();

    void exitUninitializesPluginsAndEndsCleanly();
    void exitTimeoutDrivesTheWatchdog_data();
    void exitTimeoutDrivesTheWatchdog();
    void usedUpReconnectionAttemptsEndTheAgent_data();
    void usedUpReconnectionAttemptsEndTheAgent();
    void keepAliveOptionsReachTheLink_data();
    void keepAliveOptionsReachTheLink();
    void reconnectionWaitsTheInterval();

    void countersRecordStartsAndCleanCloses();
    void helpCountsTheStartAndConnectsNowhere();

private:
    // An agent in console mode shared by the table of requests it answers itself.
    AgentHarness* m_shared = nullptr;
};

// Qt Test runs this before the first test, and a failure here keeps the tests from running, so
// they may use m_shared without checking it.
void tst_AgentSession::initTestCase()
{
    m_shared = new AgentHarness;
    QVERIFY(m_shared->isValid());
    QVERIFY(m_shared->start({NoGui, QStringLiteral("--id"), QStringLiteral("42")}));
    // The Register message shows that the link is up. Waiting for it here also means that it is
    // already counted when a test notes the number of texts received so far.
    QVERIFY(m_shared->waitForTexts(1));
}

// The pointer starts as null, so this is harmless even if the harness was not created.
void tst_AgentSession::cleanupTestCase()
{
    delete m_shared;
}

void tst_AgentSession::repliesOfTheAgentItself_data()
{
    // The id column is the one the reply must carry, not always the one in the request. A text
    // that is refused as a whole is answered under -1, because no id is taken from it.
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("reply");

    QTest::newRow("init") << R"({"messageId":12,"init":{"sdkId":"4242","locale":"en-US"}})" << 12
                          << R"({"messageId":12,"init":{}})";
    // Member names are accepted in the underscore form too, while the reply uses the camel-case
    // form either way.
    QTest::newRow("init, schema names") << R"({"message_id":13,"init":{"sdk_id":"4242"}})" << 13
                                        << R"({"messageId":13,"init":{}})";
    // This and the next rows fix how the sdkId text becomes a number: a leading blank and trailing
    // letters are tolerated, but a text without leading digits or a number that does not fit is
    // refused. 99999999999 is far above 4294967295, the largest unsigned 32-bit value.
    QTest::newRow("init, pid after a blank") << R"({"messageId":14,"init":{"sdkId":" 42"}})" << 14
                                             << R"({"messageId":14,"init":{}})";
    QTest::newRow("init, pid before letters") << R"({"messageId":15,"init":{"sdkId":"42abc"}})" << 15
                                              << R"({"messageId":15,"init":{}})";
    QTest::newRow("init, pid not a number") << R"({"messageId":16,"init":{"sdkId":"abc"}})" << 16
                                            << error(16, "STATUS_INVALID_REQUEST");
    QTest::newRow("init, pid beyond 32 bits") << R"({"messageId":17,"init":{"sdkId":"99999999999"}})" << 17
                                              << error(17, "STATUS_INVALID_REQUEST");
    QTest::newRow("update") << R"({"messageId":18,"update":{"prodName":"P","prodVer":"1","licName":"L","licSerialNr":"S"}})"
                            << 18 << R"({"messageId":18,"update":{}})";
    QTest::newRow("extend env vars") << R"({"messageId":19,"extendEnvVars":{"variables":{"KRVA_A":"1","KRVA_B":"2"}}})"
                                     << 19 << R"({"messageId":19,"extendEnvVars":{}})";
    QTest::newRow("extend env vars, empty") << R"({"messageId":20,"extendEnvVars":{}})" << 20
                                            << R"({"messageId":20,"extendEnvVars":{}})";
    // One bad name gives the whole request an error status, yet the reply keeps its empty
    // extendEnvVars member, so error() does not fit here.
    QTest::newRow("extend env vars, name with =") << R"({"messageId":21,"extendEnvVars":{"variables":{"A=B":"1","KRVA_C":"3"}}})"
                                                  << 21 << R"({"messageId":21,"status":"STATUS_COMMAND_EXECUTION_ERROR","extendEnvVars":{}})";
    QTest::newRow("extend env vars, empty name") << R"({"messageId":22,"extendEnvVars":{"variables":{"":"1"}}})"
                                                 << 22 << R"({"messageId":22,"status":"STATUS_COMMAND_EXECUTION_ERROR","extendEnvVars":{}})";
    QTest::newRow("no action") << R"({"messageId":23})" << 23 << error(23, "STATUS_COMMAND_EXECUTION_ERROR");
    QTest::newRow("unknown member only") << R"({"messageId":24,"teleport":{}})" << 24
                                         << error(24, "STATUS_COMMAND_EXECUTION_ERROR");
    QTest::newRow("proxy") << R"({"messageId":25,"proxy":{"resolve":{"url":"http://x/"}}})" << 25
                           << error(25, "STATUS_COMMAND_EXECUTION_ERROR");
    // A numeric id in quotes is read as the number, and the reply writes it without quotes.
    QTest::newRow("messageId as a string") << R"({"messageId":"26","init":{"sdkId":"1"}})" << 26
                                           << R"({"messageId":26,"init":{}})";
    // The Exit that comes first must be dropped altogether: if it were carried out, the shared
    // agent would end and the rows after this one would fail.
    QTest::newRow("two actions, the last wins") << R"({"messageId":27,"exit":{},"update":{}})" << 27
                                                << R"({"messageId":27,"update":{}})";
    QTest::newRow("extend env vars, empty value") << R"({"messageId":31,"extendEnvVars":{"variables":{"KRVA_A":""}}})"
                                                  << 31 << R"({"messageId":31,"extendEnvVars":{}})";
    QTest::newRow("not json") << "hello" << -1 << error(-1, "STATUS_INVALID_REQUEST");
    // The NUL is appended as a QChar because a plain string literal would end at it, and the rest
    // would never be sent. The part before it is a valid request by itself, so the row shows that
    // the agent looks at the whole text instead of stopping at the NUL.
    QTest::newRow("a NUL and more after the request")
        << QStringLiteral(R"({"messageId":33,"init":{"sdkId":"1"}})") + QChar(0) + QStringLiteral("garbage") << -1
        << error(-1, "STATUS_INVALID_REQUEST");
    // One unknown enum value makes the whole text invalid, so id 28 is lost and the reply comes
    // under -1. An unknown member, as in the row with id 24, does not have this effect.
    QTest::newRow("enum name unknown") << R"({"messageId":28,"io":{"httpRequest":{"httpMethod":"PUT"}}})" << -1
                                       << error(-1, "STATUS_INVALID_REQUEST");
    QTest::newRow("browser refused without gui") << R"({"messageId":29,"ui":{"getWindowDpi":{}}})" << 29
                                                 << error(29, "STATUS_COMMAND_EXECUTION_ERROR");
    QTest::newRow("utils refused without gui") << R"({"messageId":30,"utils":{"explore":{"url":"http://x/"}}})" << 30
                                               << error(30, "STATUS_COMMAND_EXECUTION_ERROR");
}

void tst_AgentSession::repliesOfTheAgentItself()
{
    QFETCH(QString, request);
    QFETCH(int, id);
    QFETCH(QString, reply);

    // The shared agent's list of texts grows from row to row, so only the difference counts: one
    // text for the row's reply and one for the marker's. A second reply to the row's request would
    // make it three.
    const int before = m_shared->service().receivedTexts().size();
    QCOMPARE(m_shared->request(request, id), reply);
    // Exactly one reply, also for a text that does not parse: requests are handled in order, so
    // the answer to the next one shows that nothing else came.
    const QString marker = QStringLiteral(R"({"messageId":99,"extendEnvVars":{}})");
    QCOMPARE(m_shared->request(marker, 99), QStringLiteral(R"({"messageId":99,"extendEnvVars":{}})"));
    QCOMPARE(m_shared->service().receivedTexts().size(), before + 2);
}

// Ids of 0 and below belong to the agent itself, and a request without an id is treated the same
// way. Such requests are neither answered nor carried out.
void tst_AgentSession::reservedIdsGetNoReply()
{
    AgentHarness& agent = *m_shared;
    const int before = agent.service().receivedTexts().size();
    // An Exit is chosen on purpose: if id 0 were obeyed, the agent would shut down and the request
    // with id 40 would get no reply.
    agent.service().sendText(exitRequest(0, 5));
    agent.service().sendText(QStringLiteral(R"({"messageId":-5,"init":{"sdkId":"1"}})"));
    agent.service().sendText(QStringLiteral(R"({"init":{"sdkId":"1"}})"));
    // Requests are handled in order: the answer to this one shows the three went before it.
    QCOMPARE(agent.request(QStringLiteral(R"({"messageId":40,"init":{"sdkId":"1"}})"), 40), QStringLiteral(R"({"messageId":40,"init":{}})"));
    // The one additional text is the reply to id 40, so none of the three requests before it was
    // answered, not even with an error.
    QCOMPARE(agent.service().receivedTexts().size(), before + 1);
    QVERIFY(agent.output().contains(QStringLiteral("Invalid command ID ( -5 ) detected. commands with id <= \"0\" are reserved by Agent.")));
    QCOMPARE(agent.process().state(), QProcess::Running);
}

// The agent's own lines of a whole session, each in full and in order.
void tst_AgentSession::logLinesOfASession()
{
    // The ids run from 1 to 5 in list order, so the request with id i is at index i - 1. The
    // helpers below count on this.
    const QStringList requests {
        QStringLiteral(R"({"messageId":1,"init":{"sdkId":"4242","locale":"de-DE"}})"),
        QStringLiteral(R"({"messageId":2,"update":{"prodName":"P","prodVer":"1","licName":"L","licSerialNr":"S"}})"),
        QStringLiteral(R"({"messageId":3,"extendEnvVars":{"variables":{"KRVA_X":"1"}}})"),
        wirraGet(4, QStringLiteral("http://example.test/")),
        exitRequest(5, -1),
    };
    AgentHarness agent;
    QVERIFY(agent.usePrivateProgramDir({AgentHarness::doublePath(QStringLiteral("wirra"))}));
    QVERIFY(agent.start({NoGui}));
    // Taken while the agent runs, because QProcess reports 0 once the process has ended, and the
    // expected lines need the number.
    const qint64 pid = agent.process().processId();
    QVERIFY(agent.waitForTexts(1));
    // The Register message takes index 0, so the reply to id i lands at index i. The out() helper
    // uses that, with out(0) standing for the Register line.
    QStringList replies {agent.service().receivedTexts().first()};
    // Each reply is awaited before the next request goes out. Sent all at once, the requests could
    // be logged as received before earlier replies were logged as sent, and the order of the lines
    // would no longer be fixed.
    for (int id = 1; id <= requests.size(); ++id)
        replies.append(agent.request(requests.at(id - 1), id));
    QVERIFY(agent.waitForFinished());

    // Texts as the debug stream quotes them.
    const auto quoted = [](QString text) { return QLatin1Char('"') + text.replace(QLatin1Char('"'), QLatin1String("\\\"")) + QLatin1Char('"'); };
    const auto in = [&](int i) { return QStringLiteral("debug|[Service] -> [Agent]: ") + quoted(requests.at(i - 1)); };
    const auto out = [&](int i) { return QStringLiteral("debug|[Agent] -> [Service]: ") + quoted(replies.at(i)); };
    const QString url = QStringLiteral("QUrl(\"%1\")").arg(agent.service().url().toString());
    // The double blanks in some lines are meant: the debug stream puts a blank between its items,
    // in addition to the one that ends the text before. The list must match in number and order
    // too, so a new log line of the agent's in this category has to be added here.
    const QStringList expected {
        QStringLiteral(R"(critical|Start Agent with PID %1 and version "5.3.2.13" in silent mode; Agent config path: "%2/.KrvaLicensingAgent-log.conf" CER: true)")
            .arg(pid).arg(agent.home()),
        QStringLiteral("debug|Detecting Service address, ThinClient mode: false"),
        QStringLiteral(R"(debug|Reading service config file "%1/Kestrova/KrvaLicensingService/KrvaLicensingService.data")")
            .arg(agent.environment().value(QStringLiteral("ALLUSERSPROFILE"))),
        QStringLiteral(R"(debug|Service Addr: "%1")").arg(agent.service().address()),
        QStringLiteral("debug|Connecting to:  ") + url,
        out(0),
        QStringLiteral("debug|Connection with Service established successfully ") + url,
        in(1), QStringLiteral(R"(debug|SDK PID: 4242 locale: "de-DE")"), out(1),
        in(2), QStringLiteral(R"(debug|Prod Name:  "P" Prod Version:  "1" License Name:  "L" Serial Nr:  "S" for Agent PID:  %1)").arg(pid), out(2),
        in(3), QStringLiteral("debug|Extend env vars (key=value):"), QStringLiteral(R"(debug|"KRVA_X" = "1")"), out(3),
        in(4), QStringLiteral(R"(info|Loading plugin "wirra")"), QStringLiteral(R"(debug|Executing "WIRRA" command 4)"),
        QStringLiteral(R"(debug|Sending response with id( 4 ) and status "STATUS_OK")"),
        QStringLiteral("debug|Request 4 processing time Nms"), out(4),
        in(5), QStringLiteral("debug|Exit with timeout -1 being requested"), out(5),
        QStringLiteral("debug|Terminating Agent with PID %1").arg(pid),
        QStringLiteral("debug|PluginsManager::quit()"),
        QStringLiteral("debug|all plugins uninitialized"),
        QStringLiteral("debug|TerminationHandler start"),
        QStringLiteral("debug|termHandler interrupted and waited"),
        QStringLiteral("critical|Exit agent with PID %1").arg(pid),
    };
    QStringList lines;
    // The duration differs from run to run, so its digits are replaced by N before the comparison.
    const QRegularExpression elapsed(QStringLiteral("processing time \\d+ms$"));
    // Lines of other categories, such as those of the plug-in's double, are left out. The prefix
    // is 10 characters long, so mid(10) leaves the level and the message. The loop works on copies
    // because replace() changes the string.
    for (QString line : agent.logLines()) {
        if (line.startsWith(QLatin1String("agent.app|")))
            lines.append(line.mid(10).replace(elapsed, QStringLiteral("processing time Nms")));
    }
    QCOMPARE(lines, expected);
}

void tst_AgentSession::registerOpensEveryConnectionAndQueuedAnswersFollow()
{
    AgentHarness agent;
    QVERIFY(agent.usePrivateProgramDir({AgentHarness::doublePath(QStringLiteral("wirra"))}));
    QVERIFY(agent.start({NoGui, QStringLiteral("-i"), QStringLiteral("7"), QStringLiteral("--reconnect-interval"),
                         QStringLiteral("3")}));
    QVERIFY(agent.waitForTexts(1));

    // The agent opens each connection with this same text, under the reserved id -1. The pairId is
    // the value given with -i, and the host name matches because test and agent run on the same
    // machine.
    const QString registration = QStringLiteral(
        R"({"messageId":-1,"register":{"hostName":"%1","logonUser":"tester","pairId":"7","agentVersion":"5.3.2.13"}})")
        .arg(QHostInfo::localHostName());
    QCOMPARE(agent.service().receivedTexts().first(), registration);

    // Two answers that come while the link is down wait for the next connection: the delays
    // leave the agent ample time to see the drop first, and end well before it reconnects.
    agent.service().sendText(wirraGet(3, QStringLiteral("double:delay=1500")));
    agent.service().sendText(wirraGet(4, QStringLiteral("double:delay=1600")));
    // Both requests must have reached the plug-in before the link is dropped; otherwise the second
    // could be lost with the connection and would never be answered.
    QVERIFY(agent.waitForLog(QStringLiteral("Executing \"WIRRA\" command 4")));
    agent.service().dropConnection();
    QVERIFY(agent.waitForLog(QStringLiteral("This response is queued"), 5000));

    QTRY_COMPARE_WITH_TIMEOUT(agent.service().connectionCount(), 2, 10000);
    // Four texts in all: a Register for each of the two connections and the two late answers. The
    // Register must come before the queued answers, and these must keep the order in which they
    // were made.
    QVERIFY(agent.waitForTexts(4));
    const QStringList texts = agent.service().receivedTexts();
    QCOMPARE(texts.mid(1), (QStringList{registration, httpResponse(3, QStringLiteral("double:delay=1500")),
                                        httpResponse(4, QStringLiteral("double:delay=1600"))}));
}

void tst_AgentSession::environmentVariablesTakeEffectAtTheNextDetection()
{
    // In thin-client mode the address is read from an XML file at every detection, with the
    // agent's own environment expanded: a variable set by a request moves the next connection.
    AgentHarness agent;
    // The address the agent is to move to. It has to listen before the request is built, since its
    // port goes into that request.
    ServiceDouble second;
    QVERIFY(second.listen());
    const QString xmlPath = agent.root() + QStringLiteral("/thinclient.xml");
    QFile xml(xmlPath);
    QVERIFY(xml.open(QIODevice::WriteOnly));
    // The file holds the name $KRVA_PORT and not a port number, and it is never rewritten in this
    // test. Only a change in the agent's own environment can therefore lead it to the other
    // service.
    xml.write(R"(<CONFIG><PLATFORM OS="Windows"><KEY ID="KRVA_SERVICE_ADDRESS">127.0.0.1:$KRVA_PORT</KEY></PLATFORM></CONFIG>)");
    xml.close();
    agent.environment().insert(QStringLiteral("KESTROVA_KELM_THINCLIENT_ENV"), xmlPath);
    agent.environment().insert(QStringLiteral("KRVA_PORT"), QString::number(agent.service().port()));
    QVERIFY(agent.start({NoGui, QStringLiteral("--reconnect-interval"), QStringLiteral("1")}));
    QVERIFY(agent.waitForTexts(1));

    // The first variable has an unusable name and fails, while KRVA_PORT is still set: the error
    // status covers the whole request, but the good entries take effect. The move to the second
    // service below proves it.
    const QString request = QStringLiteral(R"({"messageId":5,"extendEnvVars":{"variables":{"=X":"1","KRVA_PORT":"%1"}}})")
                                .arg(second.port());
    QCOMPARE(agent.request(request, 5), QStringLiteral(R"({"messageId":5,"status":"STATUS_COMMAND_EXECUTION_ERROR","extendEnvVars":{}})"));
    QVERIFY(agent.output().contains(QStringLiteral("error in setting env var \"=X\" = \"1\"")));

    agent.service().dropConnection();
    QTRY_COMPARE_WITH_TIMEOUT(second.receivedTexts().size(), 1, 10000);
    QVERIFY(second.receivedTexts().first().contains(QStringLiteral("\"register\"")));
}

void tst_AgentSession::emptyValueRemovesTheVariableForTheNextDetection()
{
    // The address read at the next detection leads to a peer that shows where the agent went.
    AgentHarness agent;
    SilentPeer peer;
    QVERIFY(peer.listen());
    const QString xmlPath = agent.root() + QStringLiteral("/thinclient.xml");
    // Returns false if the file cannot be opened or written. The QFile is closed when the lambda
    // returns, so the text is in the file before the agent is made to read it again.
    const auto writeAddress = [&](const QString& address) {
        QFile xml(xmlPath);
        return xml.open(QIODevice::WriteOnly | QIODevice::Truncate)
               && xml.write(QStringLiteral(R"(<CONFIG><PLATFORM OS="Windows"><KEY ID="KRVA_SERVICE_ADDRESS">%1</KEY>)"
                                           R"(</PLATFORM></CONFIG>)").arg(address).toUtf8()) > 0;
    };
    QVERIFY(writeAddress(agent.service().address()));
    // The variable is present from the start, so the test can tell removal from a variable that
    // never existed.
    agent.environment().insert(QStringLiteral("KESTROVA_KELM_THINCLIENT_ENV"), xmlPath);
    agent.environment().insert(QStringLiteral("KRVA_GONE"), QStringLiteral("was-set"));
    QVERIFY(agent.start({NoGui, QStringLiteral("--reconnect-interval"), QStringLiteral("0")}));
    QVERIFY(agent.waitForTexts(1));

    const QString request = QStringLiteral(R"({"messageId":5,"extendEnvVars":{"variables":{"KRVA_GONE":"","KRVA_KEPT":"kept"}}})");
    QCOMPARE(agent.request(request, 5), QStringLiteral(R"({"messageId":5,"extendEnvVars":{}})"));

    // Written only now, after the agent has connected through the first address. The new text is
    // used at the next detection, which the drop below brings about.
    QVERIFY(writeAddress(QStringLiteral("127.0.0.1:%1/$KRVA_KEPT/$KRVA_GONE").arg(peer.port())));
    agent.service().dropConnection();
    QTRY_VERIFY_WITH_TIMEOUT(!peer.requestLines().isEmpty(), 10000);
    // A name that is not set stays in the address as it is. KRVA_GONE therefore appears
    // unexpanded, where an untouched variable would have given /kept/was-set/. KRVA_KEPT, set by
    // the same request, shows that expansion itself works.
    QCOMPARE(peer.requestLines().first(), QByteArray("GET /kept/$KRVA_GONE/agent/v1/connect/ HTTP/1.1"));
}

void tst_AgentSession::initProcessIdReachesThePlugins()
{
    // The plug-in reads the process id through the GlobalInfo it was given, at every request.
    AgentHarness agent;
    QVERIFY(agent.usePrivateProgramDir({AgentHarness::doublePath(QStringLiteral("wirra"))}));
    QVERIFY(agent.start({NoGui}));
    QVERIFY(agent.waitForTexts(1));
    // The whole log line is compared, so a value such as 420 could not pass for 42.
    const QString seen = QStringLiteral(R"(krva.double|debug|"WIRRA" GlobalInfo sdkPid %1)");
    const QString probe = QStringLiteral("double:globalinfo");

    QCOMPARE(agent.request(wirraGet(1, probe), 1), httpResponse(1, probe));
    // Before any Init the plug-in sees 0.
    QVERIFY(agent.logLines().contains(seen.arg(0)));

    QCOMPARE(agent.request(QStringLiteral(R"({"messageId":2,"init":{"sdkId":" 42"}})"), 2),
             QStringLiteral(R"({"messageId":2,"init":{}})"));
    QCOMPARE(agent.request(wirraGet(3, probe), 3), httpResponse(3, probe));
    QVERIFY(agent.logLines().contains(seen.arg(42)));

    // A refused id leaves the earlier one in place.
    QCOMPARE(agent.request(QStringLiteral(R"({"messageId":4,"init":{"sdkId":"abc"}})"), 4),
             error(4, "STATUS_INVALID_REQUEST"));
    QCOMPARE(agent.request(wirraGet(5, probe), 5), httpResponse(5, probe));
    const QStringList lines = agent.logLines();
    // Three probes give three lines: 0 before the Init, 42 after it, and 42 again after the
    // refused one. The total rules out a line with some other value.
    QCOMPARE(lines.count(seen.arg(42)), 2);
    QCOMPARE(lines.filter(QStringLiteral("GlobalInfo sdkPid")).size(), 3);
}

void tst_AgentSession::reusedIdReplacesThePendingRequest()
{
    // Id 6 goes to the HTTP plug-in, which answers late; while it is pending, id 6 comes again
    // for the sign-in plug-in, which answers at once. The entry now names the sign-in family:
    // its answer goes out as such, and the late one finds no entry.
    AgentHarness agent;
    QVERIFY(agent.usePrivateProgramDir({AgentHarness::doublePath(QStringLiteral("vamo")),
                                        AgentHarness::doublePath(QStringLiteral("wirra"))}));
    QVERIFY(agent.start());
    QVERIFY(agent.waitForTexts(1));

    // Sent without waiting for its answer, which takes a second, so that the entry for id 6 is
    // still pending when the next request takes it over.
    agent.service().sendText(wirraGet(6, QStringLiteral("double:delay=1000")));
    QCOMPARE(agent.request(vamoSignIn(6), 6), signedIn(6));
    QVERIFY(agent.waitForLog(QStringLiteral("Unable to detect plugin type for call  6")));
    QCOMPARE(agent.request(QStringLiteral(R"({"messageId":99,"init":{"sdkId":"1"}})"), 99), QStringLiteral(R"({"messageId":99,"init":{}})"));
    // The Register message, the sign-in answer and the marker's reply. The late HTTP answer was
    // only logged and never sent.
    QCOMPARE(agent.service().receivedTexts().size(), 3);
}

void tst_AgentSession::requestAfterExitIsStillHandled()
{
    // The link reports its end only once the service has answered its close frame, so a request
    // behind an Exit is carried out while the service has not: here the double does not even read,
    // and a large answer, more than the sockets' buffers hold (Linux lets a socket buffer up to
    // 4 MB for sending by default), keeps the close frame in the agent behind it.
    AgentHarness agent;
    // Warnings and worse only: the large texts stay out of the log.
    agent.writeLogConfig(QStringLiteral("agent.*.debug=false\nagent.*.info=false"));
    QVERIFY(agent.usePrivateProgramDir({AgentHarness::doublePath(QStringLiteral("wirra"))}));
    QVERIFY(agent.start({NoGui}));
    QVERIFY(agent.waitForTexts(1));

    // Reading stops before the first request goes out, so the large answer can pile up and the
    // close frame cannot overtake it.
    agent.service().setReading(false);
    // One byte for each character makes 6 MiB on the wire, above the 4 MB a sending buffer may
    // hold. The double's answer echoes the url, so the request and its response are both this
    // large.
    const QString large(6 * 1024 * 1024, QLatin1Char('u'));
    agent.service().sendText(wirraGet(6, large));
    agent.service().sendText(exitRequest(7, 5));
    // Its failure shows in the log.
    agent.service().sendText(QStringLiteral(R"({"messageId":8,"extendEnvVars":{"variables":{"=LATE":"1"}}})"));
    // The reply to this request can never arrive, so the log is the only witness that it was
    // handled. The bad name is chosen because its failure is logged as a warning, which passes the
    // log configuration set above.
    QVERIFY(agent.waitForLog(QStringLiteral(R"(agent.app|warning|error in setting env var "=LATE" = "1")"), 30000));
    QCOMPARE(agent.process().state(), QProcess::Running);

    // Once the double reads again, the agent can flush the large answer, send its close frame and
    // get the answer it waits for before it ends.
    agent.service().setReading(true);
    QVERIFY(agent.waitForFinished(30000));
    QCOMPARE(agent.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(agent.process().exitCode(), 0);
    // The double reads what the agent left on its way at its own pace, up to the close frame.
    // The late request's reply has no way out: nothing may follow that frame.
    QVERIFY(agent.waitForTexts(3, 30000));
    QTRY_COMPARE_WITH_TIMEOUT(agent.service().lastCloseCode(), 1000, 30000);
    const QStringList texts = agent.service().receivedTexts();
    QCOMPARE(texts.size(), 3);
    QCOMPARE(texts.at(1), httpResponse(6, large));
    QCOMPARE(texts.at(2), QStringLiteral(R"({"messageId":7,"exit":{}})"));
}

void tst_AgentSession::requestsBehindAnExitLoseNoReply_data()
{
    // The end used to depend on timing: one run proves little.
    QTest::addColumn<int>("run");
    // The test does not fetch the column: the rows serve only to repeat it, each time with a new
    // agent.
    for (int run = 1; run <= 20; ++run)
        QTest::addRow("run %d", run) << run;
}

// A service that carries many applications' requests sends an Exit with more right behind it.
// The replies made before the agent's close frame all arrive, and the connection ends with the
// closing handshake, not with a reset, although requests are still on their way to the agent.
void tst_AgentSession::requestsBehindAnExitLoseNoReply()
{
    AgentHarness agent;
    QVERIFY(agent.start({NoGui}));
    QVERIFY(agent.waitForTexts(1));
    // Set up before the requests go out, so that an early disconnection is not missed.
    QSignalSpy gone(&agent.service(), &ServiceDouble::clientDisconnected);

    agent.service().sendText(initRequest(1));
    agent.service().sendText(exitRequest(2, 5));
    // Ids 3 to 22, twenty requests behind the Exit, so that some are likely to be on their way
    // when the agent closes.
    for (int id = 3; id <= 22; ++id)
        agent.service().sendText(initRequest(id));
    QVERIFY(agent.waitForFinished());
    QCOMPARE(agent.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(agent.process().exitCode(), 0);

    // The signal may already have come while the test waited for the process, and wait() only sees
    // signals that come after it is called. That is why the count is checked first.
    QVERIFY(gone.count() == 1 || gone.wait(5000));
    // Exactly the replies to ids 1 and 2. A reply to one of the later requests would mean that the
    // agent went on sending after the Exit.
    QCOMPARE(agent.service().receivedTexts().mid(1), (QStringList{QStringLiteral(R"({"messageId":1,"init":{}})"),
                                                                  QStringLiteral(R"({"messageId":2,"exit":{}})")}));
    QCOMPARE(agent.service().lastCloseCode(), 1000);
    QCOMPARE(agent.service().resetCount(), 0);
}

// A service that never answers the agent's close frame holds the agent up for 5 s at most.
void tst_AgentSession::unansweredCloseEndsTheAgentWithinTheBound()
{
    AgentHarness agent;
    // Turned off before the start, so that the agent's one close frame is sure to find no answer.
    agent.service().setAnswerClose(false);
    QSignalSpy closes(&agent.service(), &ServiceDouble::closeReceived);
    QVERIFY(agent.start({NoGui}));
    QVERIFY(agent.waitForTexts(1));

    QCOMPARE(agent.request(exitRequest(1, 5), 1), QStringLiteral(R"({"messageId":1,"exit":{}})"));
    QVERIFY(closes.count() == 1 || closes.wait(5000));
    QElapsedTimer sinceClose;
    // The clock starts once the double has seen the close frame, slightly after the agent began to
    // wait, so the measured time can be a little short. A 5 s timer firing 5 % early ends at 4.75
    // s, and the lower bound of 4.5 s leaves room for both. The upper bound is the 8 s of
    // waitForFinished().
    sinceClose.start();
    QVERIFY(agent.waitForFinished(8000));
    // A timer of that length may fire up to 5 % early.
    QVERIFY2(sinceClose.elapsed() >= 4500, qPrintable(QString::number(sinceClose.elapsed())));
    QCOMPARE(agent.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(agent.process().exitCode(), 0);
    QCOMPARE(closes.first().first().toInt(), 1000);
    QTRY_VERIFY_WITH_TIMEOUT(!agent.service().hasClient(), 5000);
    QCOMPARE(agent.service().resetCount(), 0);
}

// A whole session: the agent closes after a pong time-out, reconnects, answers again, and closes a
// second time after an Exit; both closes end without a reset.
void tst_AgentSession::linkWorksAgainAfterTheAgentsOwnClose()
{
    AgentHarness agent;
    agent.service().setAnswerPings(false);
    QSignalSpy closes(&agent.service(), &ServiceDouble::closeReceived);
    QSignalSpy gone(&agent.service(), &ServiceDouble::clientDisconnected);
    QVERIFY(agent.start({NoGui, QStringLiteral("-p"), QStringLiteral("2"), QStringLiteral("-t"), QStringLiteral("1"),
                         QStringLiteral("-r"), QStringLiteral("1"), QStringLiteral("--reconnect-interval"), QStringLiteral("0")}));
    QVERIFY(agent.waitForTexts(1));

    // With a ping after 2 s and 1 s to answer it, the close is due about 3 s after connecting,
    // well inside this limit.
    QVERIFY(closes.wait(6000));
    // Must be on again before the second connection has its first ping, or the agent would close
    // that one as well and use up its single reconnection attempt.
    agent.service().setAnswerPings(true);
    QTRY_COMPARE_WITH_TIMEOUT(agent.service().connectionCount(), 2, 10000);
    QVERIFY(agent.waitForTexts(2));
    QCOMPARE(agent.request(initRequest(1), 1), QStringLiteral(R"({"messageId":1,"init":{}})"));

    QCOMPARE(agent.request(exitRequest(2, 5), 2), QStringLiteral(R"({"messageId":2,"exit":{}})"));
    QVERIFY(agent.waitForFinished());
    QCOMPARE(agent.process().exitCode(), 0);
    // The double may notice the second disconnection only after the process has ended, so this
    // count is polled.
    QTRY_COMPARE_WITH_TIMEOUT(gone.count(), 2, 5000);
    QCOMPARE(closes.count(), 2);
    QCOMPARE(closes.at(0).at(0).toInt(), 1000);
    QCOMPARE(closes.at(1).at(0).toInt(), 1000);
    QCOMPARE(agent.service().resetCount(), 0);
    // Exactly one time-out: the second close came from the Exit and not from another missed pong.
    QCOMPARE(agent.countLog(QStringLiteral("Pong not received. Disconnecting...")), 1);
}

void tst_AgentSession::answersDuringTheAgentsOwnCloseWaitForTheNextConnection()
{
    // A pong time-out closes at about 3 s; the service leaves the Close unanswered, so the
    // agent waits for it until about 8 s, and the plug-in answers at about 4.5 s, in between.
    AgentHarness agent;
    QVERIFY(agent.usePrivateProgramDir({AgentHarness::doublePath(QStringLiteral("wirra"))}));
    agent.service().setAnswerPings(false);
    agent.service().setAnswerClose(false);
    QSignalSpy closes(&agent.service(), &ServiceDouble::closeReceived);
    QVERIFY(agent.start({NoGui, QStringLiteral("-p"), QStringLiteral("2"), QStringLiteral("-t"), QStringLiteral("1"),
                         QStringLiteral("--reconnect-interval"), QStringLiteral("0")}));
    QVERIFY(agent.waitForTexts(1));
    agent.service().sendText(wirraGet(3, QStringLiteral("double:delay=4500")));

    QVERIFY(closes.wait(6000));
    QVERIFY(agent.waitForLog(QStringLiteral("This response is queued"), 5000));
    // The answer is ready, but the old connection is still waiting for its closing handshake. The
    // agent neither sends the answer there nor opens a second connection yet.
    QCOMPARE(agent.service().connectionCount(), 1);
    // Both answers are switched on while the first connection is still closing, so that the next
    // one behaves normally and stays up.
    agent.service().setAnswerPings(true);
    agent.service().setAnswerClose(true);

    QTRY_COMPARE_WITH_TIMEOUT(agent.service().connectionCount(), 2, 10000);
    QVERIFY(agent.waitForTexts(3));
    const QStringList texts = agent.service().receivedTexts();
    QCOMPARE(texts.size(), 3);
    QVERIFY(texts.at(1).contains(QStringLiteral(R"("register")")));
    QCOMPARE(texts.at(2), httpResponse(3, QStringLiteral("double:delay=4500")));
}

void tst_AgentSession::pluginAnswers_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("id");
    // All the texts expected between the Register message and the marker's reply, in order. A
    // missing, extra or reordered answer fails the row.
    QTest::addColumn<QStringList>("replies");

    QTest::newRow("vamo, answered inside the call") << vamoSignIn(50) << 50 << QStringList{signedIn(50)};
    QTest::newRow("vamo, from a worker thread") << vamoSignIn(51, QStringLiteral("double:worker")) << 51
                                                << QStringList{signedIn(51)};
    QTest::newRow("vamo, from the event loop") << vamoSignIn(52, QStringLiteral("double:later")) << 52
                                               << QStringList{signedIn(52)};
    // A plug-in reports its status as a number. One that has a name is written by that name, while
    // 7 in the next row has none and is written as the number itself.
    QTest::newRow("vamo, status 1 without data") << vamoSignIn(53, QStringLiteral("double:status=1")) << 53
                                                 << QStringList{QStringLiteral(R"({"messageId":53,"status":"STATUS_INVALID_REQUEST","vamo":{}})")};
    QTest::newRow("vamo, a status no enumerator names") << vamoSignIn(54, QStringLiteral("double:status=7")) << 54
                                                        << QStringList{QStringLiteral(R"({"messageId":54,"status":7,"vamo":{}})")};
    QTest::newRow("vamo, second answer dropped") << vamoSignIn(55, QStringLiteral("double:twice")) << 55
                                                 << QStringList{signedIn(55)};
    // An answer that does not parse keeps its request pending, so its twin is converted too.
    QTest::newRow("vamo, answers that do not parse") << vamoSignIn(56, QStringLiteral("double:garbage,twice")) << 56
                                                     << QStringList{error(56, "STATUS_COMMAND_EXECUTION_ERROR"),
                                                                    error(56, "STATUS_COMMAND_EXECUTION_ERROR")};
    QTest::newRow("wirra") << wirraGet(57, QStringLiteral("http://example.test/")) << 57
                           << QStringList{httpResponse(57, QStringLiteral("http://example.test/"))};
    QTest::newRow("wirra, empty request") << QStringLiteral(R"({"messageId":58,"io":{}})") << 58
                                          << QStringList{QStringLiteral(R"({"messageId":58,"status":"STATUS_INVALID_REQUEST","io":{}})")};
}

void tst_AgentSession::pluginAnswers()
{
    QFETCH(QString, request);
    QFETCH(int, id);
    QFETCH(QStringList, replies);

    AgentHarness agent;
    QVERIFY(agent.usePrivateProgramDir({AgentHarness::doublePath(QStringLiteral("vamo")),
                                        AgentHarness::doublePath(QStringLiteral("wirra"))}));
    QVERIFY(agent.start());
    QVERIFY(agent.waitForTexts(1));

    agent.service().sendText(request);
    QVERIFY(agent.waitForTexts(1 + replies.size()));
    // A marker request shows that nothing else was sent in between.
    QCOMPARE(agent.request(QStringLiteral(R"({"messageId":99,"init":{"sdkId":"1"}})"), 99), QStringLiteral(R"({"messageId":99,"init":{}})"));
    const QStringList texts = agent.service().receivedTexts();
    // Drops the Register message at the front and the marker's reply at the end. With two expected
    // answers there are four texts, and mid(1, 2) leaves the middle two.
    QCOMPARE(texts.mid(1, texts.size() - 2), replies);
    if (QTest::currentDataTag() == QLatin1String("vamo, second answer dropped"))
        QVERIFY(agent.output().contains(QStringLiteral("Unable to detect plugin type for call  %1").arg(id)));
}

void tst_AgentSession::pluginIsLoadedOnce()
{
    AgentHarness agent;
    QVERIFY(agent.usePrivateProgramDir({AgentHarness::doublePath(QStringLiteral("vamo"))}));
    QVERIFY(agent.start());
    QVERIFY(agent.waitForTexts(1));

    QCOMPARE(agent.request(vamoSignIn(1), 1), signedIn(1));
    QCOMPARE(agent.request(vamoSignIn(2), 2), signedIn(2));
    // Loading and initialization happen at the first command for the plug-in, and the second
    // command reuses it: two executions, but one load.
    QCOMPARE(agent.countLog(QStringLiteral("Loading plugin \"vamo\"")), 1);
    QCOMPARE(agent.countLog(QStringLiteral("\"VAMO\" initialized")), 1);
    QCOMPARE(agent.countLog(QStringLiteral("Executing \"VAMO\" command")), 2);
}

void tst_AgentSession::pushNotificationsPassThrough()
{
    AgentHarness agent;
    QVERIFY(agent.usePrivateProgramDir({AgentHarness::doublePath(QStringLiteral("vamo"))}));
    QVERIFY(agent.start());
    QVERIFY(agent.waitForTexts(1));

    QCOMPARE(agent.request(vamoSignIn(8, QStringLiteral("double:push=100")), 8), signedIn(8));
    const QStringList texts = agent.service().receivedTexts();
    // The Register message, 100 notifications and the sign-in answer make 102 texts.
    QCOMPARE(texts.size(), 102);
    // The notifications carry the reserved id -2 and a running number in sdkId, so a lost, doubled
    // or reordered one shows at its index. The sign-in answer comes after the last of them.
    for (int i = 1; i <= 100; ++i)
        QCOMPARE(texts.at(i), QStringLiteral(R"({"messageId":-2,"vamo":{"enterModal":{"sdkId":"%1"}}})").arg(i));
}

void tst_AgentSession::consoleModeLoadsOnlyPluginsWithoutGui()
{
    AgentHarness agent;
    QVERIFY(agent.usePrivateProgramDir({AgentHarness::doublePath(QStringLiteral("vamo")),
                                        AgentHarness::doublePath(QStringLiteral("wirra"))}));
    QVERIFY(agent.start({NoGui}));
    QVERIFY(agent.waitForTexts(1));

    // The plug-in's file is there and the refusal comes from the missing GUI, as the log line
    // shows. The HTTP plug-in in the same directory still answers, so the refusal concerns one
    // plug-in and not the whole agent.
    QCOMPARE(agent.request(vamoSignIn(1), 1), error(1, "STATUS_COMMAND_EXECUTION_ERROR"));
    QVERIFY(agent.output().contains(QStringLiteral("execution error: plugin vamo initialization error: NoGUI mode is not supported for command: 1")));
    QCOMPARE(agent.request(wirraGet(2, QStringLiteral("u")), 2), httpResponse(2, QStringLiteral("u")));
}

void tst_AgentSession::missingPluginIsTriedAgain()
{
    AgentHarness agent;
    // A program directory without any plug-in doubles, so the first sign-in finds no file to load.
    QVERIFY(agent.usePrivateProgramDir({}));
    QVERIFY(agent.start());
    QVERIFY(agent.waitForTexts(1));

    QCOMPARE(agent.request(vamoSignIn(1), 1), error(1, "STATUS_COMMAND_EXECUTION_ERROR"));
    QVERIFY(agent.output().contains(QStringLiteral("execution error: plugin \"vamo\" loading error:")));

    // The file appears while the agent is running. The second request loads it without a restart,
    // so a failed attempt is not remembered; the log then counts two loads.
    QVERIFY(QFile::copy(AgentHarness::doublePath(QStringLiteral("vamo")), agent.programDir() + QStringLiteral("/plugins/vamo.so")));
    QCOMPARE(agent.request(vamoSignIn(2), 2), signedIn(2));
    QCOMPARE(agent.countLog(QStringLiteral("Loading plugin \"vamo\"")), 2);
}

void tst_AgentSession::exitUninitializesPluginsAndEndsCleanly()
{
    AgentHarness agent;
    QVERIFY(agent.usePrivateProgramDir({AgentHarness::doublePath(QStringLiteral("vamo"))}));
    QVERIFY(agent.start());
    QVERIFY(agent.waitForTexts(1));
    QCOMPARE(agent.request(vamoSignIn(1), 1), signedIn(1));

    // A plug-in has been used before the Exit, so there is something to uninitialize.
    QSignalSpy closes(&agent.service(), &ServiceDouble::closeReceived);
    QCOMPARE(agent.request(exitRequest(2, 5), 2), QStringLiteral(R"({"messageId":2,"exit":{}})"));
    QVERIFY(agent.waitForFinished());
    QCOMPARE(agent.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(agent.process().exitCode(), 0);
    QCOMPARE(agent.service().lastCloseCode(), 1000);
    const QString log = agent.output();
    QVERIFY(log.contains(QStringLiteral("\"VAMO\" uninitialized")));
    QVERIFY(log.indexOf(QStringLiteral("Terminating Agent with PID")) < log.indexOf(QStringLiteral("all plugins uninitialized")));
    // No reconnection after an Exit.
    QCOMPARE(agent.service().connectionCount(), 1);
}

void tst_AgentSession::exitTimeoutDrivesTheWatchdog_data()
{
    // The arguments can give the agent a limit of its own with -e. Whether it aborts depends on
    // the limit in force: 1 s is shorter than the double's 2 s, 5 s is longer.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<bool>("aborts");

    // The double's uninitialize takes 2 s.
    QTest::newRow("request's 1 s") << QStringList() << 1 << true;
    // The request's 5 s must win over the option's 1 s: under the option's limit the agent would
    // be aborted while the plug-in is still busy.
    QTest::newRow("request's 5 s") << QStringList{QStringLiteral("-e"), QStringLiteral("1")} << 5 << false;
    QTest::newRow("-1 keeps the option's 1 s") << QStringList{QStringLiteral("-e"), QStringLiteral("1")} << -1 << true;
    QTest::newRow("-1 keeps the option's 5 s") << QStringList{QStringLiteral("-e"), QStringLiteral("5")} << -1 << false;
}

void tst_AgentSession::exitTimeoutDrivesTheWatchdog()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, timeout);
    QFETCH(bool, aborts);

    AgentHarness agent;
    QVERIFY(agent.usePrivateProgramDir({AgentHarness::doublePath(QStringLiteral("vamo"))}));
    // The double reads this value as the seconds its uninitialize is to block.
    agent.environment().insert(QStringLiteral("KRVA_DOUBLE_VAMO_UNINIT_BLOCK"), QStringLiteral("2"));
    // Crash reports are on: the watchdog's abort must not make one.
    QVERIFY(agent.addCrashSender());
    QVERIFY(agent.start(arguments));
    QVERIFY(agent.waitForTexts(1));
    // The sign-in is what gets the plug-in loaded. Without it there would be nothing to
    // uninitialize, no delay, and no work for the watchdog.
    QCOMPARE(agent.request(vamoSignIn(1), 1), signedIn(1));

    QCOMPARE(agent.request(exitRequest(2, timeout), 2), QStringLiteral(R"({"messageId":2,"exit":{}})"));
    QVERIFY(agent.waitForFinished(15000));
    QCOMPARE(agent.process().exitStatus(), aborts ? QProcess::CrashExit : QProcess::NormalExit);
    QCOMPARE(agent.output().contains(QStringLiteral("Unable to terminate Agent normally in")), aborts);
    // For a process ended by a signal, QProcess gives the signal's number as the exit code on
    // Unix, hence SIGABRT here.
    QCOMPARE(agent.process().exitCode(), aborts ? SIGABRT : 0);
    QCOMPARE(agent.counter(QStringLiteral("CrashCount")).toLongLong(), 0);
    // An aborted end counts neither as a crash nor as a clean close, so both counters stay at 0 in
    // that case.
    QCOMPARE(agent.counter(QStringLiteral("CleanCloseCount")).toLongLong(), aborts ? 0 : 1);
    QVERIFY(!QFile::exists(agent.dumpPath()));
    QCOMPARE(agent.crashSenderRecord(), QStringList());
}

void tst_AgentSession::usedUpReconnectionAttemptsEndTheAgent_data()
{
    // The attempts are passed with -r. With 0 the agent ends at the first lost connection, and
    // with an interval below zero it tries again without a pause.
    QTest::addColumn<int>("attempts");
    QTest::addColumn<int>("interval");
    QTest::newRow("none") << 0 << 1;
    QTest::newRow("two") << 2 << 1;
    QTest::newRow("negative interval: at once") << 1 << -1;
}

void tst_AgentSession::usedUpReconnectionAttemptsEndTheAgent()
{
    QFETCH(int, attempts);
    QFETCH(int, interval);

    AgentHarness agent;
    QVERIFY(agent.start({NoGui, QStringLiteral("-r"), QString::number(attempts), QStringLiteral("--reconnect-interval"),
                         QString::number(interval)}));
    QVERIFY(agent.waitForTexts(1));

    // From now on the configuration names a port where nobody listens.
    QTcpServer gone;
    // Listening for a moment makes the system pick a free port; after close() a connection to it
    // is refused.
    QVERIFY(gone.listen(QHostAddress::LocalHost));
    const quint16 deadPort = gone.serverPort();
    gone.close();
    // The configuration is rewritten before the drop, because the agent reads the address again
    // when it reconnects. In the other order it could find the old service still listening.
    QVERIFY(ServiceDouble::writeConfigFile(agent.environment().value(QStringLiteral("ALLUSERSPROFILE")),
                                           QStringLiteral("127.0.0.1:%1").arg(deadPort)));
    agent.service().dropConnection();

    QVERIFY(agent.waitForFinished(10000));
    QCOMPARE(agent.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(agent.process().exitCode(), 0);
    QVERIFY(agent.output().contains(QStringLiteral("Unable to reconnect in  %1 attempts. Exiting!").arg(attempts)));
    // One line for each attempt that was made, so none at all when no attempts are allowed.
    // Running out of them is an orderly end with exit code 0.
    QCOMPARE(agent.countLog(QStringLiteral("Connection lost, next reconnection attempt in")), attempts);
}

void tst_AgentSession::keepAliveOptionsReachTheLink_data()
{
    QTest::addColumn<bool>("pongs");
    QTest::newRow("peer answers no ping: closed after ping and time-out") << false;
    QTest::newRow("peer answers the pings: the link stays") << true;
}

void tst_AgentSession::keepAliveOptionsReachTheLink()
{
    QFETCH(bool, pongs);

    AgentHarness agent;
    agent.service().setAnswerPings(pongs);
    QSignalSpy closes(&agent.service(), &ServiceDouble::closeReceived);
    // With -r 0 the agent ends after a lost link instead of reconnecting. The case without pongs
    // relies on this when it waits for the process to finish.
    QVERIFY(agent.start({NoGui, QStringLiteral("-p"), QStringLiteral("2"), QStringLiteral("-t"), QStringLiteral("1"),
                         QStringLiteral("-r"), QStringLiteral("0")}));
    QVERIFY(agent.waitForTexts(1));
    QElapsedTimer sinceRegister;
    sinceRegister.start();

    if (!pongs) {
        // A ping at 2 s, the close 1 s later.
        QVERIFY(closes.wait(6000));
        // The close is expected at 2 s + 1 s = 3 s. The lower limit allows for timers that fire
        // early and for a clock started only when the Register message arrived, the upper one for
        // a slow machine.
        QVERIFY2(sinceRegister.elapsed() >= 2500 && sinceRegister.elapsed() < 4500,
                 qPrintable(QString::number(sinceRegister.elapsed())));
        QCOMPARE(closes.first().first().toInt(), 1000);
        QCOMPARE(agent.service().pingCount(), 1);
        QVERIFY(agent.waitForFinished());
        QVERIFY(agent.output().contains(QStringLiteral("Pong not received. Disconnecting...")));
        return;
    }
    // The third ping comes after the time-outs of the first two.
    QTRY_COMPARE_WITH_TIMEOUT(agent.service().pingCount(), 3, 10000);
    // Pings are due at 2, 4 and 6 s, and the time-outs of the first two at 3 and 5 s. Reaching the
    // third ping therefore shows that both pongs cancelled their time-outs.
    QVERIFY2(sinceRegister.elapsed() >= 5500, qPrintable(QString::number(sinceRegister.elapsed())));
    QCOMPARE(closes.count(), 0);
    QVERIFY(agent.service().hasClient());
    // At least two and not three, because the pong to the third ping may not have been logged yet.
    QVERIFY(agent.countLog(QStringLiteral("Pong received.")) >= 2);
    QCOMPARE(agent.countLog(QStringLiteral("Pong not received.")), 0);
}

void tst_AgentSession::reconnectionWaitsTheInterval()
{
    // The double drops every connection as soon as the Register message is in.
    AgentHarness agent;
    QList<qint64> registrations;
    QElapsedTimer clock;
    clock.start();
    connect(&agent.service(), &ServiceDouble::textReceived, this, [&] {
        registrations << clock.elapsed();
        // Queued, so that the drop happens after the double has finished delivering the text. Done
        // directly, it would take down the connection from inside its own signal.
        QMetaObject::invokeMethod(&agent.service(), [&] { agent.service().dropConnection(); }, Qt::QueuedConnection);
    });
    QVERIFY(agent.start({NoGui, QStringLiteral("--reconnect-interval"), QStringLiteral("2")}));

    // Three registrations give two gaps to measure.
    QTRY_COMPARE_WITH_TIMEOUT(registrations.size(), 3, 12000);
    for (int i = 1; i < registrations.size(); ++i) {
        const qint64 gap = registrations.at(i) - registrations.at(i - 1);
        // The interval is 2 s; a coarse timer may fire 5 % early, which gives the 1900 ms. The
        // upper limit leaves time for the new connection and its Register message.
        QVERIFY2(gap >= 1900 && gap < 3500, qPrintable(QString::number(gap)));
    }
    // The line says attempt 1 both times: a connection that succeeds starts the count again, even
    // if it is dropped at once. The 120 applies when no -r is given. The third drop may already
    // have added another line, hence at least two.
    QVERIFY(agent.countLog(QStringLiteral("Connection lost, next reconnection attempt in 2 sec. Attempt 1 of 120")) >= 2);
}

void tst_AgentSession::countersRecordStartsAndCleanCloses()
{
    AgentHarness agent;
    QVERIFY(agent.start({NoGui}));
    QVERIFY(agent.waitForTexts(1));
    // Read while the agent is still running: the start is recorded right away and not at the end.
    QCOMPARE(agent.counter(QStringLiteral("StartCount")).toLongLong(), 1);
    QCOMPARE(agent.request(exitRequest(1, 5), 1), QStringLiteral(R"({"messageId":1,"exit":{}})"));
    QVERIFY(agent.waitForFinished());
    QCOMPARE(agent.process().exitCode(), 0);
    QCOMPARE(agent.counter(QStringLiteral("CleanCloseCount")).toLongLong(), 1);
    QCOMPARE(agent.counter(QStringLiteral("CrashCount")).toLongLong(), 0);
    QVERIFY(agent.counter(QStringLiteral("CalcUpTime")).toLongLong() > 0);

    // The same harness starts a second process, which finds the counters of the first. The service
    // double also counts connections across both runs, so the second agent's connection is number
    // 2.
    QVERIFY(agent.start({NoGui}));
    QTRY_COMPARE_WITH_TIMEOUT(agent.service().connectionCount(), 2, 10000);
    QCOMPARE(agent.counter(QStringLiteral("StartCount")).toLongLong(), 2);
}

void tst_AgentSession::helpCountsTheStartAndConnectsNowhere()
{
    AgentHarness agent;
    QVERIFY(agent.start({NoGui, QStringLiteral("--help")}));
    QVERIFY(agent.waitForFinished());
    QCOMPARE(agent.process().exitCode(), 0);
    QVERIFY(agent.output().contains(QStringLiteral("agent: user level interactions for vrn-hub, version 5.3.2.13")));
    // The start is recorded even when the agent only prints its help and ends.
    QCOMPARE(agent.counter(QStringLiteral("StartCount")).toLongLong(), 1);
    QCOMPARE(agent.service().connectionCount(), 0);
}

// Runs the tests with a QCoreApplication, which provides the event loop that sockets, timers and
// processes need but requires no display. The moc file has to be included below because the
// Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(tst_AgentSession)
#include "tst_agentsession.moc"
