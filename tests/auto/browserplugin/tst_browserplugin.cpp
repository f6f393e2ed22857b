// The browser plug-in loaded as the agent loads it, with its real window on a virtual X server
// and real pages from a server on 127.0.0.1.

#include "BrowserPluginHandle.h"
#include "BrowserTestEnvironment.h"
#include "IAgentWebBrowser.h"
#include "LogCapture.h"
#include "PageServer.h"
#include "PluginInterface.h"
#include "TestWindowManager.h"
#include "UiRequests.h"
#include "X11Desktop.h"
#include "ui.pb.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QUrlQuery>
#include <QWebEngineView>
#include <QWidget>

#include <memory>

namespace {

constexpr int pushId = -3;

const QByteArray blankPage = "<html><body>page</body></html>";
// Navigates, once loaded, to the address in its query item "to".
const QByteArray goPage =
    "<html><body><script>window.onload = function() { setTimeout(function() {"
    " location.href = new URLSearchParams(location.search).get('to'); }, 0); };</script>go</body></html>";
// Tries an address for the desktop's handler by script alone, then reports back.
const QByteArray handOverPage =
    "<html><body><script>window.onload = function() { location.href = 'krvatest://hand-over';"
    " setTimeout(function() { location.href = 'orvo://log?msg=tried'; }, 200); };</script>hand over</body></html>";
// Gives a log command from a frame of its own, in the way its query item "how" names: the frame's
// address, the frame's script, or the frame's script for the top-level page. An image whose address
// is a log command is no command; the page says when it has been shown.
const QByteArray framePage = R"(<html><body><script>
    const how = new URLSearchParams(location.search).get('how');
    const inner = {
        'script': "location.href = 'orvo://log?msg=from%20the%20frame'",
        'top': "top.location.href = 'orvo://log?msg=from%20the%20frame'",
    };
    if (how === 'address') {
        document.body.innerHTML = "<iframe src='orvo://log?msg=from%20the%20frame'></iframe>";
    } else if (how === 'image') {
        document.body.innerHTML = "<img src='orvo://log?msg=from%20the%20image'>";
        window.onload = function() { location.href = 'orvo://log?msg=image%20shown'; };
    } else {
        document.body.innerHTML = '<iframe srcdoc="<script>' + inner[how] + '</scr' + 'ipt>"></iframe>';
    }
</script></body></html>)";
// Hands the address in its query item "to" on by script alone, in the way its item "how" names,
// once loaded; reports back half a second later.
const QByteArray scriptHandOverPage = R"(<html><body>hand over<script>
    const q = new URLSearchParams(location.search);
    const to = q.get('to');
    function clickAnchor() {
        const anchor = document.createElement('a');
        anchor.href = to;
        document.body.appendChild(anchor);
        anchor.click();
    }
    const ways = {
        'anchor': clickAnchor,
        'anchor-timer': function() { setTimeout(clickAnchor, 100); },
        'form': function() {
            const form = document.createElement('form');
            form.action = to;
            document.body.appendChild(form);
            form.submit();
        },
        'window-open': function() { window.open(to); },
        'location': function() { location.href = to; },
    };
    window.onload = function() {
        ways[q.get('how')]();
        setTimeout(function() { location.href = 'orvo://log?msg=tried'; }, 500);
    };
</script></body></html>)";
// A link over the whole page to the address in its query item "to". It says when it is up, and
// once the user has followed the link it says so and closes its window.
const QByteArray linkPage = R"(<html><body style='margin:0'><a id='link' style='display:block;height:100vh'>link</a>
<script>
    const link = document.getElementById('link');
    link.href = new URLSearchParams(location.search).get('to');
    link.addEventListener('click', function() {
        setTimeout(function() {
            location.href = 'orvo://log?msg=followed';
            setTimeout(function() { location.href = 'orvo://close'; }, 100);
        }, 300);
    });
    window.onload = function() { location.href = 'orvo://log?msg=ready'; };
</script></body></html>)";
// Asks to close its own window once loaded.
const QByteArray closingPage =
    "<html><body><script>window.onload = function() { setTimeout(function() { window.close(); }, 0); };"
    "</script>closing</body></html>";
// Asks the user through the dialog named by its query item "kind", then logs the answer. Its
// texts hold what markup and mnemonics would take for their own.
const QByteArray askingPage = R"(<html><body>asking<script>
    window.onload = function() { setTimeout(function() {
        const kind = new URLSearchParams(location.search).get('kind');
        const question = 'Tom & "Jerry"\n<b>bold</b>?';
        let answer;
        if (kind === 'alert') answer = alert(question);
        if (kind === 'confirm') answer = confirm(question);
        if (kind === 'prompt') answer = prompt(question, `a & b < c > 'd' "e" &amp;`);
        location.href = 'orvo://log?msg=' + encodeURIComponent('answer: ' + answer);
    }, 0); };
</script></body></html>)";
// A file field over the whole page, with the attributes of its query item "field"; it says when it
// is up, and logs the names of the files the user chose, with their folder when a folder was.
const QByteArray filePage = R"(<html><body style='margin:0'><script>
    document.body.innerHTML = '<input type="file" style="position:fixed;left:0;top:0;width:100%;height:100vh" '
        + new URLSearchParams(location.search).get('field') + '>';
    const field = document.querySelector('input');
    field.onchange = function() {
        const names = Array.from(field.files).map(function(file) { return file.webkitRelativePath || file.name; });
        location.href = 'orvo://log?msg=' + encodeURIComponent('chosen: ' + names.sort().join(','));
    };
    window.onload = function() { location.href = 'orvo://log?msg=ready'; };
