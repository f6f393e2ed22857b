/*
 * Loads the utils plug-in through QPluginLoader, sends it serialized requests and checks the call
 * id and status of each answer, along with what was opened. URLs with the test's own scheme end in
 * a recorder object that can hold the worker thread inside the call; other URLs take the desktop
 * route to a fake xdg-open script placed first in PATH. The plug-in instance is shared between
 * cases: it is initialized before and uninitialized after each one, and the recorder is emptied in
 * between. Answers arrive through the event loop, so the tests wait for them with a signal spy.
 */
#include "PluginInterface.h"
#include "utils.pb.h"

#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QPluginLoader>
#include <QSaveFile>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QtTest>

namespace {

// The signal is named by string because the tests reach the plug-in only as a QObject through
// object(), without its class declaration.
const char* const PushDataSignal = SIGNAL(pushData(int, int, QByteArray));

enum Status { StatusOk = 0, StatusInvalidRequest = 1, StatusCommandExecutionError = 2 };

// A handler scheme of our own, so that no desktop is involved.
const QString HandlerScheme = QStringLiteral("krvatest");

// The conversion to std::string keeps the full length, so a URL with a NUL byte inside reaches the
// plug-in whole.
QByteArray exploreRequest(const QByteArray& url)
{
    agent::UtilsRequest request;
    request.mutable_explore()->set_url(url.toStdString());
    return QByteArray::fromStdString(request.SerializeAsString());
}

} // namespace

// Stands in for the desktop: a URL handler that notes what it was given and on which thread,
// and that can be held inside the call until the test lets it go.
class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    // Gains one permit per open() call, after the URL has been noted. Acquiring it tells a test
    // that the worker is inside the call.
    QSemaphore entered;
    QSemaphore release;

    // To be set before the request is sent, since open() reads the flag outside the mutex.
    void setBlocking(bool on) { blocking = on; }

    QList<QUrl> urls() const
    {
        // The copy is made under the lock because open() appends from the worker thread.
        QMutexLocker locker(&mutex);
        return seenUrls;
    }

    QList<QThread*> threads() const
    {
        QMutexLocker locker(&mutex);
        return seenThreads;
    }

    void reset()
    {
        QMutexLocker locker(&mutex);
        seenUrls.clear();
        seenThreads.clear();
        blocking = false;
        // Cases that don't wait on the semaphore leave a permit behind. Without draining, a later
        // tryAcquire would succeed before the worker had entered the call.
        entered.tryAcquire(entered.available());
        release.tryAcquire(release.available());
    }

public slots:
    void open(const QUrl& url)
    {
        {
            // The lock ends before the call can block. If it were held during the wait, a test
            // calling urls() or threads() meanwhile would hang with the worker.
            QMutexLocker locker(&mutex);
            seenUrls << url;
            seenThreads << QThread::currentThread();
        }
        entered.release();
        if (blocking)
            release.acquire();
    }

private:
    mutable QMutex mutex;
    QList<QUrl> seenUrls;
    QList<QThread*> seenThreads;
    bool blocking = false;
};

// Notes the thread on which each answer is emitted.
class AnswerThreads : public QObject
{
    Q_OBJECT

public:
    QList<QThread*> threads;

public slots:
    void onAnswer() { threads << QThread::currentThread(); }
};

class tst_UtilsPlugin : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void loadsAsAgentPlugin();
    void answersInvalidRequests_data();
    void answersInvalidRequests();
    void opensUrlOnWorkerThread_data();
    void opensUrlOnWorkerThread();
    void opensUrlThroughDesktop_data();
    void opensUrlThroughDesktop();
    void answersInOrderBehindSlowRequest();
    void uninitializeDropsQueuedRequest();
    void destroyedWithoutUninitialize();

private:
    void writeLauncher(const QByteArray& script);
    static void verifyAnswer(const QList<QVariant>& answer, int callId, int status);

    QTemporaryDir dir;
    QString launcherPath;
    QString recordPath;
    UrlRecorder recorder;
    // The plug-in library's instance, not owned by this class. It is null after a failed load or
    // once a case has deleted the object, and cleanup() relies on that.
    PluginInterface* plugin = nullptr;
};

