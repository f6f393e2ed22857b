/*
 * Tests how PluginsManager loads plug-ins, hands them requests, passes their answers on and shuts
 * them down, using two plug-in doubles copied into a temporary directory. A test points the
 * library paths there, calls getPlugin with a Receiver and then processRequest; the text inside a
 * request tells the double how to behave, and its pushData signal ends in the Receiver's slot. A
 * message handler copies the log into a list shared by the tests, which init empties before each
 * of them. Endings that kill the process are observed from outside: watchdog starts this same
 * binary again, and main sends that child into runHostChild.
 */
#include "FileLocations.h"
#include "PluginsManager.h"

#include "io.pb.h"
#include "vamo.pb.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLibraryInfo>
#include <QMutex>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QtTest>

#include <functional>
#include <stdexcept>

namespace {

// Runs the test binary as a small agent that loads a plug-in and shuts down (see runHostChild).
const char ChildSwitch[] = "--host-child";

// The settings are public fields so that a test can change them before the first getPlugin. The
// manager is given the object's address, so the tests declare it ahead of the manager and it is
// destroyed later.
class FakeGlobalInfo : public GlobalInfo
{
public:
    bool gui = true;
    // In seconds. Far longer than any test that calls quit() in this process takes, because a
    // watchdog that ran out here would end the test run itself.
    int timeout = 30;

    QString clientId() const override { return QStringLiteral("0"); }
    int sdkPid() const override { return 0; }
    bool isGuiMode() const override { return gui; }
    int exitTimeout() const override { return timeout; }
    QDir logDir() const override { return QDir(); }
    bool isThinClient() const override { return false; }
};

struct LogLine
{
    QtMsgType type;
    QString category;
    QString message;
};

// The handler can be called from the watchdog's or a plug-in's worker thread while the test reads
// the list, so logLines is touched only with this mutex held.
QMutex logMutex;
QList<LogLine> logLines;
QtMessageHandler previousHandler = nullptr;

// The lock ends with the inner block, before the message is passed on. The earlier handler thus
// runs without the mutex, and a message logged from within it would not deadlock.
void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker lock(&logMutex);
        logLines.append({type, QString::fromLatin1(context.category), message});
    }
    if (previousHandler)
        previousHandler(type, context, message);
}

// Returns a copy, so callers can go through it without holding the lock while other threads go on
// logging.
QList<LogLine> capturedLines()
{
    QMutexLocker lock(&logMutex);
    return logLines;
}

// Messages of the agent's and the doubles' categories, in the order they were logged.
QStringList loggedMessages()
{
    QStringList messages;
    for (const LogLine& line : capturedLines()) {
        // Leaves out what Qt and QtTest log themselves, so that tests can compare the complete
        // sequence.
        if (line.category == QLatin1String("agent.app") || line.category == QLatin1String("krva.double"))
            messages.append(line.message);
    }
    return messages;
}

// Counts attempts and not successes: the line is logged for loads that fail and for types that are
// refused too, which lets tests tell a retry from a remembered result.
int loadingLines(const QString& typeName)
{
    const QString expected = QStringLiteral("Loading plugin \"%1\"").arg(typeName);
    int count = 0;
    for (const LogLine& line : capturedLines()) {
        if (line.type == QtInfoMsg && line.category == QLatin1String("agent.app") && line.message == expected)
            ++count;
    }
    return count;
}

// Gives the exception's text, or an empty string when nothing was thrown. Only std::runtime_error
// is turned into text; an exception of another type passes through and fails the test.
QString errorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::runtime_error& error) {
        return QString::fromStdString(error.what());
    }
    return QString();
}

QByteArray pack(const google::protobuf::Message& message)
{
    const std::string bytes = message.SerializeAsString();
    return QByteArray(bytes.data(), static_cast<int>(bytes.size()));
}

// The id doubles as the channel for directives: a text such as "double:status=2" placed here
// changes how the double answers.
QByteArray signIn(const QString& sdkId)
{
    agent::VamoRequest request;
    request.mutable_sign_in()->set_sdk_id(sdkId.toStdString());
    return pack(request);
}

// The same channel for the other double, with the URL as the carrier.
QByteArray httpGet(const QString& url)
{
    agent::IoRequest request;
    request.mutable_http_request()->set_url(url.toStdString());
    return pack(request);
}

// A request for the plug-in of the type carrying the directive text where its double reads it.
QByteArray requestWith(PluginType type, const QString& directives)
{
    // An empty directive text makes an ordinary request, which is answered once with status 0.
    return type == PluginVamo ? signIn(directives) : httpGet(directives);
}

