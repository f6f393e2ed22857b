// The browser window against the window system: its watchdog, its close and its calls into the
// window-system layer, first over a fake of the layer, then over X11 on a virtual X server with
// a second X client (this program run with "--caller") as the calling application, bare or under
// a window manager.

#include "BrowserEngine.h"
#include "BrowserTestEnvironment.h"
#include "IAgentWebBrowser.h"
#include "IEWebBrowserDlg.h"
#include "LogCapture.h"
#include "TestWindowManager.h"
#include "UiRequests.h"
#include "X11Desktop.h"
#include "platform/X11WindowSystem.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFocusEvent>
#include <QFile>
#include <QHash>
#include <QLoggingCategory>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <functional>
#include <memory>
#include <utility>

namespace {

const QString page = QStringLiteral("data:text/html,<p>page</p>");

// Records the calls that change something, with windows by name; answers the queries from its
// fields. Like a window manager that activates windows later, or never, it changes the
// foreground window only when told, unless it honours requests at once. A late activation keeps
// to the clock, as a manager in a process of its own does while this one is busy.
class FakeWindowSystem : public WindowSystem
{
public:
    WId foreground = 0;
    WId active = 0;
    QHash<WId, quint32> pids;
    QHash<WId, QString> names;
    QStringList calls;
    bool honoursRequests = false;
    // The windows that have had the foreground since they were noted.
    QSet<WId> hadForeground;

    // Where the foreground goes right after it is next read, as when the user clicks while the
    // application looks.
    WId movesAfterRead = 0;

    void moveForeground(WId window)
    {
        foreground = window;
        hadForeground.insert(window);
    }

    // The window becomes the foreground one once this much time has passed.
    void activateAfter(WId window, int ms)
    {
        lateActivation = window;
        activation.setRemainingTime(ms);
    }

    WId foregroundWindow() override
    {
        settleActivation();
        const WId read = foreground;
        if (movesAfterRead)
            moveForeground(std::exchange(movesAfterRead, 0));
        return read;
    }
    WId activeWindow() override { return active; }
    quint32 windowProcessId(WId window) override { return pids.value(window); }
    void allowSetForeground(quint32 pid) override { calls << QStringLiteral("allowSetForeground(%1)").arg(pid); }
    void attachInput(WId window, bool attach) override
    {
        calls << QStringLiteral("attachInput(%1, %2)").arg(name(window), attach ? "true" : "false");
    }
    void raise(WId window) override { record("raise", window); }
    void stackBelow(WId window, WId sibling) override
    {
        calls << QStringLiteral("stackBelow(%1, %2)").arg(name(window), name(sibling));
    }
    void setForeground(WId window) override
    {
        record("setForeground", window);
        if (honoursRequests)
            moveForeground(window);
    }
    void setFocus(WId window) override { record("setFocus", window); }
    void setActive(WId window) override { record("setActive", window); }
    void noteForeground(WId window) override { hadForeground.remove(window); }
    bool hasBeenForeground(WId window) override
    {
        settleActivation();
        return hadForeground.contains(window) || foreground == window;
    }

private:
    void settleActivation()
    {
        if (lateActivation && activation.hasExpired())
            moveForeground(std::exchange(lateActivation, 0));
    }

    WId lateActivation = 0;
    QDeadlineTimer activation;

    QString name(WId window) const { return names.value(window, QString::number(window)); }
    void record(const char* call, WId window) { calls << QStringLiteral("%1(%2)").arg(call, name(window)); }
};

// Calls back on every show of the widget.
class ShowWatcher : public QObject
{
public:
    ShowWatcher(QWidget* widget, std::function<void()> shown)
        : shown(std::move(shown))
    {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            shown();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> shown;
};

// The watchdog's first step comes no sooner than this after it is started (a coarse timer of
// 100 ms may fire 5 % early).
constexpr qint64 watchdogStepMs = 95;

// Counts the steps of the watchdog of an engine's modeless window, its only timer, that end
// after the last reset, and how many had ended when the window closed. The close that a move of
// the foreground brings is a matter of steps: at the first step after the move, however late a
// busy machine runs it.
class WatchdogSteps : public QObject
{
public:
    explicit WatchdogSteps(BrowserEngine& engine)
    {
        const QList<QTimer*> timers =
            engine.browser()->widget()->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
        valid = timers.size() == 1 && timers.first()->interval() == 100;
        if (valid)
            connect(timers.first(), &QTimer::timeout, this, [this] { ++ended; });
        connect(&engine, &BrowserEngine::windowClosed, this, [this] { endedAtClose = ended; });
    }