void tst_UtilsPlugin::initTestCase()
{
    QVERIFY(dir.isValid());
    // This replaces the whole list, so a plug-in of the same name in another library path is not
    // picked up.
    QCoreApplication::setLibraryPaths({QStringLiteral(KRVA_PLUGIN_DIR)});

    // The desktop route starts xdg-open from PATH (looked up on first use and kept for the
    // process); ours comes first, and each case rewrites it in place.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("bin")));
    launcherPath = dir.filePath(QStringLiteral("bin/xdg-open"));
    recordPath = dir.filePath(QStringLiteral("opened-url"));
    // A launcher must exist before the first lookup, which would otherwise pass over this
    // directory and settle on another xdg-open.
    writeLauncher("#!/bin/sh\nexit 0\n");
    qputenv("PATH", QFile::encodeName(dir.filePath(QStringLiteral("bin"))) + ':' + qgetenv("PATH"));
}

void tst_UtilsPlugin::init()
{
    // As the agent's host does it: by base name through the library paths, the loader dropped.
    QPluginLoader loader(QStringLiteral("utils"));
    // The library stays loaded when the loader goes out of scope, and a later loader gets the same
    // instance as long as that object lives.
    plugin = qobject_cast<PluginInterface*>(loader.instance());
    QVERIFY2(plugin, qPrintable(loader.errorString()));
    plugin->initialize(nullptr);

    recorder.reset();
    // Qt finds the slot by name at run time and calls it directly on the thread that opens the
    // URL, which is how the recorder sees the worker thread.
    QDesktopServices::setUrlHandler(HandlerScheme, &recorder, "open");
}

void tst_UtilsPlugin::cleanup()
{
    QDesktopServices::unsetUrlHandler(HandlerScheme);
    if (plugin)
        plugin->uninitialize();
    plugin = nullptr;
}

void tst_UtilsPlugin::writeLauncher(const QByteArray& script)
{
    // QSaveFile puts the new script in place by renaming, so a launcher still running from the
    // case before keeps its own file. A newly created file is not executable, hence the
    // permissions after the commit.
    QSaveFile file(launcherPath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(script);
    QVERIFY(file.commit());
    QVERIFY(QFile::setPermissions(launcherPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

void tst_UtilsPlugin::verifyAnswer(const QList<QVariant>& answer, int callId, int status)
{
    // The size is checked first because the lines below index into the list. A failed comparison
    // leaves only this helper; the calling test runs on, though it is marked as failed.
    QCOMPARE(answer.size(), 3);
    QCOMPARE(answer.at(0).toInt(), callId);
    QCOMPARE(answer.at(1).toInt(), status);
    // The plug-in never builds a response body.
    QCOMPARE(answer.at(2).toByteArray(), QByteArray());
}

void tst_UtilsPlugin::loadsAsAgentPlugin()
{
    QPluginLoader loader(QStringLiteral("utils"));
    QVERIFY(loader.fileName().startsWith(QStringLiteral(KRVA_PLUGIN_DIR "/")));

    const QJsonObject meta = loader.metaData();
    QCOMPARE(meta.value(QStringLiteral("IID")).toString(), QStringLiteral(PluginInterface_iid));
    QCOMPARE(meta.value(QStringLiteral("className")).toString(), QStringLiteral("UtilsPlugin"));
    QCOMPARE(meta.value(QStringLiteral("MetaData")).toObject(), QJsonObject());

    QCOMPARE(loader.instance(), plugin->object());
    QCOMPARE(plugin->name(), QStringLiteral("UTILS"));
    // indexOfSignal takes the bare normalized signature, without the prefix that the SIGNAL macro
    // adds.
    QVERIFY(plugin->object()->metaObject()->indexOfSignal("pushData(int,int,QByteArray)") >= 0);
}

void tst_UtilsPlugin::answersInvalidRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("warning");

    QTest::newRow("empty bytes: no command")
        << QByteArray() << QStringLiteral("^Unsupported request \"\"$");
    // The four backslashes in the source become two in the pattern, which match the single
    // backslash that QDebug prints for an escaped byte.
    QTest::newRow("only a field of unknown number: no command")
        << QByteArray("\x10\x01", 2) << QStringLiteral("^Unsupported request \"\\\\x10\\\\x01\"$");
    // The length is given explicitly because the data contains a NUL byte, where a plain C string
    // would end.
    QTest::newRow("explore with an empty url")
        << QByteArray("\x0A\x00", 2) << QStringLiteral("^URL is not found in request with ID 7$");
    QTest::newRow("explore cut short")
        << QByteArray("\x0A\x05\x0A\x03htt", 6) << QStringLiteral("^Unable to parse utils request: ");
    QTest::newRow("url not valid UTF-8")
        << QByteArray("\x0A\x04\x0A\x02\xC3\x28", 6) << QStringLiteral("^Unable to parse utils request: ");
}

void tst_UtilsPlugin::answersInvalidRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, warning);

    QSignalSpy answers(plugin->object(), PushDataSignal);
    // Expected messages are registered before the request is sent. Each one that fails to appear
    // makes the test fail, so these lines check the log as well as quieten it.
    QTest::ignoreMessage(QtDebugMsg, "Processing utils request with callId( 7 )");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    QTest::ignoreMessage(QtDebugMsg, "The utils request is not valid, callId( 7 )");

    plugin->processRequest(request, 7);

    // wait() counts only emissions made after it is called, so it would time out if the answer
    // were emitted inside processRequest.
    QVERIFY(answers.wait(5000));
    QCOMPARE(answers.size(), 1);
    verifyAnswer(answers.at(0), 7, StatusInvalidRequest);
    QVERIFY(recorder.urls().isEmpty());
}

void tst_UtilsPlugin::opensUrlOnWorkerThread_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("opened");

    QTest::newRow("plain url")
        << QByteArray("krvatest://shop.example.com/buy?item=42&lang=de")
        << QByteArray("krvatest://shop.example.com/buy?item=42&lang=de");
    // 31 bytes of URL, one NUL and 20 bytes of further text make 52; only the first 31 may be
    // opened.
    QTest::newRow("text after a NUL byte is cut off")
        << QByteArray("krvatest://shop.example.com/buy\0krvatest://elsewhere", 52)
        << QByteArray("krvatest://shop.example.com/buy");
    QTest::newRow("UTF-8 text")
        << QByteArray("krvatest://shop.example.com/caf\xC3\xA9")
        << QByteArray("krvatest://shop.example.com/caf%C3%A9");
    QTest::newRow("tolerant reading mends a blank")
        << QByteArray("krvatest://shop.example.com/a b")
        << QByteArray("krvatest://shop.example.com/a%20b");
}