</script></body></html>)";
const QString askedQuestion = QStringLiteral("Tom & \"Jerry\"\n<b>bold</b>?");

// Stands in for the desktop's handler of the schemes, while it lives.
class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    explicit UrlRecorder(const QStringList& schemes)
        : schemes(schemes)
    {
        for (const QString& scheme : schemes)
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~UrlRecorder() override
    {
        for (const QString& scheme : qAsConst(schemes))
            QDesktopServices::unsetUrlHandler(scheme);
    }

    QList<QUrl> urls;

public slots:
    void open(const QUrl& url) { urls.append(url); }

private:
    const QStringList schemes;
};

// Tells of every dialog that is shown in the application.
class DialogWatcher : public QObject
{
    Q_OBJECT

public:
    DialogWatcher() { qApp->installEventFilter(this); }

signals:
    void shown(QDialog* dialog);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show) {
            if (auto* dialog = qobject_cast<QDialog*>(watched))
                emit shown(dialog);
        }
        return false;
    }
};

// The text of a dialog's label as the user sees it: markup rendered, and an ampersand that marks
// the mnemonic of the label's buddy left out.
QString shownText(const QDialog* dialog)
{
    const QLabel* label = dialog->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (!label)
        label = dialog->findChild<QLabel*>();
    if (!label)
        return QString();
    const QString text = label->text();
    const Qt::TextFormat format = label->textFormat();
    if (format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text)))
        return QTextDocumentFragment::fromHtml(text).toPlainText();
    if (!label->buddy())
        return text;
    QString shown;
    for (int i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('&') && i + 1 < text.size())
            ++i;
        shown += text.at(i);
    }
    return shown;
}

agent::UiResponse responseOf(const BrowserPluginHandle::Answer& answer)
{
    agent::UiResponse response;
    UiRequests::parse(answer.data, &response);
    return response;
}

} // namespace

class BrowserPluginTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void invalidRequest_data();
    void invalidRequest();
    void requestWithoutEngineIsDropped();
    void modalOpenAndHeartbeat();
    void modelessOpenAndClose();
    void windowPlacement_data();
    void windowPlacement();
    void pageUrlKeepsItsQuery();
    void orvoClose_data();
    void orvoClose();
    void orvoLog_data();
    void orvoLog();
    void orvoFromAFrame_data();
    void orvoFromAFrame();
    void scriptCannotHandAddressesToTheDesktop();
    void scriptAloneHandsNothingToTheDesktop_data();
    void scriptAloneHandsNothingToTheDesktop();
    void userClickHandsTheLinkToTheDesktop_data();
    void userClickHandsTheLinkToTheDesktop();
    void pageClosesItsWindow();
    void pageDialogsAnswerThePage_data();
    void pageDialogsAnswerThePage();
    void filePickerAnswersThePage_data();
    void filePickerAnswersThePage();
    void twoCloseEventsGiveOneClose();
    void secondOpenTakesOver();
    void failedLoadIsNavigationError();
    void proxyPlugin();
    void exitWithOpenWindow_data();
    void exitWithOpenWindow();

private:
    QWidget* window() const;
    int open(int callId, const UiRequests::Window& request);
    QString pageUrl(const QString& pathAndQuery) const { return server.url(pathAndQuery); }

    PageServer server;
    std::unique_ptr<BrowserPluginHandle> plugin;
    std::unique_ptr<LogCapture> log;
};

void BrowserPluginTest::initTestCase()
{
    QVERIFY(server.listen());
    server.setPage(QStringLiteral("/page"), blankPage);
    server.setPage(QStringLiteral("/go"), goPage);
    server.setPage(QStringLiteral("/closing"), closingPage);
    server.setPage(QStringLiteral("/ask"), askingPage);
    server.setPage(QStringLiteral("/file"), filePage);
    server.setPage(QStringLiteral("/frame"), framePage);
    server.setPage(QStringLiteral("/hand-over"), handOverPage);
    server.setPage(QStringLiteral("/script-hand-over"), scriptHandOverPage);
    server.setPage(QStringLiteral("/link"), linkPage);
    plugin = std::make_unique<BrowserPluginHandle>();
    QVERIFY2(plugin->isLoaded(), qPrintable(plugin->errorString()));
    QCOMPARE((*plugin)->name(), QStringLiteral("BROWSER"));
}

void BrowserPluginTest::init()
{
    log = std::make_unique<LogCapture>();
    (*plugin)->initialize(nullptr);
    QVERIFY(window());
}

void BrowserPluginTest::cleanup()
{
    (*plugin)->uninitialize();
    QVERIFY(!plugin->browser());
    plugin->answers.clear();
    log.reset();
}

QWidget* BrowserPluginTest::window() const
{
    IAgentWebBrowser* browser = plugin->browser();
    return browser ? browser->widget() : nullptr;
}

int BrowserPluginTest::open(int callId, const UiRequests::Window& request)
{
    const int before = plugin->answers.size();
    (*plugin)->processRequest(UiRequests::openWindow(request), callId);
    return plugin->answers.size() - before;
}

void BrowserPluginTest::invalidRequest_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("warning");

    QTest::newRow("empty bytes") << QByteArray() << QStringLiteral("Unsupported browser command 0");
    QTest::newRow("field of no command") << QByteArray("\x1a\x00", 2) << QStringLiteral("Unsupported browser command 0");
    QTest::newRow("malformed bytes") << QByteArray("\x0a\x05\x01", 3) << QStringLiteral("Unable to parse UI request:");
    // open_window { content { url: "\xff" } }: a string that is not UTF-8 fails the whole parse.
    QTest::newRow("url not UTF-8") << QByteArray("\x0a\x05\x12\x03\x0a\x01\xff", 7)
                                   << QStringLiteral("Unable to parse UI request:");
}