    bool isValid() const { return valid; }
    void reset()
    {
        ended = 0;
        endedAtClose = -1;
    }
    // -1 until the window closes.
    int endedAtClose = -1;

private:
    bool valid = false;
    int ended = 0;
};

// A real manager moves the real focus of the window beside what the fake says, and the window
// answers both: the fake stands for the manager, on the bare X server.
const char* const fakeLayerOnly = "the fake layer stands for the window manager";

constexpr WId callerWindow = 0x500;
constexpr WId otherWindow = 0x600;
constexpr quint32 callerPid = 4321;
constexpr quint32 otherPid = 99;

WId windowNamed(const QString& name, WId own)
{
    if (name == QLatin1String("caller"))
        return callerWindow;
    if (name == QLatin1String("other"))
        return otherWindow;
    if (name == QLatin1String("own"))
        return own;
    return 0;
}

// The calling application: another X client with one window.
class Caller
{
public:
    bool start()
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--caller") });
        if (!process.waitForReadyRead(20000))
            return false;
        const QList<QByteArray> fields = process.readLine().trimmed().split(' ');
        pid = fields.value(0).toULongLong();
        window = WId(fields.value(1).toULongLong());
        return pid != 0 && window != 0;
    }

    // The caller brings its window to the front and takes the input focus; it answers once its
    // window has had the focus, which under a window manager comes later than the request.
    bool takeFront()
    {
        process.write("front\n");
        return process.waitForReadyRead(15000) && process.readLine().trimmed() == "done";
    }

    ~Caller()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(5000))
            process.kill();
    }

    QProcess process;
    quint64 pid = 0;
    WId window = 0;
};

} // namespace

class BrowserWindowSystemTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void watchdogStep_data();
    void watchdogStep();
    void foreignModality_data();
    void foreignModality();
    void closeHandsBackTheTop_data();
    void closeHandsBackTheTop();
    void hiddenModalShownByWatchdog_data();
    void hiddenModalShownByWatchdog();
    void modelessWaitsForItsLateActivation_data();
    void modelessWaitsForItsLateActivation();
    void modelessNeverActivatedIsJudgedAfterTheBound();
    void modelessIsNeverPulledBack_data();
    void modelessIsNeverPulledBack();

    void modalStaysDirectlyAboveCaller();
    void modelessClosesWhenAnotherWindowTakesFocus();
    void deactivation_data();
    void deactivation();
    void leftBeforeTheForeground_data();
    void leftBeforeTheForeground();
    void activationAskedBeforeTheWindowIsMapped_data();
    void activationAskedBeforeTheWindowIsMapped();

private:
    bool directlyAbove(WId upper, WId lower);
    // A modeless window for the calling application, over the fake layer.
    void openModeless(BrowserEngine& engine, bool display);
    // Creates the fake layer and puts it in place of the real one; false under a window manager.
    bool useFakeLayer();

    std::unique_ptr<X11WindowSystem> x11;
    std::unique_ptr<FakeWindowSystem> fake;
    X11Desktop desktop;
};

void BrowserWindowSystemTest::initTestCase()
{
    qRegisterMetaType<WId>("WId");
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    x11.reset(X11WindowSystem::open());
    QVERIFY(x11);
    QCOMPARE(x11->windowManagerRunning(), !TestWindowManager::requested().isEmpty());
    QVERIFY(desktop.isConnected());
}

void BrowserWindowSystemTest::cleanup()
{
    WindowSystem::setInstance(nullptr);
    fake.reset();
}

bool BrowserWindowSystemTest::directlyAbove(WId upper, WId lower)
{
    const QList<quint32> order = desktop.stackingOrder();
    const int lowerIndex = order.indexOf(quint32(lower));
    return lowerIndex >= 0 && order.indexOf(quint32(upper)) == lowerIndex + 1;
}