void tst_UtilsPlugin::opensUrlOnWorkerThread()
{
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, opened);

    QSignalSpy answers(plugin->object(), PushDataSignal);
    AnswerThreads answerThreads;
    // A direct connection runs the slot on the emitting thread. An automatic one would run it on
    // the receiver's thread and so hide an answer emitted from the worker.
    connect(plugin->object(), PushDataSignal, &answerThreads, SLOT(onAnswer()), Qt::DirectConnection);
    QTest::ignoreMessage(QtDebugMsg, "RequestProcessed with callId( 8 ) is complete with status 0");

    plugin->processRequest(exploreRequest(url), 8);

    QVERIFY(answers.wait(5000));
    verifyAnswer(answers.at(0), 8, StatusOk);

    QCOMPARE(recorder.urls().size(), 1);
    QCOMPARE(recorder.urls().at(0).toEncoded(), opened);
    QVERIFY(recorder.threads().at(0) != nullptr);
    // The URL is opened away from the test's thread, while the answer must come back on it.
    QVERIFY(recorder.threads().at(0) != QThread::currentThread());
    QCOMPARE(answerThreads.threads, QList<QThread*>{QThread::currentThread()});
}

void tst_UtilsPlugin::opensUrlThroughDesktop_data()
{
    QTest::addColumn<QByteArray>("launcher");
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("launched");

    // The script writes its first argument to the record file, unchanged and without a newline, so
    // the content can be compared exactly.
    const QByteArray recording = "#!/bin/sh\nprintf '%s' \"$1\" > '" + QFile::encodeName(recordPath) + "'\n";

    QTest::newRow("launcher takes the url")
        << recording + "exit 0\n" << QByteArray("https://shop.example.com/buy?item=42&lang=de")
        << int(StatusOk) << QStringLiteral("https://shop.example.com/buy?item=42&lang=de");
    // Qt hands the URL over and does not wait for the launcher, so its exit status is never seen.
    QTest::newRow("launcher runs but fails")
        << recording + "exit 3\n" << QByteArray("https://shop.example.com/buy")
        << int(StatusOk) << QStringLiteral("https://shop.example.com/buy");
    QTest::newRow("launcher cannot be started")
        << QByteArray("#!/nonexistent/interpreter\n") << QByteArray("https://shop.example.com/buy")
        << int(StatusCommandExecutionError) << QString();
    // This row and the next keep the recording launcher, so a launch that should not happen would
    // leave a record file.
    QTest::newRow("url that does not parse")
        << recording << QByteArray("http://[::1")
        << int(StatusCommandExecutionError) << QString();
    QTest::newRow("NUL first leaves nothing to open")
        << recording << QByteArray("\0https://shop.example.com/", 26)
        << int(StatusCommandExecutionError) << QString();
}