void BrowserPluginTest::invalidRequest()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, warning);

    (*plugin)->processRequest(bytes, 7);

    // Answered before processRequest returns, with no data at all.
    QCOMPARE(plugin->answers.size(), 1);
    QCOMPARE(plugin->answers[0].callId, 7);
    QCOMPARE(plugin->answers[0].status, 1);
    QCOMPARE(plugin->answers[0].data.size(), 0);
    QCOMPARE(log->count(QtWarningMsg, warning), 1);
    QVERIFY(log->contains(QStringLiteral("The browser request is not valid, callId( 7 )")));
    QVERIFY(!window()->isVisible());
}

void BrowserPluginTest::requestWithoutEngineIsDropped()
{
    (*plugin)->uninitialize();
    QVERIFY(!plugin->browser());

    (*plugin)->processRequest(UiRequests::getWindowDpi(false, {}, {}), 3);
    QCoreApplication::processEvents();
    QVERIFY(plugin->answers.isEmpty());

    (*plugin)->initialize(nullptr);
}

void BrowserPluginTest::modalOpenAndHeartbeat()
{
    UiRequests::Window request;
    request.url = pageUrl(QStringLiteral("/page"));
    request.sdkId = QStringLiteral("sdk-modal");
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(open(12, request), 1);

    const BrowserPluginHandle::Answer opened = plugin->answers.first();
    QCOMPARE(opened.callId, pushId);
    QCOMPARE(opened.status, 0);
    const agent::UiResponse response = responseOf(opened);
    QVERIFY(response.has_modal_open());
    QCOMPARE(response.modal_open().result(), agent::UiResponse_ModalOpen_UIResult_UI_OK);
    QCOMPARE(response.modal_open().handle(), quint64(window()->winId()));
    QVERIFY(response.modal_open().handle() != 0);
    QCOMPARE(QString::fromStdString(response.modal_open().sdk_id()), QStringLiteral("sdk-modal"));

    QVERIFY(window()->isVisible());
    QVERIFY(window()->windowFlags().testFlag(Qt::FramelessWindowHint));
    QVERIFY(window()->windowFlags().testFlag(Qt::SplashScreen));
    QVERIFY(!window()->testAttribute(Qt::WA_DeleteOnClose));
    QCOMPARE(window()->objectName(), QStringLiteral("IEWebBrowserDlg"));
    QCOMPARE(window()->windowTitle(), QStringLiteral("IE WebBrowser"));

    // Heartbeats under the push id, about one a second.
    QTRY_VERIFY_WITH_TIMEOUT(plugin->answersFor(pushId).size() >= 3, 5000);
    QVERIFY(clock.elapsed() >= 1800);
    for (const auto& heartbeat : plugin->answersFor(pushId).mid(1)) {
        QCOMPARE(heartbeat.status, 0);
        const agent::UiResponse beat = responseOf(heartbeat);
        QVERIFY(beat.has_modal_heartbeat());
        QCOMPARE(beat.modal_heartbeat().handle(), response.modal_open().handle());
    }
    QVERIFY(plugin->answersFor(12).isEmpty());

    // The close answers the opening request and ends the heartbeat, even one already on its way.
    QVERIFY(QMetaObject::invokeMethod(window(), "onTimeout_Heartbeat"));
    const int beats = plugin->answersFor(pushId).size();
    window()->close();
    QCoreApplication::processEvents();
    QCOMPARE(plugin->answersFor(pushId).size(), beats);
    QCOMPARE(plugin->answersFor(12).size(), 1);
    const agent::UiResponse closed = responseOf(plugin->answersFor(12).first());
    QVERIFY(closed.has_modal_close());
    QCOMPARE(closed.modal_close().result(), agent::UiResponse_ModalClose_UIResult_UI_OK);
    QCOMPARE(QString::fromStdString(closed.modal_close().sdk_id()), QStringLiteral("sdk-modal"));
    QVERIFY(!window()->isVisible());
}

void BrowserPluginTest::modelessOpenAndClose()
{
    UiRequests::Window request;
    request.url = pageUrl(QStringLiteral("/go?to=orvo://close"));
    request.modal = false;
    request.display = false;  // shown all the same
    request.sdkId = QStringLiteral("sdk-modeless");
    request.pt1 = QPoint(1000, 300);
    request.pt2 = QPoint(1000, 280);
    QCOMPARE(open(30, request), 1);

    const BrowserPluginHandle::Answer opened = plugin->answers.first();
    QCOMPARE(opened.callId, 30);
    const agent::UiResponse response = responseOf(opened);
    QVERIFY(response.has_modeless_open());
    QCOMPARE(response.modeless_open().handle(), quint64(window()->winId()));
    QCOMPARE(QString::fromStdString(response.modeless_open().sdk_id()), QStringLiteral("sdk-modeless"));
    QVERIFY(window()->isVisible());

    // The page closes it: the answer goes out under the push id and names the opening request.
    QTRY_COMPARE_WITH_TIMEOUT(plugin->answersFor(pushId).size(), 1, 10000);
    const agent::UiResponse closed = responseOf(plugin->answersFor(pushId).first());
    QVERIFY(closed.has_modeless_close());
    QCOMPARE(closed.modeless_close().messageid(), 30);
    QCOMPARE(QString::fromStdString(closed.modeless_close().sdk_id()), QStringLiteral("sdk-modeless"));
    QCOMPARE(plugin->answers.size(), 2);
    QVERIFY(!window()->isVisible());
}