bool BrowserWindowSystemTest::useFakeLayer()
{
    if (x11->windowManagerRunning())
        return false;
    fake = std::make_unique<FakeWindowSystem>();
    WindowSystem::setInstance(fake.get());
    return true;
}

void BrowserWindowSystemTest::openModeless(BrowserEngine& engine, bool display)
{
    fake->names.insert(engine.browser()->widget()->winId(), QStringLiteral("own"));
    fake->names.insert(callerWindow, QStringLiteral("caller"));
    fake->names.insert(otherWindow, QStringLiteral("other"));
    fake->pids.insert(callerWindow, callerPid);
    fake->pids.insert(otherWindow, otherPid);
    UiRequests::Window request;
    request.url = page;
    request.modal = false;
    request.display = display;
    request.parentPid = callerPid;
    request.parentHandle = callerWindow;
    engine.onProcessRequest(UiRequests::openWindow(request), 1);
}

void BrowserWindowSystemTest::watchdogStep_data()
{
    QTest::addColumn<QString>("foreground");
    QTest::addColumn<quint32>("foregroundPid");
    QTest::addColumn<QString>("active");
    QTest::addColumn<quint64>("parentPid");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<bool>("modal");
    QTest::addColumn<QStringList>("calls");

    QTest::newRow("no foreground window") << "none" << 0u << "none" << quint64(callerPid) << "caller" << true
                                          << QStringList();
    QTest::newRow("caller in front, modal")
        << "caller" << callerPid << "none" << quint64(callerPid) << "caller" << true
        << QStringList{ "setForeground(own)", "raise(own)", "stackBelow(caller, own)" };
    QTest::newRow("caller in front, modeless")
        << "caller" << callerPid << "none" << quint64(callerPid) << "caller" << false
        << QStringList{ "setForeground(own)", "raise(own)", "raise(own)" };
    QTest::newRow("another process in front, modal")
        << "other" << otherPid << "none" << quint64(callerPid) << "caller" << true
        << QStringList{ "stackBelow(caller, own)" };
    QTest::newRow("another process in front, modeless")
        << "other" << otherPid << "none" << quint64(callerPid) << "caller" << false << QStringList{ "raise(own)" };
    QTest::newRow("caller's window active")
        << "other" << otherPid << "caller" << quint64(callerPid) << "caller" << true
        << QStringList{ "setForeground(own)", "raise(own)", "stackBelow(caller, own)" };
    QTest::newRow("no caller window, nothing active")
        << "other" << otherPid << "none" << quint64(callerPid) << "none" << false << QStringList{ "raise(own)" };
    QTest::newRow("owner not known, no caller process")
        << "other" << 0u << "none" << quint64(0) << "caller" << true << QStringList{ "stackBelow(caller, own)" };
    QTest::newRow("process id widened with its sign")
        << "other" << 0xFFFFFFFFu << "none" << quint64(0xFFFFFFFFFFFFFFFFull) << "caller" << true
        << QStringList{ "setForeground(own)", "raise(own)", "stackBelow(caller, own)" };
}

void BrowserWindowSystemTest::watchdogStep()
{
    QFETCH(QString, foreground);
    QFETCH(quint32, foregroundPid);
    QFETCH(QString, active);
    QFETCH(quint64, parentPid);
    QFETCH(QString, parent);
    QFETCH(bool, modal);
    QFETCH(QStringList, calls);

    QWidget window;
    if (!useFakeLayer())
        QSKIP(fakeLayerOnly);
    const WId own = window.winId();
    fake->names = { { own, "own" }, { callerWindow, "caller" }, { otherWindow, "other" }, { 0, "0" } };
    fake->foreground = windowNamed(foreground, own);
    fake->pids.insert(fake->foreground, foregroundPid);
    fake->active = windowNamed(active, own);

    WebBrowserDlg::updateForActive(&window, parentPid, windowNamed(parent, own), modal);

    QCOMPARE(fake->calls, calls);
    QVERIFY(window.isVisible());
}

