#include "AgentHarness.h"
#include "CpuLoad.h"
#include "PageServer.h"
#include "TestWindowManager.h"
#include "X11Desktop.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <memory>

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
// Closes its own window a while after it has come up, time enough for the window to be activated.
const QByteArray closingLaterPage =
    "<html><body><script>window.onload = function() { setTimeout(function() { window.close(); }, 1500); };"
    "</script>closing later</body></html>";
// Where the user clicks in the calling application's window.
const QPoint inCaller(200, 150);
// Navigates to itself as many times as its query item "left" says, then asks to close its own
// window: by then its history holds every address it went through.
const QByteArray hoppingPage =
    "<html><body><script>window.onload = function() { setTimeout(function() {"
    " const q = new URLSearchParams(location.search); const left = Number(q.get('left'));"
    " if (left > 0) { q.set('left', left - 1); location.href = '/hop?' + q.toString(); } else { window.close(); }"
    " }, 0); };</script>hop</body></html>";
// Shows the page dialog named by its query item "kind" once loaded. A leave-page confirm needs a
// click of the user into the page first: the click starts a navigation that the page holds up.
// The file picker needs the user's own click on the page's file field, which fills the page; with
// the query item "then=close" the page closes its window once the picker has the focus.
const QByteArray dialogPage =
    "<html><body style='margin:0'><div style='width:100%;height:100vh'>dialog</div><script>"
    " const q = new URLSearchParams(location.search);"
    " const kind = q.get('kind');"
    " if (kind === 'leave') {"
    "   window.onbeforeunload = function(event) { event.preventDefault(); event.returnValue = ''; return ''; };"
    "   document.onmousedown = function() { location.href = '/staying'; };"
    " }"
    " if (kind === 'file') {"
    "   const field = document.createElement('input');"
    "   field.type = 'file';"
    "   field.style = 'position:fixed;left:0;top:0;width:100%;height:100vh';"
    "   document.body.appendChild(field);"
    "   if (q.get('then') === 'close') field.onclick = function() { window.onblur = function() {"
    "     setTimeout(function() { location.href = 'orvo://close'; }, 200); }; };"
    " }"
    " window.onload = function() { setTimeout(function() {"
    "   if (kind === 'alert') alert('an alert');"
    "   if (kind === 'confirm') confirm('a confirm');"
    "   if (kind === 'prompt') prompt('a prompt', 'text');"
    "   if (kind === 'leave' || kind === 'file') location.href = 'orvo://log?msg=' + 'ready for a click';"
    " }, 0); };</script></body></html>";
// The page dialogs as the engine titles them.
const QString scriptDialogTitle = QStringLiteral("Javascript ");
const QString filePickerTitle = QStringLiteral("Open");

QString dialogTitle(const QString& kind)
{
    return kind == QLatin1String("file") ? filePickerTitle : scriptDialogTitle;
}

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
    void pageClosesItsOwnWindowAtEveryOpening_data();
    void pageClosesItsOwnWindowAtEveryOpening();
    void exitWithAPageDialogUpEndsCleanly_data();
    void exitWithAPageDialogUpEndsCleanly();
    void takeoverWithAPageDialogUpLoadsTheNewPage_data();
    void takeoverWithAPageDialogUpLoadsTheNewPage();
    void pageClosesItsWindowUnderItsFilePicker();
    void windowLargerThanTheScreen_data();
    void windowLargerThanTheScreen();
    void modelessWindowStaysUntilTheUserLeavesIt_data();
    void modelessWindowStaysUntilTheUserLeavesIt();
    void modelessWindowOpenedAsAnotherClosesItselfStays();

private:
    QString openWindow(int id, bool modal, const QString& pathAndQuery, const QString& sdkId = QStringLiteral("sdk-7"),
                       double width = 400, double height = 300) const;
    // A modeless window for a window of this process, left of the point (1500, 200); display is
    // left out of the request when undefined.
    QString openModelessFor(int id, quint32 callerWindow, const QJsonValue& display,
                            const QString& pathAndQuery = QStringLiteral("/staying")) const;
    static QString modelessClose(int id);
    // The window handle in a modelessOpen reply, or 0.
    static quint32 modelessHandle(const QString& reply);
    // The calling application: a window of this process, clear of where the page's windows go.
    static bool showCaller(QWidget& caller);
    QString openRequest(int id, const QJsonObject& window, const QString& pathAndQuery, const QString& sdkId) const;
    bool startAgent(AgentHarness& agent);
    void pageDialogKinds();
    // Opens a modal window on the dialog page and waits until the page's dialog is shown.
    void openWithDialogUp(AgentHarness& agent, X11Desktop& desktop, int id, const QString& kind,
                          const QString& then = QString());
    // Asks the agent to exit; it ends with status 0, with no crash dump and no report sent.
    void exitEndsCleanly(AgentHarness& agent, int id);

    PageServer m_pages;
};