void BrowserPluginTest::windowPlacement_data()
{
    QTest::addColumn<bool>("modal");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("pt1");
    QTest::addColumn<QPoint>("pt2");
    QTest::addColumn<QRect>("geometry");

    // The screen is 1920 x 1080 with nothing reserved: its centre is (959, 539).
    QTest::newRow("modal centred on the screen") << true << QSize(500, 375) << QPoint(7, 7) << QPoint(0, 0)
                                                 << QRect(709, 352, 500, 375);
    QTest::newRow("modal clamped at the bottom right") << true << QSize(500, 375) << QPoint() << QPoint(1900, 1070)
                                                       << QRect(1419, 704, 500, 375);
    QTest::newRow("modal point on no screen") << true << QSize(400, 300) << QPoint() << QPoint(5000, -5000)
                                              << QRect(1519, 0, 400, 300);
    QTest::newRow("modeless moved right of the point") << false << QSize(400, 300) << QPoint(300, 200)
                                                       << QPoint(300, 180) << QRect(300, 200, 400, 300);
    QTest::newRow("modeless moved above the second point") << false << QSize(400, 300) << QPoint(1000, 900)
                                                           << QPoint(1000, 870) << QRect(600, 570, 400, 300);
}

void BrowserPluginTest::windowPlacement()
{
    QFETCH(bool, modal);
    QFETCH(QSize, size);
    QFETCH(QPoint, pt1);
    QFETCH(QPoint, pt2);
    QFETCH(QRect, geometry);

    UiRequests::Window request;
    request.url = pageUrl(QStringLiteral("/page"));
    request.modal = modal;
    request.size = size;
    request.pt1 = pt1;
    request.pt2 = pt2;
    open(40, request);

    QCOMPARE(window()->geometry(), geometry);
    QVERIFY(log->contains(QStringLiteral("scale:  1")));
}

void BrowserPluginTest::pageUrlKeepsItsQuery()
{
    UiRequests::Window request;
    request.url = pageUrl(QStringLiteral("/page?a=1&msgId=5"));
    open(41, request);

    const QString expected = QStringLiteral("/page?a=1&msgId=5&msgId=41&scale=1");
    QTRY_VERIFY_WITH_TIMEOUT(server.requestTargets().contains(expected), 10000);
    QCOMPARE(plugin->browser()->url(), QUrl(pageUrl(expected)));
}

void BrowserPluginTest::orvoClose_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("closes");

    QTest::newRow("upper case") << QStringLiteral("ORVO://CLOSE") << true;
    QTest::newRow("with a query") << QStringLiteral("orvo://close?x=1") << true;
    QTest::newRow("longer word") << QStringLiteral("orvo://closed") << true;
    QTest::newRow("later in the address") << QStringLiteral("/page?next=orvo://close") << false;
}

void BrowserPluginTest::orvoClose()
{
    QFETCH(QString, target);
    QFETCH(bool, closes);
    if (target.startsWith(QLatin1Char('/')))
        target = pageUrl(target);

    UiRequests::Window request;
    request.url = pageUrl(QStringLiteral("/go?to=") + QString::fromLatin1(QUrl::toPercentEncoding(target)));
    open(50, request);

    if (closes) {
        QTRY_COMPARE_WITH_TIMEOUT(plugin->answersFor(50).size(), 1, 10000);
        QVERIFY(responseOf(plugin->answersFor(50).first()).has_modal_close());
        QVERIFY(log->contains(QStringLiteral("close window using orvo scheme")));
        QVERIFY(!window()->isVisible());
    } else {
        // The navigation reaches its page, and by then its address has long been looked at.
        QTRY_VERIFY_WITH_TIMEOUT(log->contains(QStringLiteral("on_browser_DocumentComplete \"") + target), 10000);
        QVERIFY(plugin->answersFor(50).isEmpty());
        QVERIFY(window()->isVisible());
    }
}

void BrowserPluginTest::orvoLog_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("message");

    QTest::newRow("spaces") << QStringLiteral("orvo://log?msg=hello%20world") << QStringLiteral("hello world");
    QTest::newRow("encoded ampersand") << QStringLiteral("ORVO://LOG?msg=A%26B") << QStringLiteral("A&B");
    QTest::newRow("longer word") << QStringLiteral("orvo://logs?msg=x") << QStringLiteral("x");
    QTest::newRow("no message") << QStringLiteral("orvo://log") << QString();
}

void BrowserPluginTest::orvoLog()
{
    QFETCH(QString, target);
    QFETCH(QString, message);

    UiRequests::Window request;
    request.url = pageUrl(QStringLiteral("/go?to=") + QString::fromLatin1(QUrl::toPercentEncoding(target)));
    open(60, request);

    const QString line = QStringLiteral("WebUI: \"%1\"").arg(message);
    QTRY_COMPARE_WITH_TIMEOUT(log->count(line), 1, 10000);
    QVERIFY(plugin->answersFor(60).isEmpty());
    // A refused navigation is no failed page.
    QVERIFY(!log->contains(QStringLiteral("on_browser_NavigateError")));
    for (const LogCapture::Line& logged : log->lines()) {
        if (logged.text.contains(QStringLiteral("orvo://log"), Qt::CaseInsensitive))
            QFAIL(qPrintable(QStringLiteral("logged a log command: ") + logged.text));
    }
}