void BrowserWindowSystemTest::foreignModality_data()
{
    QTest::addColumn<bool>("modal");
    QTest::addColumn<quint64>("pid");
    QTest::addColumn<QStringList>("calls");

    QTest::newRow("modal") << true << quint64(42) << QStringList{ "allowSetForeground(42)" };
    QTest::newRow("modeless pulled to the front")
        << false << quint64(42)
        << QStringList{ "allowSetForeground(42)", "attachInput(other, true)", "raise(own)", "setForeground(own)",
                        "attachInput(other, false)", "setFocus(own)", "setActive(own)" };
    QTest::newRow("process id cut to 32 bits") << true << quint64(0x100000002ull)
                                               << QStringList{ "allowSetForeground(2)" };
}

void BrowserWindowSystemTest::foreignModality()
{
    QFETCH(bool, modal);
    QFETCH(quint64, pid);
    QFETCH(QStringList, calls);

    if (!useFakeLayer())
        QSKIP(fakeLayerOnly);
    fake->foreground = otherWindow;
    IEWebBrowserDlg window;
    fake->names = { { window.winId(), "own" }, { callerWindow, "caller" }, { otherWindow, "other" } };
    window.setModal(modal);

    window.enableForeignModality(pid, callerWindow);

    QCOMPARE(fake->calls, calls);
}

void BrowserWindowSystemTest::closeHandsBackTheTop_data()
{
    QTest::addColumn<bool>("modal");
    QTest::addColumn<QStringList>("calls");

    QTest::newRow("modal") << true << QStringList{ "raise(caller)" };
    QTest::newRow("modeless") << false << QStringList();
}

void BrowserWindowSystemTest::closeHandsBackTheTop()
{
    QFETCH(bool, modal);
    QFETCH(QStringList, calls);

    if (!useFakeLayer())
        QSKIP(fakeLayerOnly);
    IEWebBrowserDlg window;
    fake->names = { { window.winId(), "own" }, { callerWindow, "caller" } };
    window.setModal(modal);
    window.enableForeignModality(0, callerWindow);
    window.show();
    QSignalSpy closed(&window, &WebBrowserDlg::windowClosed);
    fake->calls.clear();

    window.close();

    QCOMPARE(closed.count(), 1);
    QCOMPARE(fake->calls, calls);
}

void BrowserWindowSystemTest::hiddenModalShownByWatchdog_data()
{
    QTest::addColumn<QList<quint64>>("pids");
    QTest::addColumn<bool>("shown");

    QTest::newRow("caller's process given") << QList<quint64>{ 4321 } << true;
    QTest::newRow("no process, no watchdog yet") << QList<quint64>{ 0 } << false;
    QTest::newRow("no process after a watchdog") << QList<quint64>{ 4321, 0 } << true;
}

void BrowserWindowSystemTest::hiddenModalShownByWatchdog()
{
    QFETCH(QList<quint64>, pids);
    QFETCH(bool, shown);

    if (!useFakeLayer())
        QSKIP(fakeLayerOnly);
    BrowserEngine engine;
    QWidget* window = engine.browser()->widget();
    QSignalSpy heartbeats(&engine, &BrowserEngine::modalHeartbeatResponse);
    // A busy machine may hold the opening up past the first watchdog step, which then shows the
    // window before the opening returns: when it is shown tells who showed it.
    QElapsedTimer sinceOpening;
    qint64 shownAt = -1;
    int heartbeatsWhenShown = -1;
    ShowWatcher watcher(window, [&] {
        shownAt = sinceOpening.elapsed();
        heartbeatsWhenShown = heartbeats.count();
    });

    UiRequests::Window request;
    request.url = page;
    int callId = 1;
    for (quint64 pid : pids) {
        request.parentPid = pid;
        request.display = false;
        shownAt = -1;
        sinceOpening.start();
        engine.onProcessRequest(UiRequests::openWindow(request), callId++);
        QVERIFY2(shownAt < 0 || shownAt >= watchdogStepMs, qPrintable(QString::number(shownAt)));
        window->hide();
    }

    if (shown) {
        QTRY_VERIFY_WITH_TIMEOUT(shownAt >= 0, 2000);
        QVERIFY2(shownAt >= watchdogStepMs, qPrintable(QString::number(shownAt)));
        QCOMPARE(heartbeatsWhenShown, 0);
    } else {
        QVERIFY(heartbeats.wait(3000));
        QCOMPARE(shownAt, -1);
        QVERIFY(!window->isVisible());
    }
}