// Has to agree with the user that the VAMO double puts in its answers, as the expected bytes are
// built from it.
void fillDoubleUser(agent::VamoUser* user)
{
    user->set_user_id("double-user");
    user->set_access_token("double-token");
    user->set_user_name("Double User");
}

// Empty data parses as a message with no fields set, so a caller that wants to prove data unusable
// must also check that there is some.
bool parsesAsResponse(PluginType type, const QByteArray& data)
{
    if (type == PluginVamo)
        return agent::VamoResponse().ParseFromArray(data.constData(), data.size());
    return agent::IoResponse().ParseFromArray(data.constData(), data.size());
}

// One answer as a test expects it; the order in a list is the order of arrival. With unparseable
// set, data is not compared.
struct Expected
{
    int callId;
    int status;
    QByteArray data;
    bool unparseable = false; // data must not parse as the family's response
};

// Stands in for the command processor: the host connects pushData to this slot by its name.
class Receiver : public QObject
{
    Q_OBJECT
public:
    struct Answer
    {
        int callId;
        int status;
        QByteArray data;
        // The thread on which the slot ran, which is not necessarily the one that emitted the
        // signal.
        Qt::HANDLE thread;
    };
    QList<Answer> answers;

public slots:
    // Connected by name, so the name and the parameter types int, int, QByteArray must stay as
    // they are: a mismatch would not fail to compile but leave the slot unconnected at run time.
    void onPluginNotify(int callId, int status, QByteArray data)
    {
        answers.append({callId, status, data, QThread::currentThreadId()});
    }
};

// Notes the thread on which each pushData is emitted.
class EmissionProbe : public QObject
{
    Q_OBJECT
public:
    // Read by the test's thread while a worker may be appending, so it returns a copy made under
    // the mutex.
    QList<Qt::HANDLE> threads() const
    {
        QMutexLocker lock(&m_mutex);
        return m_threads;
    }

public slots:
    // Takes no parameters, which Qt allows for a slot behind a signal that has some. It runs on
    // the emitting thread only because answerThreads connects it directly; a default connection
    // would bring it to the probe's own thread.
    void onPushData()
    {
        QMutexLocker lock(&m_mutex);
        m_threads.append(QThread::currentThreadId());
    }

private:
    mutable QMutex m_mutex;
    QList<Qt::HANDLE> m_threads;
};

void usePluginDir(const QString& dir)
{
    // Replaces the whole list, so nothing is found elsewhere by accident. It has to come after the
    // construction of a PluginsManager, whose constructor sets the library paths itself and would
    // overwrite this.
    QCoreApplication::setLibraryPaths({dir});
}

// The child's arguments: <switch> <plug-in dir> <exit timeout> [<vamo|wirra> [<directives>]].
// It loads the plug-in, hands it the request, then runs quit() and prints "closed" on closed().
int runHostChild(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // No capturing handler is installed in the child, so the agent's lines go to standard error,
    // where watchdog looks for them.
    QLoggingCategory::setFilterRules(QStringLiteral("agent.app=true"));
    const QStringList args = QCoreApplication::arguments();

    FakeGlobalInfo info;
    // Position 0 is the program and 1 the switch, which puts the directory at 2 and the timeout at
    // 3. main has made sure that these exist; the two behind them are optional.
    info.timeout = args.at(3).toInt();
    PluginsManager manager;
    manager.globalInfo = &info;
    usePluginDir(args.at(2));

    if (args.size() > 4) {
        const PluginType type = args.at(4) == QLatin1String("vamo") ? PluginVamo : PluginWirra;
        // No receiver is needed, as the child is judged by its output and by how it ends, not by
        // the answers.
        PluginInterface* plugin = manager.getPlugin(type, nullptr);
        if (args.size() > 5)
            plugin->processRequest(requestWith(type, args.at(5)), 1);
    }

    // Qt::endl flushes, so the word reaches the parent's pipe. Its absence is how the parent
    // recognises that the shutdown was not completed.
    QObject::connect(&manager, &PluginsManager::closed, &app, [&app] {
        QTextStream(stdout) << "closed" << Qt::endl;
        app.quit();
    });
    // Queued, so that quit() runs once the event loop below has started. Called directly, it could
    // emit closed() before exec(), where app.quit() has no effect, and the child would then wait
    // for ever.
    QMetaObject::invokeMethod(&manager, "quit", Qt::QueuedConnection);
    return app.exec();
}

} // namespace