void BrowserPluginTest::orvoFromAFrame_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("message");

    QTest::newRow("frame's address") << QStringLiteral("address") << QStringLiteral("from the frame");
    QTest::newRow("frame's script") << QStringLiteral("script") << QStringLiteral("from the frame");
    QTest::newRow("frame's script for the top") << QStringLiteral("top") << QStringLiteral("from the frame");
    QTest::newRow("image, no command") << QStringLiteral("image") << QStringLiteral("image shown");
}

// Commands come from the page's frames as from the page; what would load from the command scheme
// gives none.
void BrowserPluginTest::orvoFromAFrame()
{
    QFETCH(QString, how);
    QFETCH(QString, message);

    UiRequests::Window request;
    request.url = pageUrl(QStringLiteral("/frame?how=") + how);
    open(62, request);

    QTRY_COMPARE_WITH_TIMEOUT(log->count(QStringLiteral("WebUI: \"%1\"").arg(message)), 1, 10000);
    QVERIFY(!log->contains(QStringLiteral("WebUI: \"from the image\"")));
    QVERIFY(!log->contains(QStringLiteral("on_browser_NavigateError")));
    QVERIFY(window()->isVisible());
}

// Another scheme's address goes to the desktop only when the user follows a link, as the
// engine's own policy has it.
void BrowserPluginTest::scriptCannotHandAddressesToTheDesktop()
{
    UrlRecorder desktop({QStringLiteral("krvatest")});
    UiRequests::Window request;
    request.url = pageUrl(QStringLiteral("/hand-over"));
    open(65, request);

    QTRY_COMPARE_WITH_TIMEOUT(log->count(QStringLiteral("WebUI: \"tried\"")), 1, 10000);
    QCOMPARE(desktop.urls, QList<QUrl>());
    QVERIFY(!log->contains(QStringLiteral("on_browser_NavigateError")));
    QVERIFY(window()->isVisible());
}

void BrowserPluginTest::scriptAloneHandsNothingToTheDesktop_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("to");

    const QString ssh = QStringLiteral("ssh://host/");
    const QString mailto = QStringLiteral("mailto:someone@example.com");
    QTest::newRow("anchor clicked on load, ssh") << QStringLiteral("anchor") << ssh;
    QTest::newRow("anchor clicked on load, mailto") << QStringLiteral("anchor") << mailto;
    QTest::newRow("anchor clicked from a timer, ssh") << QStringLiteral("anchor-timer") << ssh;
    QTest::newRow("anchor clicked from a timer, mailto") << QStringLiteral("anchor-timer") << mailto;
    QTest::newRow("form submitted, ssh") << QStringLiteral("form") << ssh;
    QTest::newRow("window.open, ssh") << QStringLiteral("window-open") << ssh;
    QTest::newRow("window.open, mailto") << QStringLiteral("window-open") << mailto;
    QTest::newRow("location set, ssh") << QStringLiteral("location") << ssh;
    QTest::newRow("location set, mailto") << QStringLiteral("location") << mailto;
}

// Whatever way a page's script takes, with no click of the user no address reaches the desktop,
// and the window and its page stay as they were.
void BrowserPluginTest::scriptAloneHandsNothingToTheDesktop()
{
    QFETCH(QString, how);
    QFETCH(QString, to);

    UrlRecorder desktop({QStringLiteral("ssh"), QStringLiteral("mailto")});
    UiRequests::Window request;
    request.url = pageUrl(QStringLiteral("/script-hand-over?how=%1&to=%2")
                              .arg(how, QString::fromLatin1(QUrl::toPercentEncoding(to))));
    open(66, request);

    QTRY_COMPARE_WITH_TIMEOUT(log->count(QStringLiteral("WebUI: \"tried\"")), 1, 10000);
    QCOMPARE(desktop.urls, QList<QUrl>());
    QVERIFY(!log->contains(QStringLiteral("on_browser_NavigateError")));
    QVERIFY(plugin->answersFor(66).isEmpty());
    QVERIFY(window()->isVisible());
    auto* view = window()->findChild<QWebEngineView*>();
    QVERIFY(view);
    QCOMPARE(view->url().path(), QStringLiteral("/script-hand-over"));
}

void BrowserPluginTest::userClickHandsTheLinkToTheDesktop_data()
{
    QTest::addColumn<QString>("to");

    QTest::newRow("ssh") << QStringLiteral("ssh://host/");
    QTest::newRow("mailto") << QStringLiteral("mailto:someone@example.com");
}