void BrowserWindowSystemTest::modelessWaitsForItsLateActivation_data()
{
    QTest::addColumn<bool>("display");

    QTest::newRow("display false") << false;
    QTest::newRow("display true") << true;
}

void BrowserWindowSystemTest::modelessWaitsForItsLateActivation()
{
    QFETCH(bool, display);

    // The user was in the caller; the window manager activates the window 300 ms after it is shown.
    if (!useFakeLayer())
        QSKIP(fakeLayerOnly);
    fake->foreground = callerWindow;
    BrowserEngine engine;
    QWidget* window = engine.browser()->widget();
    QSignalSpy closed(&engine, &BrowserEngine::windowClosed);
    openModeless(engine, display);
    QVERIFY(window->isVisible());
    fake->activateAfter(window->winId(), 300);

    QVERIFY(!closed.wait(700));
    QVERIFY(fake->hasBeenForeground(window->winId()));

    // Another window takes the foreground: the next step closes the window.
    WatchdogSteps steps(engine);
    QVERIFY(steps.isValid());
    steps.reset();
    fake->foreground = otherWindow;
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 2000);
    QCOMPARE(steps.endedAtClose, 0);
    QVERIFY(!window->isVisible());
}

void BrowserWindowSystemTest::modelessNeverActivatedIsJudgedAfterTheBound()
{
    if (!useFakeLayer())
        QSKIP(fakeLayerOnly);
    fake->foreground = otherWindow;
    BrowserEngine engine;
    QSignalSpy closed(&engine, &BrowserEngine::windowClosed);
    QElapsedTimer clock;
    clock.start();
    openModeless(engine, false);

    QVERIFY(closed.wait(3000));
    QVERIFY2(clock.elapsed() >= 950 && clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(closed.count(), 1);
}

void BrowserWindowSystemTest::modelessIsNeverPulledBack_data()
{
    QTest::addColumn<bool>("seenByAStep");
    QTest::addColumn<bool>("leftWhileAStepReads");
    // The steps that end after the user has left the window and before it closes: the one that
    // was reading the foreground when the user left goes on with what it read.
    QTest::addColumn<int>("stepsBeforeClose");

    QTest::newRow("in the foreground at a watchdog step") << true << false << 0;
    // As when the application is busy for a while after it has shown the window.
    QTest::newRow("in the foreground only between two steps") << false << false << 0;
    QTest::newRow("left while a step reads the foreground") << true << true << 1;
}

void BrowserWindowSystemTest::modelessIsNeverPulledBack()
{
    QFETCH(bool, seenByAStep);
    QFETCH(bool, leftWhileAStepReads);
    QFETCH(int, stepsBeforeClose);

    // A window system that hands the foreground to whoever asks, at once.
    if (!useFakeLayer())
        QSKIP(fakeLayerOnly);
    fake->honoursRequests = true;
    fake->foreground = callerWindow;
    BrowserEngine engine;
    QWidget* window = engine.browser()->widget();
    QSignalSpy closed(&engine, &BrowserEngine::windowClosed);
    openModeless(engine, false);
    QCOMPARE(fake->foreground, window->winId());
    WatchdogSteps steps(engine);
    QVERIFY(steps.isValid());
    if (seenByAStep)
        QVERIFY(!closed.wait(300));

    // The user clicks in the caller: the window goes, and the caller keeps the foreground.
    fake->calls.clear();
    steps.reset();
    if (leftWhileAStepReads)
        fake->movesAfterRead = callerWindow;
    else
        fake->moveForeground(callerWindow);
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 2000);
    QCOMPARE(steps.endedAtClose, stepsBeforeClose);
    QVERIFY2(!fake->calls.contains(QStringLiteral("setForeground(own)")), qPrintable(fake->calls.join(' ')));
    QCOMPARE(fake->foreground, callerWindow);
}