void tst_AgentBrowser::initTestCase()
{
    QVERIFY(m_pages.listen());
    m_pages.setPage(QStringLiteral("/go"), goPage);
    m_pages.setPage(QStringLiteral("/closing"), closingPage);
    m_pages.setPage(QStringLiteral("/staying"), stayingPage);
    m_pages.setPage(QStringLiteral("/closingLater"), closingLaterPage);
    m_pages.setPage(QStringLiteral("/hop"), hoppingPage);
    m_pages.setPage(QStringLiteral("/dialog"), dialogPage);
}

QString tst_AgentBrowser::openWindow(int id, bool modal, const QString& pathAndQuery, const QString& sdkId,
                                     double width, double height) const
{
    const QJsonObject window{{QStringLiteral("display"), true}, {QStringLiteral("modal"), modal},
                             {QStringLiteral("width"), width}, {QStringLiteral("height"), height},
                             {QStringLiteral("xAnchor"), 900}, {QStringLiteral("yAnchor"), 200}};
    return openRequest(id, window, pathAndQuery, sdkId);
}

QString tst_AgentBrowser::openModelessFor(int id, quint32 callerWindow, const QJsonValue& display,
                                          const QString& pathAndQuery) const
{
    QJsonObject window{{QStringLiteral("modal"), false},
                       {QStringLiteral("width"), 400}, {QStringLiteral("height"), 300},
                       {QStringLiteral("xAnchor"), 1500}, {QStringLiteral("yAnchor"), 200},
                       {QStringLiteral("parentPid"), QString::number(QCoreApplication::applicationPid())},
                       {QStringLiteral("parentHandle"), QString::number(callerWindow)}};
    if (!display.isUndefined())
        window.insert(QStringLiteral("display"), display);
    return openRequest(id, window, pathAndQuery, QStringLiteral("sdk-7"));
}

QString tst_AgentBrowser::modelessClose(int id)
{
    return QStringLiteral(R"({"messageId":-3,"ui":{"modelessClose":{"messageId":%1,"sdkId":"sdk-7"}}})").arg(id);
}

quint32 tst_AgentBrowser::modelessHandle(const QString& reply)
{
    return quint32(uiMember(reply, "modelessOpen").value(QStringLiteral("handle")).toString().toULongLong());
}

bool tst_AgentBrowser::showCaller(QWidget& caller)
{
    caller.setWindowTitle(QStringLiteral("caller"));
    caller.setGeometry(100, 100, 400, 300);
    caller.show();
    return QTest::qWaitForWindowExposed(&caller);
}