// The user's own click on a link hands its address to the desktop, once; the page's commands
// work on as before.
void BrowserPluginTest::userClickHandsTheLinkToTheDesktop()
{
    QFETCH(QString, to);
    X11Desktop desktop;
    QVERIFY(desktop.isConnected());

    UrlRecorder handler({QUrl(to).scheme()});
    UiRequests::Window request;
    request.url = pageUrl(QStringLiteral("/link?to=") + QString::fromLatin1(QUrl::toPercentEncoding(to)));
    open(67, request);
    QTRY_COMPARE_WITH_TIMEOUT(log->count(QStringLiteral("WebUI: \"ready\"")), 1, 10000);

    desktop.clickAsUser(quint32(window()->winId()), QPoint(40, 40));
    QTRY_COMPARE_WITH_TIMEOUT(handler.urls, QList<QUrl>{QUrl(to)}, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(plugin->answersFor(67).size(), 1, 10000);
    QCOMPARE(handler.urls, QList<QUrl>{QUrl(to)});
    QCOMPARE(log->count(QStringLiteral("WebUI: \"followed\"")), 1);
    QVERIFY(responseOf(plugin->answersFor(67).first()).has_modal_close());
    QVERIFY(!log->contains(QStringLiteral("on_browser_NavigateError")));
    QVERIFY(!window()->isVisible());
}

void BrowserPluginTest::pageClosesItsWindow()
{
    UiRequests::Window request;
    request.url = pageUrl(QStringLiteral("/closing"));
    open(70, request);

    QTRY_COMPARE_WITH_TIMEOUT(plugin->answersFor(70).size(), 1, 10000);
    QCoreApplication::processEvents();
    QCOMPARE(plugin->answersFor(70).size(), 1);
    QCOMPARE(log->count(QStringLiteral("IEWebBrowserDlg::on_browser_WindowClosing isChildWindow: false Cancel: true")), 1);
    QVERIFY(!window()->isVisible());
}

void BrowserPluginTest::pageDialogsAnswerThePage_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("answer");

    const QString defaultValue = QStringLiteral(R"(a & b < c > 'd' "e" &amp;)");
    QTest::newRow("alert") << QStringLiteral("alert") << true << QString() << QStringLiteral("Javascript Alert - ")
                           << QStringLiteral("undefined");
    QTest::newRow("confirm, OK") << QStringLiteral("confirm") << true << QString()
                                 << QStringLiteral("Javascript Confirm - ") << QStringLiteral("true");
    QTest::newRow("confirm, cancelled") << QStringLiteral("confirm") << false << QString()
                                        << QStringLiteral("Javascript Confirm - ") << QStringLiteral("false");
    QTest::newRow("prompt, default accepted as it is") << QStringLiteral("prompt") << true << QString()
                                                       << QStringLiteral("Javascript Prompt - ") << defaultValue;
    QTest::newRow("prompt, text given") << QStringLiteral("prompt") << true << QStringLiteral(", typed <&>")
                                        << QStringLiteral("Javascript Prompt - ")
                                        << defaultValue + QStringLiteral(", typed <&>");
    QTest::newRow("prompt, cancelled") << QStringLiteral("prompt") << false << QString()
                                       << QStringLiteral("Javascript Prompt - ") << QStringLiteral("null");
}

// The page's dialogs as the user sees and answers them: the page's texts as it wrote them.
void BrowserPluginTest::pageDialogsAnswerThePage()
{
    QFETCH(QString, kind);
    QFETCH(bool, accept);
    QFETCH(QString, typed);
    QFETCH(QString, title);
    QFETCH(QString, answer);

    UiRequests::Window request;
    request.url = pageUrl(QStringLiteral("/ask?kind=") + kind);

    QString shownTitle;
    QString question;
    DialogWatcher watcher;
    connect(&watcher, &DialogWatcher::shown, this, [&](QDialog* dialog) {
        shownTitle = dialog->windowTitle();
        question = shownText(dialog);
        auto* box = qobject_cast<QMessageBox*>(dialog);
        auto* input = qobject_cast<QInputDialog*>(dialog);
        // The user answers from within the dialog's own loop.
        QTimer::singleShot(0, dialog, [box, input, dialog, accept, typed] {
            if (input && !typed.isEmpty())
                input->setTextValue(input->textValue() + typed);
            if (box)
                box->button(accept ? QMessageBox::Ok : QMessageBox::Cancel)->click();
            else if (accept)
                dialog->accept();
            else
                dialog->reject();
        });
    });
    open(75, request);

    // The log quotes the answer as debug output does.
    const QString line = QStringLiteral("WebUI: \"answer: %1\"").arg(QString(answer).replace(QLatin1Char('"'), QLatin1String("\\\"")));
    QTRY_COMPARE_WITH_TIMEOUT(log->count(line), 1, 10000);
    QVERIFY2(shownTitle.startsWith(title + request.url), qPrintable(shownTitle));
    QCOMPARE(question, askedQuestion);
    QVERIFY(window()->isVisible());
}

void BrowserPluginTest::filePickerAnswersThePage_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("choice");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("filter");
    QTest::addColumn<QString>("chosen");

    QTest::newRow("one file") << QString() << QStringLiteral("a.txt") << QStringLiteral("Open") << QStringList()
                              << QStringLiteral("a.txt");
    QTest::newRow("several files") << QStringLiteral("multiple") << QStringLiteral(R"("a.txt" "b.pdf")")
                                   << QStringLiteral("Open") << QStringList() << QStringLiteral("a.txt,b.pdf");
    QTest::newRow("accepted types") << QStringLiteral("accept='.pdf,text/plain'") << QStringLiteral("b.pdf")
                                    << QStringLiteral("Open") << QStringList{QStringLiteral("*.pdf"), QStringLiteral("*.txt")}
                                    << QStringLiteral("b.pdf");
    QTest::newRow("a folder") << QStringLiteral("webkitdirectory") << QStringLiteral("folder")
                              << QStringLiteral("Select folder to upload") << QStringList()
                              << QStringLiteral("folder/c.txt,folder/d.txt");
}