// Lets QtTest store these types in data columns. The macro must stand outside any namespace and
// before the first use; QList<Expected> is covered by it, as Qt derives the list's type from the
// element's.
Q_DECLARE_METATYPE(PluginType)
Q_DECLARE_METATYPE(Expected)

class TestPluginsManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void constructorSetsLibraryPaths();
    void firstUseLoadsOnce_data();
    void firstUseLoadsOnce();
    void consoleMode_data();
    void consoleMode();
    void loadingErrors_data();
    void loadingErrors();
    void initializeThrows_data();
    void initializeThrows();
    void answers_data();
    void answers();
    void answerThreads_data();
    void answerThreads();
    void quitUninitialisesEveryPlugin();
    void quitWithoutPlugins();
    void watchdog_data();
    void watchdog();

private:
    // Stands for the program's directory: holds the two doubles.
    QTemporaryDir m_programDir;
    // Compared with the thread ids that Receiver and EmissionProbe note.
    Qt::HANDLE m_mainThread = nullptr;
};

void TestPluginsManager::initTestCase()
{
    QVERIFY(m_programDir.isValid());
    // The build passes the paths in as macros. The files keep their names, since the manager looks
    // the libraries up by name in the directory.
    for (const QString& file : {QStringLiteral(VAMO_DOUBLE_FILE), QStringLiteral(WIRRA_DOUBLE_FILE)})
        QVERIFY(QFile::copy(file, m_programDir.filePath(QFileInfo(file).fileName())));
    m_mainThread = QThread::currentThreadId();
    QLoggingCategory::setFilterRules(QStringLiteral("agent.app=true\nkrva.double=true"));
    // The handler replaced here still gets each message from captureMessage, so the output of the
    // test run stays complete.
    previousHandler = qInstallMessageHandler(captureMessage);
}

// QtTest calls this before each data row as well as each test. quitUninitialisesEveryPlugin also
// calls it halfway, to drop the lines logged while loading.
void TestPluginsManager::init()
{
    QMutexLocker lock(&logMutex);
    logLines.clear();
}

void TestPluginsManager::constructorSetsLibraryPaths()
{
    // Emptied first, so that the paths found afterwards can only come from the constructor.
    QCoreApplication::setLibraryPaths({});
    PluginsManager manager;
    QCOMPARE(appDir(), QCoreApplication::applicationDirPath());
    // The order matters as well as the content, because Qt searches the paths from first to last.
    QCOMPARE(QCoreApplication::libraryPaths(), QStringList({appDir(), appDir() + QStringLiteral("/plugins"),
                                                           QLibraryInfo::location(QLibraryInfo::PluginsPath)}));
}

void TestPluginsManager::firstUseLoadsOnce_data()
{
    QTest::addColumn<PluginType>("type");
    // The name under which the plug-in reports itself and appears in the log, unlike the type name
    // used for loading.
    QTest::addColumn<QString>("tag");
    QTest::newRow("vamo") << PluginVamo << "VAMO";
    QTest::newRow("wirra") << PluginWirra << "WIRRA";
}

void TestPluginsManager::firstUseLoadsOnce()
{
    QFETCH(PluginType, type);
    QFETCH(QString, tag);

    FakeGlobalInfo info;
    PluginsManager manager;
    manager.globalInfo = &info;
    usePluginDir(m_programDir.path());
    Receiver receiver;

    PluginInterface* first = manager.getPlugin(type, &receiver);
    // The same pointer with one loading line and one initialisation means that the second call was
    // served from what the first had stored.
    PluginInterface* second = manager.getPlugin(type, &receiver);
    QVERIFY(first);
    QCOMPARE(second, first);
    QCOMPARE(first->name(), tag);
    QCOMPARE(loadingLines(pluginTypeName(type)), 1);
    QCOMPARE(loggedMessages().count(QStringLiteral("\"%1\" initialized").arg(tag)), 1);

    // Connected once: one answer arrives once.
    first->processRequest(requestWith(type, QString()), 3);
    // The receiver was passed in twice; a second connection to it would deliver this answer twice.
    QCOMPARE(receiver.answers.size(), 1);
}