void tst_UtilsPlugin::opensUrlThroughDesktop()
{
    QFETCH(QByteArray, launcher);
    QFETCH(QByteArray, url);
    QFETCH(int, status);
    QFETCH(QString, launched);

    writeLauncher(launcher);
    // A record left by the row before could pass for this row's result.
    QFile::remove(recordPath);
    if (status != StatusOk)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Unable to open URL: ")));

    QSignalSpy answers(plugin->object(), PushDataSignal);
    plugin->processRequest(exploreRequest(url), 9);

    QVERIFY(answers.wait(5000));
    verifyAnswer(answers.at(0), 9, status);
    if (launched.isEmpty()) {
        // No waiting is needed here: an error status means that no launcher was started that could
        // still write the file.
        QVERIFY(!QFile::exists(recordPath));
    } else {
        const auto recorded = [this] {
            QFile file(recordPath);
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        };
        // The launcher runs on its own and may write after the answer has arrived. A missing or
        // half-written file only leads to another try.
        QTRY_COMPARE_WITH_TIMEOUT(recorded(), launched, 5000);
    }
}

void tst_UtilsPlugin::answersInOrderBehindSlowRequest()
{
    QSignalSpy answers(plugin->object(), PushDataSignal);
    recorder.setBlocking(true);

    plugin->processRequest(exploreRequest("krvatest://slow"), 21);
    // processRequest returned while the worker is held inside the desktop call.
    QVERIFY(recorder.entered.tryAcquire(1, 5000));
    plugin->processRequest(QByteArray(), 22);
    plugin->processRequest(exploreRequest("http://[::1"), 23);
    plugin->processRequest(QByteArray("\x0A\x00", 2), 24);

    QCoreApplication::processEvents();
    // Request 22 is invalid and needs no desktop call, yet it must not be answered ahead of 21.
    QCOMPARE(answers.size(), 0);

    // One permit is enough although blocking stays on, because none of the three queued requests
    // reaches the recorder.
    recorder.release.release();
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 4, 5000);
    verifyAnswer(answers.at(0), 21, StatusOk);
    verifyAnswer(answers.at(1), 22, StatusInvalidRequest);
    verifyAnswer(answers.at(2), 23, StatusCommandExecutionError);
    verifyAnswer(answers.at(3), 24, StatusInvalidRequest);
}

void tst_UtilsPlugin::uninitializeDropsQueuedRequest()
{
    QSignalSpy answers(plugin->object(), PushDataSignal);
    recorder.setBlocking(true);

    plugin->processRequest(exploreRequest("krvatest://slow"), 31);
    QVERIFY(recorder.entered.tryAcquire(1, 5000));
    plugin->processRequest(exploreRequest("krvatest://queued"), 32);

    // uninitialize first asks the worker's loop to quit and then waits for it. Asking here, before
    // the held request is let go, keeps the handler from finishing ahead of that request.
    recorder.threads().at(0)->quit();
    recorder.release.release();
    // cleanup() calls this once more after the test, so a second call in a row has to be harmless.
    plugin->uninitialize();

    // The held request was under way and is answered; the queued one never reaches the worker.
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 5000);
    // Delivers whatever is still posted, so that a late answer to request 32 would be counted by
    // the next check.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(answers.size(), 1);
    verifyAnswer(answers.at(0), 31, StatusOk);
    QCOMPARE(recorder.urls(), QList<QUrl>{QUrl(QStringLiteral("krvatest://slow"))});
}

void tst_UtilsPlugin::destroyedWithoutUninitialize()
{
    QSignalSpy answers(plugin->object(), PushDataSignal);
    // Waiting for this answer makes sure that the worker has really run before the object is
    // deleted.
    plugin->processRequest(exploreRequest("krvatest://before"), 41);
    QVERIFY(answers.wait(5000));

    // As when the library is released at exit without uninitialize: the running worker must be
    // stopped, not torn down under the engine.
    QPointer<QObject> object = plugin->object();
    delete object.data();
    // Cleared at once, so that cleanup() does not call uninitialize on the deleted object even if
    // a later check fails.
    plugin = nullptr;
    QVERIFY(object.isNull());

    // The library hands out a fresh instance afterwards.
    QPluginLoader loader(QStringLiteral("utils"));
    QVERIFY(loader.instance() != nullptr);
}

// The desktop route of QDesktopServices goes through the platform plug-in, so this test needs a
// GUI application object, not just a core one.
QTEST_MAIN(tst_UtilsPlugin)
#include "tst_utilsplugin.moc"
