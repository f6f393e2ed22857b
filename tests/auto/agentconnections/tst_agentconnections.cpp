#include "AgentHarness.h"
#include "WebSocketFrame.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

namespace {

const QString NoGui = QStringLiteral("--no-gui");

QString initRequest(int id)
{
    return QStringLiteral(R"({"messageId":%1,"init":{"sdkId":"4242"}})").arg(id);
}

QString initReply(int id)
{
    return QStringLiteral(R"({"messageId":%1,"init":{}})").arg(id);
}

int messageIdOf(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object().value(QStringLiteral("messageId")).toInt();
}

// The ways a connection can end with something of it half done on the agent's side.
enum class End {
    CutFrame,            // the service resets the connection in the middle of a frame
    ResetWhilePipelined, // the service resets while thousands of requests are still coming
    CloseWhileReplying,  // the service's Close while the agent's replies are going out
    PongTimeout,         // the agent closes; the service answers its Close
    UnansweredClose,     // the agent closes; the service never answers
};

} // namespace

Q_DECLARE_METATYPE(End)

class tst_AgentConnections : public QObject
{
    Q_OBJECT

private slots:
    void nextConnectionOutlivesTheEnd_data();
    void nextConnectionOutlivesTheEnd();
};

void tst_AgentConnections::nextConnectionOutlivesTheEnd_data()
{
    QTest::addColumn<End>("end");
    // How long after the first connection's end the test keeps the next one before its request:
    // past Qt's wait for the rest of a frame (5 s) where a frame may have been cut off, past the
    // agent's own timers elsewhere.
    QTest::addColumn<int>("watchMs");

    QTest::newRow("frame cut off by a reset") << End::CutFrame << 6000;
    QTest::newRow("reset while requests are pipelined") << End::ResetWhilePipelined << 6000;
    QTest::newRow("service's Close while replies go out") << End::CloseWhileReplying << 2500;
    QTest::newRow("pong time-out") << End::PongTimeout << 2500;
    QTest::newRow("closing handshake never answered") << End::UnansweredClose << 2500;
}

// The connection after an end of any kind stays up, answers, and carries nothing of the one
// before: neither a reply to its requests nor its end.
void tst_AgentConnections::nextConnectionOutlivesTheEnd()
{
    QFETCH(End, end);
    QFETCH(int, watchMs);

    AgentHarness agent;
    ServiceDouble& service = agent.service();
    // What arrives on each connection, by its number.
    QHash<int, QStringList> received;
    connect(&service, &ServiceDouble::textReceived, this,
            [&](const QString& text) { received[service.connectionCount()] << text; });
    QSignalSpy closes(&service, &ServiceDouble::closeReceived);
    QSignalSpy gone(&service, &ServiceDouble::clientDisconnected);
    // A ping every 2 s that must be answered within 1 s; a second to wait before reconnecting.
    QVERIFY(agent.start({NoGui, QStringLiteral("-p"), QStringLiteral("2"), QStringLiteral("-t"), QStringLiteral("1"),
                         QStringLiteral("--reconnect-interval"), QStringLiteral("1")}));
    QVERIFY(agent.waitForTexts(1));
    QCOMPARE(agent.request(initRequest(1), 1), initReply(1));

    // The head of a frame that announces 4096 bytes, and two of them.
    const QByteArray cutFrame = WebSocketFrame::encode(WebSocketFrame::Text, QByteArray(4096, 'A')).left(6);
    constexpr int Pipelined = 3000;
    const auto pipeline = [&] {
        for (int id = 2; id < 2 + Pipelined; ++id)
            service.sendText(initRequest(id));
    };
    const auto repliesOnFirst = [&] { return received.value(1).size(); };
    switch (end) {
    case End::CutFrame:
        // In one write with a request: once its reply is in, the agent has read the cut frame's
        // start too.
        QVERIFY(service.sendBytes(WebSocketFrame::encode(WebSocketFrame::Text, ServiceDouble::encodeFrame(initRequest(2)).toUtf8())
                                  + cutFrame));
        QTRY_COMPARE_WITH_TIMEOUT(repliesOnFirst(), 3, 5000);
        service.resetConnection();
        break;
    case End::ResetWhilePipelined:
        // The stream ends inside a frame, as a reset in the middle of sending leaves it.
        pipeline();
        QVERIFY(service.sendBytes(cutFrame));
        QTRY_VERIFY_WITH_TIMEOUT(repliesOnFirst() > 100, 10000);
        service.resetConnection();
        break;
    case End::CloseWhileReplying:
        pipeline();
        QTRY_VERIFY_WITH_TIMEOUT(repliesOnFirst() > 100, 10000);
        service.closeConnection(1000);
        break;
    case End::PongTimeout:
    case End::UnansweredClose:
        service.setAnswerPings(false);
        service.setAnswerClose(end == End::PongTimeout);
        QVERIFY(closes.count() == 1 || closes.wait(6000));
        QCOMPARE(closes.first().first().toInt(), 1000);
        service.setAnswerPings(true);
        break;
    }
    QVERIFY(gone.count() == 1 || gone.wait(10000));
    QElapsedTimer sinceEnd;
    sinceEnd.start();
    const int closesOfFirst = closes.count();
    service.setAnswerClose(true);

    QTRY_COMPARE_WITH_TIMEOUT(service.connectionCount(), 2, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!received.value(2).isEmpty(), 5000);
    QVERIFY(received.value(2).first().contains(QStringLiteral(R"("register")")));

    // Up for the whole watch, then still answering.
    QVERIFY(!gone.wait(int(qMax<qint64>(0, watchMs - sinceEnd.elapsed()))));
    QCOMPARE(agent.request(initRequest(9001), 9001), initReply(9001));
    QVERIFY(!gone.wait(500));
    QVERIFY(service.hasClient());
    QCOMPARE(service.connectionCount(), 2);
    QCOMPARE(closes.count(), closesOfFirst);
    QCOMPARE(service.resetCount(), 0);

    // The next connection carries its Register message and the reply to its own request only.
    const QStringList onSecond = received.value(2);
    QCOMPARE(onSecond.size(), 2);
    QCOMPARE(messageIdOf(onSecond.at(0)), -1);
    QCOMPARE(onSecond.at(1), initReply(9001));
    QCOMPARE(agent.countLog(QStringLiteral("Connection with Service established successfully")), 2);
}

QTEST_GUILESS_MAIN(tst_AgentConnections)
#include "tst_agentconnections.moc"
