#include "AgentHarness.h"
#include "PageServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

namespace {

// Navigates to the address in its query item "to", after the delay in its query item "after".
const QByteArray goPage =
    "<html><body><script>window.onload = function() { const q = new URLSearchParams(location.search);"
    " setTimeout(function() { location.href = q.get('to'); }, Number(q.get('after') || 0)); };</script>go</body></html>";
// Asks to close its own window once loaded.
const QByteArray closingPage =
    "<html><body><script>window.onload = function() { setTimeout(function() { window.close(); }, 0); };"
    "</script>closing</body></html>";
const QByteArray stayingPage = "<html><body>staying</body></html>";

QJsonObject json(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

QJsonObject uiMember(const QString& text, const char* name)
{
    return json(text).value(QStringLiteral("ui")).toObject().value(QLatin1String(name)).toObject();
}

} // namespace

class tst_AgentBrowser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void modalWindowOpensBeatsAndCloses();
    void modelessWindowAnswersItsRequestAndClosesUnderThePushId();
    void pageClosingItsOwnWindowClosesOnce();
    void exitWithAnOpenWindowEndsCleanly();

private:
    QString openWindow(int id, bool modal, const QString& pathAndQuery) const;
    bool startAgent(AgentHarness& agent);

    PageServer m_pages;
};

void tst_AgentBrowser::initTestCase()
{
    QVERIFY(m_pages.listen());
    m_pages.setPage(QStringLiteral("/go"), goPage);
    m_pages.setPage(QStringLiteral("/closing"), closingPage);
    m_pages.setPage(QStringLiteral("/staying"), stayingPage);
}

QString tst_AgentBrowser::openWindow(int id, bool modal, const QString& pathAndQuery) const
{
    QJsonObject window{{QStringLiteral("display"), true}, {QStringLiteral("modal"), modal},
                       {QStringLiteral("width"), 400}, {QStringLiteral("height"), 300},
                       {QStringLiteral("xAnchor"), 900}, {QStringLiteral("yAnchor"), 200}};
    QJsonObject open{{QStringLiteral("window"), window},
                     {QStringLiteral("content"), QJsonObject{{QStringLiteral("url"), m_pages.url(pathAndQuery)}}},
                     {QStringLiteral("sdkId"), QStringLiteral("sdk-7")}};
    QJsonObject request{{QStringLiteral("messageId"), id},
                        {QStringLiteral("ui"), QJsonObject{{QStringLiteral("openWindow"), open}}}};
    return QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact));
}

bool tst_AgentBrowser::startAgent(AgentHarness& agent)
{
    return agent.usePrivateProgramDir({AgentHarness::pluginPath(QStringLiteral("browser"))}) && agent.start()
        && agent.waitForTexts(1);
}

void tst_AgentBrowser::modalWindowOpensBeatsAndCloses()
{
    AgentHarness agent;
    QVERIFY(startAgent(agent));

    // The page closes itself through the orvo scheme after 2.5 s, time for two heartbeats.
    const QString reply = agent.request(openWindow(12, true, QStringLiteral("/go?after=2500&to=orvo://close")), 12, 15000);
    QCOMPARE(reply, QStringLiteral(R"({"messageId":12,"ui":{"modalClose":{"sdkId":"sdk-7"}}})"));

    const QStringList texts = agent.service().receivedTexts().mid(1);
    const QJsonObject opened = uiMember(texts.first(), "modalOpen");
    QCOMPARE(json(texts.first()).value(QStringLiteral("messageId")).toInt(), -3);
    QCOMPARE(opened.value(QStringLiteral("sdkId")).toString(), QStringLiteral("sdk-7"));
    QVERIFY(!opened.contains(QStringLiteral("result"))); // UI_OK
    const QString handle = opened.value(QStringLiteral("handle")).toString();
    QVERIFY(handle.toULongLong() != 0);

    const QStringList heartbeats = texts.mid(1, texts.size() - 2);
    QVERIFY2(heartbeats.size() >= 2 && heartbeats.size() <= 3, qPrintable(texts.join(QLatin1Char('\n'))));
    for (const QString& heartbeat : heartbeats)
        QCOMPARE(heartbeat, QStringLiteral(R"({"messageId":-3,"ui":{"modalHeartbeat":{"handle":"%1"}}})").arg(handle));
    QVERIFY(agent.output().contains(QStringLiteral("close window using orvo scheme")));

    // The page saw the items the agent adds to its address.
    const QStringList pages = m_pages.requestTargets().filter(QStringLiteral("/go?"));
    QVERIFY(!pages.isEmpty());
    const QString target = pages.constLast();
    QVERIFY2(target.endsWith(QStringLiteral("&msgId=12&scale=1")), qPrintable(target));
}

void tst_AgentBrowser::modelessWindowAnswersItsRequestAndClosesUnderThePushId()
{
    AgentHarness agent;
    QVERIFY(startAgent(agent));

    const QString opened = agent.request(openWindow(13, false, QStringLiteral("/go?after=500&to=orvo://close")), 13);
    QVERIFY2(!uiMember(opened, "modelessOpen").isEmpty(), qPrintable(opened));
    QCOMPARE(uiMember(opened, "modelessOpen").value(QStringLiteral("sdkId")).toString(), QStringLiteral("sdk-7"));

    QTRY_VERIFY_WITH_TIMEOUT(!agent.receivedWith(QStringLiteral("modelessClose")).isEmpty(), 10000);
    QCOMPARE(agent.receivedWith(QStringLiteral("modelessClose")),
             QStringLiteral(R"({"messageId":-3,"ui":{"modelessClose":{"messageId":13,"sdkId":"sdk-7"}}})"));
}

void tst_AgentBrowser::pageClosingItsOwnWindowClosesOnce()
{
    AgentHarness agent;
    QVERIFY(startAgent(agent));

    QCOMPARE(agent.request(openWindow(14, true, QStringLiteral("/closing")), 14, 10000),
             QStringLiteral(R"({"messageId":14,"ui":{"modalClose":{"sdkId":"sdk-7"}}})"));
    // A marker request: no second close came before its answer.
    QCOMPARE(agent.request(QStringLiteral(R"({"messageId":15,"init":{"sdkId":"1"}})"), 15),
             QStringLiteral(R"({"messageId":15,"init":{}})"));
    int closes = 0;
    for (const QString& text : agent.service().receivedTexts())
        closes += text.contains(QStringLiteral("modalClose")) ? 1 : 0;
    QCOMPARE(closes, 1);
}

void tst_AgentBrowser::exitWithAnOpenWindowEndsCleanly()
{
    AgentHarness agent;
    QVERIFY(startAgent(agent));

    agent.service().sendText(openWindow(16, true, QStringLiteral("/staying")));
    QVERIFY(agent.waitForLog(QStringLiteral("on_browser_DocumentComplete"), 10000));
    QCOMPARE(agent.request(QStringLiteral(R"({"messageId":17,"exit":{"timout":5}})"), 17),
             QStringLiteral(R"({"messageId":17,"exit":{}})"));
    QVERIFY(agent.waitForFinished(15000));
    QCOMPARE(agent.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(agent.process().exitCode(), 0);
}

QTEST_GUILESS_MAIN(tst_AgentBrowser)
#include "tst_agentbrowser.moc"