QString tst_AgentBrowser::openRequest(int id, const QJsonObject& window, const QString& pathAndQuery,
                                      const QString& sdkId) const
{
    const QJsonObject open{{QStringLiteral("window"), window},
                           {QStringLiteral("content"), QJsonObject{{QStringLiteral("url"), m_pages.url(pathAndQuery)}}},
                           {QStringLiteral("sdkId"), sdkId}};
    const QJsonObject request{{QStringLiteral("messageId"), id},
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
    QElapsedTimer clock;
    clock.start();
    QList<qint64> arrivals;
    connect(&agent.service(), &ServiceDouble::textReceived, this, [&] { arrivals << clock.elapsed(); });

    // The page closes itself through the orvo scheme 2.5 s after it has loaded, time for two
    // heartbeats at least; a busy machine may take a while to load it, and a beat comes every
    // second meanwhile.
    const QString reply = agent.request(openWindow(12, true, QStringLiteral("/go?after=2500&to=orvo://close")), 12, 15000);
    QCOMPARE(reply, QStringLiteral(R"({"messageId":12,"ui":{"modalClose":{"sdkId":"sdk-7"}}})"));

    const QStringList texts = agent.service().receivedTexts().mid(1);
    QCOMPARE(arrivals.size(), texts.size());
    const qint64 openFor = arrivals.constLast() - arrivals.constFirst();
    const QJsonObject opened = uiMember(texts.first(), "modalOpen");
    QCOMPARE(json(texts.first()).value(QStringLiteral("messageId")).toInt(), -3);
    QCOMPARE(opened.value(QStringLiteral("sdkId")).toString(), QStringLiteral("sdk-7"));
    QVERIFY(!opened.contains(QStringLiteral("result"))); // UI_OK
    const QString handle = opened.value(QStringLiteral("handle")).toString();
    QVERIFY(handle.toULongLong() != 0);

    const QStringList heartbeats = texts.mid(1, texts.size() - 2);
    // One beat a second while open, give or take one for the way the texts travel.
    QVERIFY2(heartbeats.size() >= 2 && heartbeats.size() <= openFor / 1000 + 1,
             qPrintable(QStringLiteral("open for %1 ms:\n").arg(openFor) + texts.join(QLatin1Char('\n'))));
    for (const QString& heartbeat : heartbeats)
        QCOMPARE(heartbeat, QStringLiteral(R"({"messageId":-3,"ui":{"modalHeartbeat":{"handle":"%1"}}})").arg(handle));
    QVERIFY(agent.output().contains(QStringLiteral("close window using orvo scheme")));

    // The page saw the items the agent adds to its address.
    const QStringList pages = m_pages.requestTargets().filter(QStringLiteral("/go?"));
    QVERIFY(!pages.isEmpty());
    const QString target = pages.constLast();
    QVERIFY2(target.endsWith(QStringLiteral("&msgId=12&scale=1.25")), qPrintable(target));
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

void tst_AgentBrowser::pageClosesItsOwnWindowAtEveryOpening_data()
{
    QTest::addColumn<bool>("modal");
    QTest::newRow("modal") << true;
    QTest::newRow("modeless") << false;
}

void tst_AgentBrowser::pageClosesItsOwnWindowAtEveryOpening()
{
    QFETCH(bool, modal);
    AgentHarness agent;
    QVERIFY(startAgent(agent));

    // Three openings of the one window, each closed by its page; the last page went through
    // three addresses of its own before it asked.
    const QStringList pages{QStringLiteral("/closing"), QStringLiteral("/closing"), QStringLiteral("/hop?left=3")};
    QStringList closes;
    QStringList handles;
    for (int i = 0; i < pages.size(); ++i) {
        const int id = 21 + i;
        const QString sdkId = QStringLiteral("sdk-%1").arg(id);
        const QString close = modal
            ? QStringLiteral(R"({"messageId":%1,"ui":{"modalClose":{"sdkId":"%2"}}})").arg(id).arg(sdkId)
            : QStringLiteral(R"({"messageId":-3,"ui":{"modelessClose":{"messageId":%1,"sdkId":"%2"}}})").arg(id).arg(sdkId);
        closes.append(close);
        QVERIFY(agent.service().sendText(openWindow(id, modal, pages.at(i), sdkId)));
        QTRY_VERIFY2_WITH_TIMEOUT(agent.service().receivedTexts().contains(close), qPrintable(close), 10000);

        const QString opened = agent.receivedWith(QStringLiteral(R"("sdkId":"%1"}}})").arg(sdkId));
        const QJsonObject open = uiMember(opened, modal ? "modalOpen" : "modelessOpen");
        QCOMPARE(json(opened).value(QStringLiteral("messageId")).toInt(), modal ? -3 : id);
        handles.append(open.value(QStringLiteral("handle")).toString());
    }

    // The same window every time, and each opening closed once: a marker request shows that no
    // second close was on its way.
    QVERIFY(handles.first().toULongLong() != 0);
    QCOMPARE(handles.count(handles.first()), handles.size());
    QCOMPARE(agent.request(QStringLiteral(R"({"messageId":30,"init":{"sdkId":"1"}})"), 30),
             QStringLiteral(R"({"messageId":30,"init":{}})"));
    const QStringList texts = agent.service().receivedTexts();
    for (const QString& close : qAsConst(closes))
        QCOMPARE(texts.count(close), 1);
    QCOMPARE(texts.filter(modal ? QStringLiteral("modalClose") : QStringLiteral("modelessClose")).size(), closes.size());
}

void tst_AgentBrowser::pageDialogKinds()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("alert") << QStringLiteral("alert");
    QTest::newRow("confirm") << QStringLiteral("confirm");
    QTest::newRow("prompt") << QStringLiteral("prompt");
    QTest::newRow("leave-page confirm") << QStringLiteral("leave");
    QTest::newRow("file picker") << QStringLiteral("file");
}

void tst_AgentBrowser::openWithDialogUp(AgentHarness& agent, X11Desktop& desktop, int id, const QString& kind,
                                        const QString& then)
{
    QVERIFY(desktop.isConnected());
    QString page = QStringLiteral("/dialog?kind=") + kind;
    if (!then.isEmpty())
        page += QStringLiteral("&then=") + then;
    QVERIFY(agent.service().sendText(openWindow(id, true, page, QStringLiteral("first"))));
    if (kind == QLatin1String("leave") || kind == QLatin1String("file")) {
        QVERIFY(agent.waitForLog(QStringLiteral("WebUI: \"ready for a click\""), 10000));
        const QString opened = agent.receivedWith(QStringLiteral("modalOpen"));
        const quint32 window = quint32(uiMember(opened, "modalOpen").value(QStringLiteral("handle")).toString().toULongLong());
        QVERIFY(window != 0);
        // The engine opens a file picker only for the user's own click.
        if (kind == QLatin1String("file"))
            desktop.clickAsUser(window, QPoint(20, 20));
        else
            desktop.click(window, QPoint(20, 20));
    }
    QTRY_COMPARE_WITH_TIMEOUT(desktop.shownWindowsTitled(dialogTitle(kind)).size(), 1, 10000);
}

void tst_AgentBrowser::exitEndsCleanly(AgentHarness& agent, int id)
{
    QCOMPARE(agent.request(QStringLiteral(R"({"messageId":%1,"exit":{"timout":5}})").arg(id), id),
             QStringLiteral(R"({"messageId":%1,"exit":{}})").arg(id));
    QVERIFY(agent.waitForFinished(15000));
    QCOMPARE(agent.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(agent.process().exitCode(), 0);
    QVERIFY(!QFile::exists(agent.dumpPath()));
    QVERIFY(agent.crashSenderRecord().isEmpty());
}

void tst_AgentBrowser::exitWithAPageDialogUpEndsCleanly_data()
{
    pageDialogKinds();
}

void tst_AgentBrowser::exitWithAPageDialogUpEndsCleanly()
{
    QFETCH(QString, kind);
    AgentHarness agent;
    X11Desktop desktop;
    QVERIFY(agent.usePrivateProgramDir({AgentHarness::pluginPath(QStringLiteral("browser"))}));
    QVERIFY(agent.addCrashSender());
    QVERIFY(agent.start() && agent.waitForTexts(1));
    openWithDialogUp(agent, desktop, 31, kind);
    if (QTest::currentTestFailed())
        return;

    exitEndsCleanly(agent, 32);
}

void tst_AgentBrowser::takeoverWithAPageDialogUpLoadsTheNewPage_data()
{
    pageDialogKinds();
}

void tst_AgentBrowser::takeoverWithAPageDialogUpLoadsTheNewPage()
{
    QFETCH(QString, kind);
    AgentHarness agent;
    X11Desktop desktop;
    QVERIFY(agent.usePrivateProgramDir({AgentHarness::pluginPath(QStringLiteral("browser"))}));
    QVERIFY(agent.addCrashSender());
    QVERIFY(agent.start() && agent.waitForTexts(1));
    openWithDialogUp(agent, desktop, 33, kind);
    if (QTest::currentTestFailed())
        return;

    // The new page comes up in the same window, its dialog gone, and closes itself.
    const QString close = QStringLiteral(R"({"messageId":34,"ui":{"modalClose":{"sdkId":"second"}}})");
    QVERIFY(agent.service().sendText(openWindow(34, true, QStringLiteral("/closing"), QStringLiteral("second"))));
    QTRY_VERIFY_WITH_TIMEOUT(agent.service().receivedTexts().contains(close), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(desktop.shownWindowsTitled(dialogTitle(kind)).isEmpty(), 5000);

    const QStringList opens = agent.service().receivedTexts().filter(QStringLiteral("modalOpen"));
    QCOMPARE(opens.size(), 2);
    QCOMPARE(uiMember(opens.at(0), "modalOpen").value(QStringLiteral("handle")),
             uiMember(opens.at(1), "modalOpen").value(QStringLiteral("handle")));
    // The page taken over never gets a close of its own.
    QCOMPARE(agent.request(QStringLiteral(R"({"messageId":35,"init":{"sdkId":"1"}})"), 35),
             QStringLiteral(R"({"messageId":35,"init":{}})"));
    QCOMPARE(agent.service().receivedTexts().filter(QStringLiteral("modalClose")), QStringList{close});
    exitEndsCleanly(agent, 36);
}

// The page's script runs on while its file picker is up: it can close its own window then. The
// picker goes at the latest with the next opening, which works as ever, and so does the exit.
void tst_AgentBrowser::pageClosesItsWindowUnderItsFilePicker()
{
    AgentHarness agent;
    X11Desktop desktop;
    QVERIFY(agent.usePrivateProgramDir({AgentHarness::pluginPath(QStringLiteral("browser"))}));
    QVERIFY(agent.addCrashSender());
    QVERIFY(agent.start() && agent.waitForTexts(1));
    const QString firstClose = QStringLiteral(R"({"messageId":37,"ui":{"modalClose":{"sdkId":"first"}}})");
    openWithDialogUp(agent, desktop, 37, QStringLiteral("file"), QStringLiteral("close"));
    if (QTest::currentTestFailed())
        return;
    QTRY_VERIFY_WITH_TIMEOUT(agent.service().receivedTexts().contains(firstClose), 10000);

    QCOMPARE(agent.request(openWindow(38, true, QStringLiteral("/closing"), QStringLiteral("second")), 38, 10000),
             QStringLiteral(R"({"messageId":38,"ui":{"modalClose":{"sdkId":"second"}}})"));
    QTRY_VERIFY_WITH_TIMEOUT(desktop.shownWindowsTitled(filePickerTitle).isEmpty(), 5000);
    QCOMPARE(agent.service().receivedTexts().filter(QStringLiteral("modalClose")).size(), 2);
    exitEndsCleanly(agent, 39);
}

void tst_AgentBrowser::windowLargerThanTheScreen_data()
{
    // Sizes in logical units, scaled by 1.25 on this 120 DPI screen of 1920 x 1080 pixels.
    QTest::addColumn<double>("width");
    QTest::addColumn<double>("height");
    QTest::addColumn<QSize>("pixels");

    QTest::newRow("100000 x 100000") << 100000.0 << 100000.0 << QSize(1920, 1080);
    QTest::newRow("3000000000 x 200") << 3000000000.0 << 200.0 << QSize(1920, 250);
    QTest::newRow("200 x 4294967295") << 200.0 << 4294967295.0 << QSize(250, 1080);
    QTest::newRow("a pixel wider than the screen") << 1537.0 << 500.0 << QSize(1920, 625);
    QTest::newRow("a pixel taller than the screen") << 600.0 << 865.0 << QSize(750, 1080);
    QTest::newRow("the screen exactly") << 1536.0 << 864.0 << QSize(1920, 1080);
}

void tst_AgentBrowser::windowLargerThanTheScreen()
{
    QFETCH(double, width);
    QFETCH(double, height);
    QFETCH(QSize, pixels);
    AgentHarness agent;
    X11Desktop desktop;
    QVERIFY(desktop.isConnected());
    QVERIFY(startAgent(agent));

    QCOMPARE(agent.request(openWindow(36, true, QStringLiteral("/closing"), QStringLiteral("sdk-7"), width, height), 36),
             QStringLiteral(R"({"messageId":36,"ui":{"modalClose":{"sdkId":"sdk-7"}}})"));
    const QString opened = agent.receivedWith(QStringLiteral("modalOpen"));
    const quint32 window = quint32(uiMember(opened, "modalOpen").value(QStringLiteral("handle")).toString().toULongLong());
    QVERIFY(window != 0);
    QCOMPARE(desktop.geometry(window).size(), pixels);
}

void tst_AgentBrowser::modelessWindowStaysUntilTheUserLeavesIt_data()
{
    QTest::addColumn<QJsonValue>("display");
    QTest::addColumn<bool>("busy");

    for (const bool busy : {false, true}) {
        const char* load = busy ? ", every core busy" : "";
        QTest::addRow("display false%s", load) << QJsonValue(false) << busy;
        QTest::addRow("display left out%s", load) << QJsonValue(QJsonValue::Undefined) << busy;
        QTest::addRow("display true%s", load) << QJsonValue(true) << busy;
    }
}

void tst_AgentBrowser::modelessWindowStaysUntilTheUserLeavesIt()
{
    QFETCH(QJsonValue, display);
    QFETCH(bool, busy);
    X11Desktop desktop;
    if (!desktop.windowManagerRunning())
        QSKIP("only a window manager gives the focus to the window that the user clicks in");
    AgentHarness agent;
    QVERIFY(startAgent(agent));

    QWidget caller;
    QVERIFY(showCaller(caller));
    const quint32 callerWindow = quint32(caller.winId());

    QString expectedClose;
    QElapsedTimer sinceClick;
    qint64 closedAfter = -1;
    QObject::connect(&agent.service(), &ServiceDouble::textReceived, &caller, [&](const QString& text) {
        if (text == expectedClose)
            closedAfter = sinceClick.elapsed();
    });
    const std::unique_ptr<CpuLoad> load(busy ? new CpuLoad : nullptr);

    desktop.clickAsUser(callerWindow, inCaller);
    for (int opening = 0; opening < 5; ++opening) {
        const int id = 40 + opening;
        QTRY_COMPARE_WITH_TIMEOUT(desktop.activeWindow(), callerWindow, 5000);

        expectedClose = modelessClose(id);
        closedAfter = -1;
        const QString opened = agent.request(openModelessFor(id, callerWindow, display), id);
        const quint32 window = modelessHandle(opened);
        QVERIFY2(window != 0, qPrintable(opened));
        QTRY_COMPARE_WITH_TIMEOUT(desktop.activeWindow(), window, 5000);
        // Many watchdog steps later the window is still there.
        QVERIFY2(!QTest::qWaitFor([&] { return closedAfter >= 0; }, 500),
                 qPrintable(QStringLiteral("opening %1 closed by itself").arg(opening)));

        // The user leaves it for the caller: it goes at once, and the caller keeps the focus.
        sinceClick.start();
        desktop.clickAsUser(callerWindow, inCaller);
        QVERIFY2(QTest::qWaitFor([&] { return closedAfter >= 0; }, 2000), "the window stayed after the click");
        QVERIFY2(closedAfter < 200, qPrintable(QStringLiteral("closed %1 ms after the click").arg(closedAfter)));
        QTRY_COMPARE_WITH_TIMEOUT(desktop.activeWindow(), callerWindow, 2000);
        QVERIFY(!QTest::qWaitFor([&] { return desktop.activeWindow() != callerWindow; }, 300));
        QVERIFY(desktop.shownWindowsTitled(QStringLiteral("IE WebBrowser")).isEmpty());
    }
}

void tst_AgentBrowser::modelessWindowOpenedAsAnotherClosesItselfStays()
{
    X11Desktop desktop;
    if (!desktop.windowManagerRunning())
        QSKIP("only a window manager gives the focus back to the caller when a window closes");
    AgentHarness agent;
    QVERIFY(startAgent(agent));
    QWidget caller;
    QVERIFY(showCaller(caller));
    const quint32 callerWindow = quint32(caller.winId());
    const auto closeSent = [&](int id) { return agent.service().receivedTexts().contains(modelessClose(id)); };

    desktop.clickAsUser(callerWindow, inCaller);
    for (int round = 0; round < 6; ++round) {
        const int first = 60 + 2 * round;
        const int second = first + 1;
        QTRY_COMPARE_WITH_TIMEOUT(desktop.activeWindow(), callerWindow, 5000);

        // A page closes its window while it is the active one; the manager gives the focus back to
        // the caller, and the service opens the next page at once.
        const QString closingLater = openModelessFor(first, callerWindow, false, QStringLiteral("/closingLater"));
        const quint32 window = modelessHandle(agent.request(closingLater, first));
        QVERIFY(window != 0);
        QTRY_COMPARE_WITH_TIMEOUT(desktop.activeWindow(), window, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(closeSent(first), 5000);
        QCOMPARE(modelessHandle(agent.request(openModelessFor(second, callerWindow, false), second)), window);

        QTRY_COMPARE_WITH_TIMEOUT(desktop.activeWindow(), window, 5000);
        QVERIFY2(!QTest::qWaitFor([&] { return closeSent(second); }, 500),
                 qPrintable(QStringLiteral("round %1 closed by itself").arg(round)));
        desktop.clickAsUser(callerWindow, inCaller);
        QTRY_VERIFY_WITH_TIMEOUT(closeSent(second), 2000);
    }
}

int main(int argc, char** argv)
{
    TestWindowManager windowManager;
    if (!windowManager.start())
        return 1;
    // A GUI application: its windows stand for the calling application's.
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    tst_AgentBrowser test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_agentbrowser.moc"