void BrowserWindowSystemTest::modalStaysDirectlyAboveCaller()
{
    Caller caller;
    QVERIFY(caller.start());
    QCOMPARE(quint64(x11->windowProcessId(caller.window)), caller.pid);

    BrowserEngine engine;
    QWidget* window = engine.browser()->widget();
    UiRequests::Window request;
    request.url = page;
    request.parentPid = caller.pid;
    request.parentHandle = caller.window;
    engine.onProcessRequest(UiRequests::openWindow(request), 1);
    const WId own = window->winId();
    const auto ownOverCaller = [&] { return directlyAbove(own, caller.window) && x11->foregroundWindow() == own; };

    QTRY_VERIFY_WITH_TIMEOUT(ownOverCaller(), 5000);

    // The caller comes to the front: the next steps put the page back over it, with the input,
    // and keep it there.
    QVERIFY(caller.takeFront());
    QTRY_VERIFY_WITH_TIMEOUT(ownOverCaller(), 5000);
    QVERIFY(!QTest::qWaitFor([&] { return !ownOverCaller(); }, 500));
    QVERIFY(window->isVisible());

    // On its close the caller's window goes back on top.
    window->close();
    QTRY_COMPARE_WITH_TIMEOUT(desktop.stackingOrder().constLast(), quint32(caller.window), 5000);
}

void BrowserWindowSystemTest::modelessClosesWhenAnotherWindowTakesFocus()
{
    Caller caller;
    QVERIFY(caller.start());
    LogCapture log;

    BrowserEngine engine;
    QWidget* window = engine.browser()->widget();
    QSignalSpy closed(&engine, &BrowserEngine::windowClosed);
    UiRequests::Window request;
    request.url = page;
    request.modal = false;
    request.parentPid = caller.pid;
    request.parentHandle = caller.window;
    engine.onProcessRequest(UiRequests::openWindow(request), 1);
    QVERIFY(QTest::qWaitForWindowActive(window));
    // The page's navigation hands the focus to the control inside: the window stays.
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("IEWebBrowserDlg::onModelessLostFocus ignore lost focus event")),
                             5000);
    QVERIFY(closed.isEmpty());

    // Another window of this very application takes the focus, so the application stays active:
    // only the watchdog can see it. A window manager gives a new window of the active application
    // the focus as soon as it maps it, unless the window asks it not to.
    QWidget other;
    other.setAttribute(Qt::WA_ShowWithoutActivating);
    other.setGeometry(50, 50, 200, 100);
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    QElapsedTimer clock;
    clock.start();
    x11->setForeground(other.winId());

    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 2000);
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(log.contains(QStringLiteral("close modeless window as it's not foreground")));
    QVERIFY(!window->isVisible());
}

void BrowserWindowSystemTest::deactivation_data()
{
    QTest::addColumn<bool>("modal");

    QTest::newRow("modeless closes") << false;
    QTest::newRow("modal stays") << true;
}

void BrowserWindowSystemTest::deactivation()
{
    QFETCH(bool, modal);

    Caller caller;
    QVERIFY(caller.start());

    // No caller process given: no watchdog, so only the deactivation can close it.
    BrowserEngine engine;
    QWidget* window = engine.browser()->widget();
    QSignalSpy closed(&engine, &BrowserEngine::windowClosed);
    UiRequests::Window request;
    request.url = page;
    request.modal = modal;
    engine.onProcessRequest(UiRequests::openWindow(request), 1);
    QVERIFY(QTest::qWaitForWindowActive(window));
    QTRY_COMPARE(QGuiApplication::applicationState(), Qt::ApplicationActive);

    int closesWhenDeactivated = -1;
    // Ends with this test, and with it the use of its variables.
    QObject receiver;
    connect(qApp, &QGuiApplication::applicationStateChanged, &receiver, [&](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive && closesWhenDeactivated < 0)
            closesWhenDeactivated = closed.count();
    });
    QVERIFY(caller.takeFront());
    QTRY_VERIFY_WITH_TIMEOUT(closesWhenDeactivated >= 0, 5000);

    QCOMPARE(closesWhenDeactivated, modal ? 0 : 1);
    QCOMPARE(window->isVisible(), modal);
    QCOMPARE(closed.count(), modal ? 0 : 1);
}