void TestPluginsManager::consoleMode_data()
{
    QTest::addColumn<PluginType>("type");
    QTest::addColumn<bool>("refused");
    QTest::newRow("vamo refused") << PluginVamo << true;
    // The program directory holds no library for this type or the next. That they are still
    // refused for the missing GUI, and not with a loading error, shows that the mode is checked
    // before the library is looked for.
    QTest::newRow("browser refused") << PluginBrowser << true;
    QTest::newRow("utils refused") << PluginUtils << true;
    QTest::newRow("wirra loaded") << PluginWirra << false;
}

void TestPluginsManager::consoleMode()
{
    QFETCH(PluginType, type);
    QFETCH(bool, refused);

    FakeGlobalInfo info;
    info.gui = false;
    PluginsManager manager;
    manager.globalInfo = &info;
    usePluginDir(m_programDir.path());

    PluginInterface* plugin = nullptr;
    // The pointer is set inside the action, so it stays null if getPlugin throws.
    const QString error = errorOf([&] { plugin = manager.getPlugin(type, nullptr); });
    if (!refused) {
        QCOMPARE(error, QString());
        QVERIFY(plugin);
        return;
    }
    const QString expected =
        QStringLiteral("plugin %1 initialization error: NoGUI mode is not supported").arg(pluginTypeName(type));
    QCOMPARE(error, expected);
    // A refused type is not remembered: the next request is refused after another attempt.
    QCOMPARE(errorOf([&] { manager.getPlugin(type, nullptr); }), expected);
    // Two calls and two lines: the attempt is logged before the refusal.
    QCOMPARE(loadingLines(pluginTypeName(type)), 2);
}

void TestPluginsManager::loadingErrors_data()
{
    QTest::addColumn<QByteArray>("library"); // written as the plug-in's library; none when empty

    // A real plug-in built for this test. It is read here and written out under another name
    // later, so that it gets as far as being loaded and is turned down for its interface alone.
    QFile foreign(QStringLiteral(FOREIGN_PLUGIN_FILE));
    QVERIFY(foreign.open(QIODevice::ReadOnly));

    QTest::newRow("missing library") << QByteArray();
    QTest::newRow("not a library") << QByteArray("just some text\n");
    QTest::newRow("plug-in of another interface") << foreign.readAll();
}