// The page's file picker, opened by the user's click on its file field, hands the page what the
// user chose in it.
void BrowserPluginTest::filePickerAnswersThePage()
{
    QFETCH(QString, field);
    QFETCH(QString, choice);
    QFETCH(QString, title);
    QFETCH(QStringList, filter);
    QFETCH(QString, chosen);
    X11Desktop desktop;
    QVERIFY(desktop.isConnected());
    QTemporaryDir files;
    QVERIFY(files.isValid());
    QVERIFY(QDir(files.path()).mkdir(QStringLiteral("folder")));
    for (const char* name : {"a.txt", "b.pdf", "folder/c.txt", "folder/d.txt"}) {
        QFile file(files.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    QString shownTitle;
    QString firstFilter;
    DialogWatcher watcher;
    connect(&watcher, &DialogWatcher::shown, this, [&](QDialog* dialog) {
        auto* picker = qobject_cast<QFileDialog*>(dialog);
        if (!picker)
            return;
        shownTitle = picker->windowTitle();
        firstFilter = picker->nameFilters().value(0);
        // The user answers from within the picker's own loop.
        QTimer::singleShot(0, picker, [picker, &files, choice] {
            picker->setDirectory(files.path());
            picker->selectFile(choice);
            static_cast<QDialog*>(picker)->accept();
        });
    });
    UiRequests::Window request;
    request.url = pageUrl(QStringLiteral("/file?field=") + QString::fromLatin1(QUrl::toPercentEncoding(field)));
    open(76, request);
    QTRY_COMPARE_WITH_TIMEOUT(log->count(QStringLiteral("WebUI: \"ready\"")), 1, 10000);

    desktop.clickAsUser(quint32(window()->winId()), QPoint(40, 40));
    QTRY_COMPARE_WITH_TIMEOUT(log->count(QStringLiteral("WebUI: \"chosen: %1\"").arg(chosen)), 1, 10000);
    QCOMPARE(shownTitle, title);
    for (const QString& pattern : filter)
        QVERIFY2(firstFilter.contains(pattern), qPrintable(firstFilter));
    QVERIFY(window()->isVisible());
}

void BrowserPluginTest::twoCloseEventsGiveOneClose()
{
    UiRequests::Window request;
    request.url = pageUrl(QStringLiteral("/page"));
    open(80, request);

    window()->close();
    window()->close();
    QCOMPARE(plugin->answersFor(80).size(), 1);

    // The next opening may report its own close.
    open(81, request);
    window()->close();
    QCOMPARE(plugin->answersFor(81).size(), 1);
    QCOMPARE(plugin->answersFor(80).size(), 1);
}

void BrowserPluginTest::secondOpenTakesOver()
{
    UiRequests::Window request;
    request.url = pageUrl(QStringLiteral("/page"));
    request.sdkId = QStringLiteral("first");
    open(90, request);
    request.sdkId = QStringLiteral("second");
    open(91, request);

    window()->close();
    QVERIFY(plugin->answersFor(90).isEmpty());
    QCOMPARE(plugin->answersFor(91).size(), 1);
    QCOMPARE(QString::fromStdString(responseOf(plugin->answersFor(91).first()).modal_close().sdk_id()),
             QStringLiteral("second"));
}

void BrowserPluginTest::failedLoadIsNavigationError()
{
    // A port that nobody listens on any more.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const QString address = QStringLiteral("http://127.0.0.1:%1/gone").arg(closed.serverPort());
    closed.close();

    UiRequests::Window request;
    request.url = address;
    QCOMPARE(open(100, request), 1);

    QTRY_VERIFY_WITH_TIMEOUT(log->contains(QStringLiteral("IEWebBrowserDlg::on_browser_NavigateError \"") + address),
                             10000);
    QVERIFY(plugin->answersFor(100).isEmpty());
    QVERIFY(window()->isVisible());
}

void BrowserPluginTest::proxyPlugin()
{
    // Without the double in the library paths the window says so, and works the same.
    QCOMPARE(log->count(QtCriticalMsg, QStringLiteral("failed to load proxy, error:")), 1);
    QVERIFY(!log->contains(QStringLiteral("load proxy plugin OK")));

    const QString doubles = QStringLiteral(KRVA_TEST_PLUGIN_DIR);
    QCoreApplication::addLibraryPath(doubles);
    log->clear();
    (*plugin)->initialize(nullptr);
    QCoreApplication::removeLibraryPath(doubles);

    QCOMPARE(log->count(QtDebugMsg, QStringLiteral("WebBrowserDlg::WebBrowserDlg load proxy plugin OK")), 1);
    QVERIFY(!log->contains(QStringLiteral("failed to load proxy")));
}

void BrowserPluginTest::exitWithOpenWindow_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QByteArray>("output");

    // This process serves no page while it waits: the child's page comes with its address.
    const QString page = QStringLiteral("data:text/html,<p>page</p><script>document.title='up'</script>");
    const QString alertPage = QStringLiteral("data:text/html,<script>onload = () => setTimeout(() => alert('up'));</script>");
    const QString filePage = QStringLiteral(
        "data:text/html,<input type=file style='position:fixed;left:0;top:0;width:100%;height:100vh'>");

    QTest::newRow("uninitialised before the application goes")
        << QStringLiteral("--uninitialize-and-return") << page << QByteArray("opened");
    QTest::newRow("event loop quits with the engine alive") << QStringLiteral("--quit-event-loop") << page
                                                            << QByteArray("opened");
    QTest::newRow("application goes with the engine alive") << QStringLiteral("--return") << page
                                                             << QByteArray("opened");
    // Whatever takes the window away while the page's dialog runs its event loop over it does so
    // inside that loop: the dialog closes first.
    QTest::newRow("uninitialised under a page dialog") << QStringLiteral("--uninitialize-under-dialog") << alertPage
                                                       << QByteArray("opened\ndialog\nclosed");
    QTest::newRow("engine replaced under a page dialog") << QStringLiteral("--initialize-under-dialog") << alertPage
                                                         << QByteArray("opened\ndialog\nclosed\nreopened");
    QTest::newRow("uninitialised under the file picker") << QStringLiteral("--uninitialize-under-dialog") << filePage
                                                         << QByteArray("opened\ndialog\nclosed");
    QTest::newRow("engine replaced under the file picker") << QStringLiteral("--initialize-under-dialog") << filePage
                                                           << QByteArray("opened\ndialog\nclosed\nreopened");
    // Every loop ends at once, the dialog's too, without finishing it.
    QTest::newRow("event loop quits under a page dialog") << QStringLiteral("--quit-under-dialog") << alertPage
                                                          << QByteArray("opened\ndialog");
    QTest::newRow("event loop quits under the file picker") << QStringLiteral("--quit-under-dialog") << filePage
                                                            << QByteArray("opened\ndialog");
}

void BrowserPluginTest::exitWithOpenWindow()
{
    QFETCH(QString, mode);
    QFETCH(QString, page);
    QFETCH(QByteArray, output);

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), { mode, page });
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(child.readAllStandardOutput().trimmed(), output);
}