void BrowserWindowSystemTest::leftBeforeTheForeground_data()
{
    QTest::addColumn<bool>("deactivation");
    QTest::addColumn<bool>("hadForeground");
    QTest::addColumn<QString>("foreground");
    QTest::addColumn<bool>("closes");

    // As when the window before it has just closed and the application is losing the foreground.
    QTest::newRow("deactivation before the window has had the foreground")
        << true << false << "caller" << false;
    QTest::newRow("deactivation after another window took the foreground from it")
        << true << true << "caller" << true;
    QTest::newRow("deactivation told after the window took the foreground") << true << true << "own" << false;
    QTest::newRow("focus lost before the window has had the foreground") << false << false << "caller" << false;
}

void BrowserWindowSystemTest::leftBeforeTheForeground()
{
    QFETCH(bool, deactivation);
    QFETCH(bool, hadForeground);
    QFETCH(QString, foreground);
    QFETCH(bool, closes);

    if (!useFakeLayer())
        QSKIP(fakeLayerOnly);
    fake->foreground = callerWindow;
    BrowserEngine engine;
    QWidget* window = engine.browser()->widget();
    QSignalSpy closed(&engine, &BrowserEngine::windowClosed);
    openModeless(engine, false);
    if (hadForeground)
        fake->moveForeground(window->winId());
    fake->foreground = windowNamed(foreground, window->winId());

    if (deactivation) {
        QVERIFY(QMetaObject::invokeMethod(window, "onWindowActivateStateChange", Q_ARG(bool, false)));
    } else {
        QFocusEvent focusOut(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
        QCoreApplication::sendEvent(window, &focusOut);
    }
    QCOMPARE(closed.count(), closes ? 1 : 0);
    QCOMPARE(window->isVisible(), !closes);
}

void BrowserWindowSystemTest::activationAskedBeforeTheWindowIsMapped_data()
{
    QTest::addColumn<int>("rootChanges");

    QTest::newRow("quiet desktop") << 0;
    // The layer's connection has the map behind these when Qt's connection reports it.
    QTest::newRow("many events waiting") << 50000;
}

void BrowserWindowSystemTest::activationAskedBeforeTheWindowIsMapped()
{
    QFETCH(int, rootChanges);

    if (!x11->windowManagerRunning())
        QSKIP("without a window manager the focus is the application's own to give");

    // A window that the manager would not activate by itself when it maps it.
    QWidget window;
    window.setAttribute(Qt::WA_ShowWithoutActivating);
    window.setGeometry(600, 100, 200, 100);
    const WId own = window.winId();
    x11->setForeground(own);
    desktop.changeRootProperty(rootChanges);
    window.show();

    QTRY_COMPARE_WITH_TIMEOUT(desktop.activeWindow(), quint32(own), 5000);
}

// The calling application: shows one window, prints its process id and window id, and on each
// line "front" on its input brings that window to the front with the input focus, answering
// "done" once it has been there.
static int runCaller(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("caller"));
    window.setGeometry(100, 100, 400, 300);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 2;
    std::unique_ptr<X11WindowSystem> x11(X11WindowSystem::open());
    if (!x11)
        return 3;
    std::printf("%lld %llu\n", qint64(QCoreApplication::applicationPid()), quint64(window.winId()));
    std::fflush(stdout);

    QFile input;
    input.open(stdin, QIODevice::ReadOnly | QIODevice::Unbuffered);
    QSocketNotifier notifier(0, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        const QByteArray line = input.readLine();
        if (line.isEmpty()) {
            notifier.setEnabled(false);
            app.quit();
            return;
        }
        if (line.trimmed() == "front") {
            const WId own = window.winId();
            x11->noteForeground(own);
            x11->setForeground(own);
            const bool done = QTest::qWaitFor([&] { return x11->hasBeenForeground(own); }, 10000);
            std::printf(done ? "done\n" : "not in front\n");
            std::fflush(stdout);
        }
    });
    return app.exec();
}

int main(int argc, char** argv)
{
    BrowserTestEnvironment environment;
    if (argc == 2 && qstrcmp(argv[1], "--caller") == 0)
        return runCaller(1, argv);

    TestWindowManager windowManager;
    if (!windowManager.start())
        return 1;
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    QLoggingCategory::setFilterRules(QStringLiteral("agent.browser.debug=false"));
    BrowserWindowSystemTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_browserwindowsystem.moc"
