// The browser plug-in on a virtual X server at 120 DPI: the DPI it reports, the scale it hands
// the page and the size and place of its window.

#include "BrowserPluginHandle.h"
#include "BrowserTestEnvironment.h"
#include "IAgentWebBrowser.h"
#include "PageServer.h"
#include "PluginInterface.h"
#include "UiRequests.h"
#include "ui.pb.h"

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <memory>

// The page server and the loaded plug-in are shared by all tests, while init and cleanup give each
// test a freshly initialized plug-in.
class BrowserHiDpiTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void windowDpi_data();
    void windowDpi();
    void scaledWindow_data();
    void scaledWindow();
    void dpiRequestLeavesOpenWindowAlone();

private:
    PageServer server;
    std::unique_ptr<BrowserPluginHandle> plugin;
};

void BrowserHiDpiTest::initTestCase()
{
    QVERIFY(server.listen());
    server.setPage(QStringLiteral("/page"), "<html><body>page</body></html>");
    plugin = std::make_unique<BrowserPluginHandle>();
    QVERIFY2(plugin->isLoaded(), qPrintable(plugin->errorString()));
}

void BrowserHiDpiTest::init()
{
    (*plugin)->initialize(nullptr);
}

void BrowserHiDpiTest::cleanup()
{
    (*plugin)->uninitialize();
    // The handle outlives the test, so answers left here would upset the next test's count of
    // exactly one.
    plugin->answers.clear();
}

void BrowserHiDpiTest::windowDpi_data()
{
    QTest::addColumn<bool>("modal");
    QTest::addColumn<QPoint>("pt1");
    QTest::addColumn<QPoint>("pt2");

    QTest::newRow("modeless, first point on the screen") << false << QPoint(100, 100) << QPoint(-9000, -9000);
    QTest::newRow("modal, second point on the screen") << true << QPoint(-9000, -9000) << QPoint(1919, 1079);
    // No screen contains (5000, 5000), so the DPI must come from the primary screen instead of the
    // request failing.
    QTest::newRow("point on no screen takes the primary's") << true << QPoint() << QPoint(5000, 5000);
}

void BrowserHiDpiTest::windowDpi()
{
    QFETCH(bool, modal);
    QFETCH(QPoint, pt1);
    QFETCH(QPoint, pt2);

    (*plugin)->processRequest(UiRequests::getWindowDpi(modal, pt1, pt2), 8);

    // No event loop runs in between: the answer must be there when processRequest returns, under
    // the call id it was given.
    QCOMPARE(plugin->answers.size(), 1);
    QCOMPARE(plugin->answers[0].callId, 8);
    QCOMPARE(plugin->answers[0].status, 0);
    agent::UiResponse response;
    QVERIFY(UiRequests::parse(plugin->answers[0].data, &response));
    QVERIFY(response.has_window_dpi());
    QCOMPARE(response.window_dpi().logical_x(), 120);
}

void BrowserHiDpiTest::scaledWindow_data()
{
    QTest::addColumn<bool>("modal");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("pt1");
    QTest::addColumn<QPoint>("pt2");
    // For the modal row the left edge is 959 - 562 / 2 = 678 and the top edge is 539 - 468 / 2 =
    // 305.
    QTest::addColumn<QRect>("geometry");

    // 450 x 375 at 1.25 is 562.5 x 468.75, truncated; centred on (959, 539).
    QTest::newRow("modal centred") << true << QSize(450, 375) << QPoint() << QPoint(0, 0)
                                   << QRect(678, 305, 562, 468);
    // 400 x 300 at 1.25 is 500 x 375. The window goes left of the point, 1000 - 500 = 500. Below
    // the first point it would reach 900 + 375 = 1275, past the screen's bottom, so it stands
    // above the second point: 870 - 375 = 495.
    QTest::newRow("modeless above the second point") << false << QSize(400, 300) << QPoint(1000, 900)
                                                     << QPoint(1000, 870) << QRect(500, 495, 500, 375);
}

void BrowserHiDpiTest::scaledWindow()
{
    QFETCH(bool, modal);
    QFETCH(QSize, size);
    QFETCH(QPoint, pt1);
    QFETCH(QPoint, pt2);
    QFETCH(QRect, geometry);

    UiRequests::Window request;
    request.url = server.url(QStringLiteral("/page"));
    request.modal = modal;
    request.size = size;
    request.pt1 = pt1;
    request.pt2 = pt2;
    (*plugin)->processRequest(UiRequests::openWindow(request), 9);

    QCOMPARE(plugin->browser()->widget()->geometry(), geometry);
    // The geometry is final once the request returns, but the page loads asynchronously, so its
    // address is polled for. It carries the call id as msgId and 120 / 96 = 1.25 as the scale.
    QTRY_VERIFY_WITH_TIMEOUT(server.requestTargets().contains(QStringLiteral("/page?msgId=9&scale=1.25")), 10000);
}

void BrowserHiDpiTest::dpiRequestLeavesOpenWindowAlone()
{
    UiRequests::Window request;
    request.url = server.url(QStringLiteral("/page"));
    (*plugin)->processRequest(UiRequests::openWindow(request), 20);
    QWidget* window = plugin->browser()->widget();
    const QRect geometry = window->geometry();

    (*plugin)->processRequest(UiRequests::getWindowDpi(false, QPoint(10, 10), QPoint()), 21);
    // Opening the window has produced an answer of its own, so the answers are picked by call id
    // here instead of counting the whole list.
    QCOMPARE(plugin->answersFor(21).size(), 1);
    agent::UiResponse response;
    QVERIFY(UiRequests::parse(plugin->answersFor(21).first().data, &response));
    QCOMPARE(response.window_dpi().logical_x(), 120);
    QCOMPARE(window->geometry(), geometry);

    // The window's close still answers the request that opened it.
    window->close();
    QCOMPARE(plugin->answersFor(20).size(), 1);
    QVERIFY(UiRequests::parse(plugin->answersFor(20).first().data, &response));
    QVERIFY(response.has_modal_close());
}

int main(int argc, char** argv)
{
    BrowserTestEnvironment environment;
    QApplication app(argc, argv);
    // Closing the browser window may close the last window, for which Qt would by default quit the
    // application while tests remain to be run.
    app.setQuitOnLastWindowClosed(false);
    BrowserHiDpiTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_browserhidpi.moc"