namespace {

// Inside the event loop of the page's dialog, once it runs: takes the window away as the mode
// says, then ends the application.
QWebEngineView* viewOf(const BrowserPluginHandle& plugin)
{
    IAgentWebBrowser* browser = plugin.browser();
    return browser ? browser->widget()->findChild<QWebEngineView*>() : nullptr;
}

// Opens the window of the engine now in place on a page of its own; once that page has loaded,
// says so and ends the application.
void reopen(QApplication& app, BrowserPluginHandle& plugin)
{
    UiRequests::Window request;
    request.url = QStringLiteral("data:text/html,<p>again</p>");
    plugin->processRequest(UiRequests::openWindow(request), 6);
    QWebEngineView* view = viewOf(plugin);
    if (!view) {
        app.exit(5);
        return;
    }
    QObject::connect(view, &QWebEngineView::loadFinished, &app, [&app](bool ok) {
        printf("reopened\n");
        fflush(stdout);
        app.exit(ok ? 0 : 6);
    });
}

// Inside the event loop of the page's dialog, once it runs: takes the window away as the mode
// says, then ends the application; a new engine opens its window first. A page with a file field
// gets the user's click once it has loaded: the engine opens its file picker only for that.
int runUnderDialog(QApplication& app, BrowserPluginHandle& plugin, const QString& mode, const QString& url)
{
    DialogWatcher watcher;
    QObject::connect(&watcher, &DialogWatcher::shown, &app, [&](QDialog* dialog) {
        printf("dialog\n");
        fflush(stdout);
        QObject::connect(dialog, &QDialog::finished, &app, [] {
            printf("closed\n");
            fflush(stdout);
        });
        // Queued, so that it runs from the dialog's own loop.
        QTimer::singleShot(0, &app, [&app, &plugin, mode] {
            if (mode == QLatin1String("--uninitialize-under-dialog")) {
                plugin->uninitialize();
            } else if (mode == QLatin1String("--initialize-under-dialog")) {
                plugin->initialize(nullptr);
                reopen(app, plugin);
                return;
            }
            app.quit();
        });
    });

    X11Desktop desktop;
    if (url.contains(QLatin1String("type=file"))) {
        QWebEngineView* view = viewOf(plugin);
        if (!view || !desktop.isConnected())
            return 7;
        const quint32 window = quint32(plugin.browser()->widget()->winId());
        QObject::connect(view, &QWebEngineView::loadFinished, &app, [&desktop, window] {
            desktop.clickAsUser(window, QPoint(20, 20));
        });
    }
    return app.exec();
}

} // namespace

// A process of its own that opens a modal window on a page and ends as the agent does: the
// plug-in uninitialised before main returns, or the event loop quit with the engine alive; or
// under the page's dialog, as the mode says.
static int runExitChild(const QString& mode, const QString& url, int argc, char** argv)
{
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    QLoggingCategory::setFilterRules(QStringLiteral("agent.browser.debug=false"));
    BrowserPluginHandle plugin;
    if (!plugin.isLoaded())
        return 2;
    plugin->initialize(nullptr);
    UiRequests::Window request;
    request.url = url;
    plugin->processRequest(UiRequests::openWindow(request), 5);
    if (plugin.answers.size() != 1 || !plugin.browser())
        return 3;
    printf("opened\n");
    fflush(stdout);

    if (mode.endsWith(QLatin1String("-under-dialog")))
        return runUnderDialog(app, plugin, mode, url);

    // The first heartbeat: the page has had a second to come up.
    if (mode == QLatin1String("--quit-event-loop")) {
        QObject::connect(&plugin, &BrowserPluginHandle::answered, &app, &QCoreApplication::quit);
        return app.exec();
    }
    QSignalSpy heartbeat(&plugin, &BrowserPluginHandle::answered);
    if (!heartbeat.wait(10000))
        return 4;
    if (mode == QLatin1String("--uninitialize-and-return"))
        plugin->uninitialize();
    return 0;
}

int main(int argc, char** argv)
{
    BrowserTestEnvironment environment;
    if (argc == 3 && argv[1][0] == '-' && argv[1][1] == '-')
        return runExitChild(QString::fromLatin1(argv[1]), QString::fromLatin1(argv[2]), 1, argv);

    TestWindowManager windowManager;
    if (!windowManager.start())
        return 1;
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    BrowserPluginTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_browserplugin.moc"