void TestPluginsManager::loadingErrors()
{
    QFETCH(QByteArray, library);

    QTemporaryDir brokenDir;
    QVERIFY(brokenDir.isValid());
    // For the first row nothing is written, and the directory stays empty.
    if (!library.isEmpty()) {
        // The file object lives just as long as this block, so its content is flushed and closed
        // before the manager tries to load it.
        QFile file(brokenDir.filePath(QStringLiteral("vamo.so")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(library);
    }

    FakeGlobalInfo info;
    PluginsManager manager;
    manager.globalInfo = &info;
    usePluginDir(brokenDir.path());
    Receiver receiver;

    const QString error = errorOf([&] { manager.getPlugin(PluginVamo, &receiver); });

    // A second loader is sent at the same library to obtain Qt's own explanation. The text depends
    // on the Qt version and the temporary path, so it cannot be written down here.
    QPluginLoader probe(QStringLiteral("vamo"));
    probe.instance();
    QVERIFY(!probe.errorString().isEmpty());
    QCOMPARE(error, QStringLiteral("plugin \"vamo\" loading error: ") + probe.errorString());

    // The next request tries again and finds the library now.
    usePluginDir(m_programDir.path());
    // The same manager is asked again, so a failure that had been remembered would show.
    PluginInterface* plugin = nullptr;
    QCOMPARE(errorOf([&] { plugin = manager.getPlugin(PluginVamo, &receiver); }), QString());
    QVERIFY(plugin);
    QCOMPARE(loadingLines(QStringLiteral("vamo")), 2);
}

void TestPluginsManager::initializeThrows_data()
{
    QTest::addColumn<PluginType>("type");
    QTest::addColumn<QByteArray>("variable");
    QTest::newRow("vamo") << PluginVamo << QByteArray("KRVA_DOUBLE_VAMO_INIT_THROW");
    QTest::newRow("wirra") << PluginWirra << QByteArray("KRVA_DOUBLE_WIRRA_INIT_THROW");
}

void TestPluginsManager::initializeThrows()
{
    QFETCH(PluginType, type);
    QFETCH(QByteArray, variable);

    FakeGlobalInfo info;
    PluginsManager manager;
    manager.globalInfo = &info;
    usePluginDir(m_programDir.path());
    Receiver receiver;

    // The double throws the value of this variable from its initialisation, so the same words must
    // come back in the error.
    qputenv(variable, "licence server unreachable");
    // A failed check leaves the function at once. The guard then still removes the variable, which
    // would otherwise make later tests fail too.
    auto unset = qScopeGuard([&] { qunsetenv(variable); });

    QCOMPARE(errorOf([&] { manager.getPlugin(type, &receiver); }),
             QStringLiteral("plugin %1 initialization error: licence server unreachable").arg(pluginTypeName(type)));

    // The failed plug-in was never initialised, so shutdown leaves it alone.
    QMetaObject::invokeMethod(&manager, "quit");
    // The quit above ran directly, as manager and caller share a thread, so its log lines are
    // complete by now.
    const QString tag = type == PluginVamo ? QStringLiteral("VAMO") : QStringLiteral("WIRRA");
    QCOMPARE(loggedMessages().count(QStringLiteral("\"%1\" uninitialized").arg(tag)), 0);

    // Once the cause is gone the next request loads, initialises and connects it.
    unset.dismiss();
    // Unset early and by hand, with the guard dismissed, because the rest of the test needs the
    // variable gone.
    qunsetenv(variable);
    PluginInterface* plugin = nullptr;
    QCOMPARE(errorOf([&] { plugin = manager.getPlugin(type, &receiver); }), QString());
    // One line for the failed attempt and one for this one: the library is gone through again from
    // the start, not merely initialised a second time.
    QCOMPARE(loadingLines(pluginTypeName(type)), 2);
    plugin->processRequest(requestWith(type, QString()), 5);
    QCOMPARE(receiver.answers.size(), 1);
    QCOMPARE(receiver.answers.at(0).callId, 5);
    QCOMPARE(receiver.answers.at(0).status, 0);
}

void TestPluginsManager::answers_data()
{
    QTest::addColumn<PluginType>("type");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QList<Expected>>("expected");

    agent::VamoResponse signedIn;
    fillDoubleUser(signedIn.mutable_signed_in()->mutable_user());
    const QByteArray signedInBytes = pack(signedIn);

    agent::VamoRequest request;
    request.mutable_sign_out()->set_environment(agent::Q9_STAGE);
    agent::VamoResponse response;
    response.mutable_signed_out();
    // 7 is the call id that answers() passes in; an answer has to carry it back. The 0 is the
    // status of a request that was carried out.
    QTest::newRow("vamo sign_out") << PluginVamo << pack(request) << QList<Expected>{{7, 0, pack(response)}};

    // The rows hold packed bytes and not the messages, so changing the same two objects further
    // does not affect the rows already added.
    request.mutable_is_login_valid();
    response.mutable_login_valid()->set_is_login_valid(true);
    QTest::newRow("vamo is_login_valid") << PluginVamo << pack(request) << QList<Expected>{{7, 0, pack(response)}};

    request.mutable_get_user_info();
    fillDoubleUser(response.mutable_user_info()->mutable_user_info());
    QTest::newRow("vamo get_user_info") << PluginVamo << pack(request) << QList<Expected>{{7, 0, pack(response)}};

    QTest::newRow("vamo sign_in") << PluginVamo << signIn(QStringLiteral("sdk-1"))
                                  << QList<Expected>{{7, 0, signedInBytes}};
    // No bytes at all are a valid message without a command. That and the bytes in the next row,
    // which do not parse, get the same answer: status 1 and no data.
    QTest::newRow("vamo no command") << PluginVamo << QByteArray() << QList<Expected>{{7, 1, QByteArray()}};
    QTest::newRow("vamo bytes no request") << PluginVamo << QByteArray::fromHex("0a05ff")
                                           << QList<Expected>{{7, 1, QByteArray()}};
    QTest::newRow("vamo status=2") << PluginVamo << signIn(QStringLiteral("double:status=2"))
                                   << QList<Expected>{{7, 2, QByteArray()}};
    // The trailing true marks the data as unparseable. The manager has to pass it on untouched
    // even so.
    QTest::newRow("vamo garbage") << PluginVamo << signIn(QStringLiteral("double:garbage"))
                                  << QList<Expected>{{7, 0, QByteArray(), true}};
    // Two answers to one call both arrive; the host does not drop the second.
    QTest::newRow("vamo twice") << PluginVamo << signIn(QStringLiteral("double:twice"))
                                << QList<Expected>{{7, 0, signedInBytes}, {7, 0, signedInBytes}};

    QList<Expected> pushes;
    for (int index = 1; index <= 3; ++index) {
        agent::VamoResponse update;
        update.mutable_enter_modal()->set_sdk_id(std::to_string(index));
        // Updates that answer no call carry -2 instead of a call id. All three come before the
        // answer proper, numbered 1 to 3 so that a swapped order is noticed.
        pushes.append({-2, 0, pack(update)});
    }
    pushes.append({7, 0, signedInBytes});
    QTest::newRow("vamo push=3") << PluginVamo << signIn(QStringLiteral("double:push=3")) << pushes;

    // The double returns the URL as the payload, which shows that the request reached it
    // unchanged.
    const auto httpOk = [](const QString& url) {
        agent::IoResponse io;
        io.mutable_http_response()->set_http_status(200);
        io.mutable_http_response()->set_payload(url.toStdString());
        return pack(io);
    };
    const QString url = QStringLiteral("https://example.test/licence?id=1");
    QTest::newRow("wirra http_request") << PluginWirra << httpGet(url) << QList<Expected>{{7, 0, httpOk(url)}};
    QTest::newRow("wirra no command") << PluginWirra << QByteArray() << QList<Expected>{{7, 1, QByteArray()}};
    QTest::newRow("wirra status=1") << PluginWirra << httpGet(QStringLiteral("double:status=1"))
                                    << QList<Expected>{{7, 1, QByteArray()}};
    QTest::newRow("wirra garbage") << PluginWirra << httpGet(QStringLiteral("double:garbage"))
                                   << QList<Expected>{{7, 0, QByteArray(), true}};
    // For this plug-in the push directive has no effect: the text is treated like any other URL
    // and comes back in the one answer.
    QTest::newRow("wirra push has no push id") << PluginWirra << httpGet(QStringLiteral("double:push=2"))
                                               << QList<Expected>{{7, 0, httpOk(QStringLiteral("double:push=2"))}};
}

void TestPluginsManager::answers()
{
    QFETCH(PluginType, type);
    QFETCH(QByteArray, request);
    QFETCH(QList<Expected>, expected);

    FakeGlobalInfo info;
    PluginsManager manager;
    manager.globalInfo = &info;
    usePluginDir(m_programDir.path());
    Receiver receiver;

    manager.getPlugin(type, &receiver)->processRequest(request, 7);

    // Answers given inside processRequest have reached the receiver when it returns.
    QCOMPARE(receiver.answers.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const Receiver::Answer& answer = receiver.answers.at(i);
        QCOMPARE(answer.callId, expected.at(i).callId);
        QCOMPARE(answer.status, expected.at(i).status);
        // The bytes themselves are unspecified here. They must be present, since empty data would
        // parse, and they must not form a response.
        if (expected.at(i).unparseable) {
            QVERIFY(!answer.data.isEmpty());
            QVERIFY(!parsesAsResponse(type, answer.data));
        } else {
            // Compared as hex so that a failure prints readable text.
            QCOMPARE(answer.data.toHex(), expected.at(i).data.toHex());
        }
    }
}

void TestPluginsManager::answerThreads_data()
{
    QTest::addColumn<PluginType>("type");
    QTest::addColumn<QString>("directives");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("emittedOnMainThread");
    QTest::addColumn<bool>("beforeReturn");

    QTest::newRow("vamo inside processRequest") << PluginVamo << "" << 0 << true << true;
    QTest::newRow("vamo from a worker thread") << PluginVamo << "double:worker" << 0 << false << false;
    // Emitted on the main thread like the first row, but after processRequest has returned. This
    // keeps the two columns apart: late does not have to mean from another thread.
    QTest::newRow("vamo from the event loop") << PluginVamo << "double:later" << 0 << true << false;
    QTest::newRow("wirra inside processRequest") << PluginWirra << "" << 0 << true << true;
    QTest::newRow("wirra from a worker thread, status 2") << PluginWirra << "double:worker,status=2" << 2
                                                          << false << false;
}

void TestPluginsManager::answerThreads()
{
    QFETCH(PluginType, type);
    QFETCH(QString, directives);
    QFETCH(int, status);
    QFETCH(bool, emittedOnMainThread);
    QFETCH(bool, beforeReturn);

    FakeGlobalInfo info;
    PluginsManager manager;
    manager.globalInfo = &info;
    usePluginDir(m_programDir.path());
    Receiver receiver;
    PluginInterface* plugin = manager.getPlugin(type, &receiver);
    EmissionProbe probe;
    // The direct connection runs the probe's slot on the emitting thread, although the probe
    // itself lives on the main one. The signal is looked up on object() by name.
    QVERIFY(connect(plugin->object(), SIGNAL(pushData(int, int, QByteArray)), &probe, SLOT(onPushData()),
                    Qt::DirectConnection));

    plugin->processRequest(requestWith(type, directives), 11);
    // A worker may well have emitted by now, yet its delivery is queued and no events have been
    // handled since, so the count is still 0. The next line runs the event loop and lets it in.
    QCOMPARE(receiver.answers.size(), beforeReturn ? 1 : 0);
    QTRY_COMPARE(receiver.answers.size(), 1);

    const Receiver::Answer answer = receiver.answers.at(0);
    QCOMPARE(answer.callId, 11);
    QCOMPARE(answer.status, status);
    // Whichever thread emitted, the receiver is called on the main one, so it needs no lock of its
    // own.
    QCOMPARE(answer.thread, m_mainThread);
    // The probe is called after the queued delivery was posted, so it may trail the receiver.
    QTRY_COMPARE(probe.threads().size(), 1);
    QCOMPARE(probe.threads().at(0) == m_mainThread, emittedOnMainThread);
}

void TestPluginsManager::quitUninitialisesEveryPlugin()
{
    FakeGlobalInfo info;
    PluginsManager manager;
    manager.globalInfo = &info;
    usePluginDir(m_programDir.path());
    // Long enough for the watchdog to be asleep in a cycle when it is interrupted, and off the
    // whole seconds.
    qputenv("KRVA_DOUBLE_VAMO_UNINIT_BLOCK", "0.45");
    // Removes the variable however the test ends, so later tests do not block in their own
    // shutdown.
    auto unset = qScopeGuard([] { qunsetenv("KRVA_DOUBLE_VAMO_UNINIT_BLOCK"); });
    manager.getPlugin(PluginVamo, nullptr);
    manager.getPlugin(PluginWirra, nullptr);
    QSignalSpy closed(&manager, &PluginsManager::closed);
    // Drops the lines logged while loading, so that the list checked below starts with quit().
    init();

    QElapsedTimer timer;
    timer.start();
    // Runs directly on this thread and returns when the shutdown is complete, so the timer
    // measures the blocking and the stopping of the watchdog together.
    QVERIFY(QMetaObject::invokeMethod(&manager, "quit"));
    // The watchdog looks at its flag every 100 ms, so it is stopped within one such cycle of the
    // end of uninitialize; one that looked once a second would hold quit until the second's end.
    QVERIFY2(timer.elapsed() >= 450 && timer.elapsed() < 900, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(closed.count(), 1);

    QStringList messages = loggedMessages();
    QCOMPARE(messages.count(QStringLiteral("TerminationHandler start")), 1);
    messages.removeAll(QStringLiteral("TerminationHandler start")); // its place depends on the thread
    // The start of the shutdown, one line for each of the two plug-ins, the summary and the end of
    // the watchdog.
    QCOMPARE(messages.size(), 5);
    QCOMPARE(messages.at(0), QStringLiteral("PluginsManager::quit()"));
    // Compared as a set, since the order in which the plug-ins are taken down is left open.
    QCOMPARE(QSet<QString>({messages.at(1), messages.at(2)}),
             QSet<QString>({QStringLiteral("\"VAMO\" uninitialized"), QStringLiteral("\"WIRRA\" uninitialized")}));
    QCOMPARE(messages.at(3), QStringLiteral("all plugins uninitialized"));
    // Comes last: the watchdog keeps watching until both plug-ins are done, and quit() waits for
    // its thread to end.
    QCOMPARE(messages.at(4), QStringLiteral("termHandler interrupted and waited"));
}

void TestPluginsManager::quitWithoutPlugins()
{
    FakeGlobalInfo info;
    PluginsManager manager;
    manager.globalInfo = &info;
    QSignalSpy closed(&manager, &PluginsManager::closed);

    // The watchdog is started and stopped even with nothing to uninitialise, and closed() is still
    // emitted, so a program that waits for it can end.
    QVERIFY(QMetaObject::invokeMethod(&manager, "quit"));

    QCOMPARE(closed.count(), 1);
    QStringList messages = loggedMessages();
    QCOMPARE(messages.count(QStringLiteral("TerminationHandler start")), 1);
    messages.removeAll(QStringLiteral("TerminationHandler start")); // its place depends on the thread
    QCOMPARE(messages, QStringList({QStringLiteral("PluginsManager::quit()"), QStringLiteral("all plugins uninitialized"),
                                    QStringLiteral("termHandler interrupted and waited")}));
}

void TestPluginsManager::watchdog_data()
{
    QTest::addColumn<QStringList>("arguments"); // exit timeout [plug-in [directives]]
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<bool>("aborted");
    QTest::addColumn<QString>("critical");

    const QString unable = QStringLiteral("Unable to terminate Agent normally in %1 seconds, abnormal termination");
    // The plug-in blocks for 3 s against a timeout of 1 s, so the process is aborted while quit()
    // is still busy.
    QTest::newRow("uninitialize outlasts the timeout")
        << QStringList{"1", "wirra"} << QStringList{"KRVA_DOUBLE_WIRRA_UNINIT_BLOCK=3"} << true << unable.arg(1);
    QTest::newRow("uninitialize within the timeout")
        << QStringList{"3", "vamo"} << QStringList{"KRVA_DOUBLE_VAMO_UNINIT_BLOCK=1"} << false << QString();
    // With no time allowed the process is aborted even though there is nothing to wait for. The
    // negative row below ends the same way and prints its value as given.
    QTest::newRow("timeout 0, no plug-in") << QStringList{"0"} << QStringList() << true << unable.arg(0);
    // Ten cycles a second of so long a timeout do not fit an int.
    QTest::newRow("timeout beyond 214748364 s")
        << QStringList{"300000000", "vamo"} << QStringList{"KRVA_DOUBLE_VAMO_UNINIT_BLOCK=1"} << false << QString();
    QTest::newRow("negative timeout") << QStringList{"-1", "wirra"} << QStringList() << true << unable.arg(-1);
    // The child dies while handling the request, before quit() runs, so no watchdog message is
    // expected. The variable keeps AddressSanitizer, where it is built in, from catching the
    // signal and turning the crash into an ordinary exit.
    QTest::newRow("plug-in crashes in a request")
        << QStringList{"5", "vamo", "double:crash"} << QStringList{"ASAN_OPTIONS=handle_segv=0"} << true
        << QString();
}

void TestPluginsManager::watchdog()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(bool, aborted);
    QFETCH(QString, critical);

    // The child works in a directory that is deleted with this object, and so is whatever a crash
    // leaves there, such as a core file.
    QTemporaryDir workDir;
    QVERIFY(workDir.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Split at the first equals sign only: ASAN_OPTIONS=handle_segv=0 gives the name ASAN_OPTIONS
    // and the value handle_segv=0. The variables are set for the child alone.
    for (const QString& variable : environment)
        env.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));

    QProcess child;
    child.setProcessEnvironment(env);
    child.setWorkingDirectory(workDir.path());
    // Starts this same program. The switch and the directory come first, so the row's arguments
    // begin at position 3, where the child expects the timeout.
    child.start(QCoreApplication::applicationFilePath(),
                QStringList{QString::fromLatin1(ChildSwitch), m_programDir.path()} + arguments);
    QVERIFY(child.waitForFinished(30000));

    const QString output = QString::fromUtf8(child.readAllStandardOutput());
    const QString errors = QString::fromUtf8(child.readAllStandardError());
    // Shows that the watchdog really ran in the child. The crash row is exempt, because it does
    // not get as far as the shutdown.
    QVERIFY2(errors.contains(QStringLiteral("TerminationHandler start")) || arguments.contains("double:crash"),
             qPrintable(errors));
    if (aborted) {
        // Qt reports CrashExit for a process ended by a signal, which an abort is; a plain exit
        // with an error code would not pass.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QVERIFY(!output.contains(QStringLiteral("closed")));
    } else {
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QVERIFY(output.contains(QStringLiteral("closed")));
    }
    // Without an expected message the text must be absent, so neither a normal ending nor the
    // plug-in's crash can be mistaken for the watchdog's doing.
    if (critical.isEmpty())
        QVERIFY2(!errors.contains(QStringLiteral("Unable to terminate Agent normally")), qPrintable(errors));
    else
        QVERIFY2(errors.contains(critical), qPrintable(errors));
}

int main(int argc, char* argv[])
{
    // Decided before QtTest sees the arguments, which it would reject as unknown, and before an
    // application object exists, since runHostChild creates its own and a process may have only
    // one.
    if (argc > 3 && qstrcmp(argv[1], ChildSwitch) == 0)
        return runHostChild(argc, argv);

    QCoreApplication app(argc, argv);
    TestPluginsManager test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pluginsmanager.moc"
