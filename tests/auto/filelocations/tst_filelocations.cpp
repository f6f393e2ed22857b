/*
 * Checks how the agent finds the address of its service. In normal mode the address comes from a
 * JSON file below ALLUSERSPROFILE, with a fixed local address as the fallback; in thin-client mode
 * it comes from an XML file named by an environment variable, may contain $NAME references, and is
 * empty on failure. The tests create such files in temporary directories, point the variables at
 * them through EnvironmentGuard and then ask for the address. Log output is part of the check:
 * expected messages are announced before the call, and Qt Test fails a row whose message does not
 * arrive.
 */
#include "Environment.h"
#include "FileLocations.h"
#include "ServiceAddress.h"

#include "EnvironmentGuard.h"

#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>

namespace {

// Taken while static objects are built, before the test's application object exists.
const QString appDirBeforeApplication = appDir();

// True only if all bytes were accepted. The file is flushed and closed when the local QFile goes
// away, so the content is there for the code that reads it next.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The address used without a usable config file. The path is the same for every address; only host
// and port vary.
const QString DefaultUrl = QStringLiteral("ws://127.0.0.1:8080/agent/v1/connect/");

// Expected log lines are written "D:", "W:" or "C:" followed by the message; "%1" stands for
// the file's path in double quotes.
void expectMessages(const QStringList& messages, const QString& path)
{
    for (const QString& entry : messages) {
        // Drops the two-character marker, so "W:text" becomes "text".
        QString text = entry.mid(2);
        // arg() on a text without a place marker logs a warning of its own, so such texts are left
        // alone.
        if (text.contains(QLatin1String("%1")))
            text = text.arg(QLatin1Char('"') + path + QLatin1Char('"'));
        // Any entry that starts with neither "D:" nor "W:" is taken as critical, so a mistyped
        // marker is not noticed here.
        const QtMsgType type = entry.startsWith(QLatin1String("D:"))   ? QtDebugMsg
                               : entry.startsWith(QLatin1String("W:")) ? QtWarningMsg
                                                                        : QtCriticalMsg;
        QTest::ignoreMessage(type, text.toUtf8().constData());
    }
}

} // namespace

class tst_FileLocations : public QObject
{
    Q_OBJECT

private slots:
    void programDirectory();
    void serviceDirectory_data();
    void serviceDirectory();
    void fileReaders();
    void expandEnvVars_data();
    void expandEnvVars();
    void expansionAfterSettingAVariable_data();
    void expansionAfterSettingAVariable();
    void addressFromConfig_data();
    void addressFromConfig();
    void addressFromThinClient_data();
    void addressFromThinClient();
};

void tst_FileLocations::programDirectory()
{
    // The first value was computed before main(), when Qt's applicationDirPath() had no
    // application object to work with. appDir() must therefore find the directory without one and
    // still agree with Qt.
    QCOMPARE(appDirBeforeApplication, QCoreApplication::applicationDirPath());
    QCOMPARE(appDir(), QCoreApplication::applicationDirPath());
}

void tst_FileLocations::serviceDirectory_data()
{
    QTest::addColumn<QString>("allUsersProfile");
    QTest::addColumn<QString>("expected");

    QTest::newRow("set") << "/srv/all" << "/srv/all/Kestrova/KrvaLicensingService";
    // The variable's text is only put in front: backslashes are not converted, and the rest is
    // joined with forward slashes.
    QTest::newRow("mixed separators used unchanged")
        << "C:\\ProgramData" << "C:\\ProgramData/Kestrova/KrvaLicensingService";
    // With nothing in front the result begins with '/', which is an absolute path at the root.
    QTest::newRow("unset gives the text alone") << QString() << "/Kestrova/KrvaLicensingService";
}

void tst_FileLocations::serviceDirectory()
{
    QFETCH(QString, allUsersProfile);
    QFETCH(QString, expected);
    EnvironmentGuard environment;
    environment.set("ALLUSERSPROFILE", allUsersProfile);

    QCOMPARE(serviceDir().path(), expected);
    QCOMPARE(serviceConfigFile(), expected + QStringLiteral("/KrvaLicensingService.data"));
}

void tst_FileLocations::fileReaders()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString text = dir.filePath(QStringLiteral("text"));
    // The text has five characters but seven bytes in UTF-8, so reading it in a single-byte
    // encoding would give a different string.
    QVERIFY(writeFile(text, QStringLiteral("gr\u00fc\u00dfe").toUtf8()));
    const QString missing = dir.filePath(QStringLiteral("missing"));

    QCOMPARE(readFile(text), QStringLiteral("gr\u00fc\u00dfe"));
    // Content that is no JSON is not an error: the document is null and its object empty, so a
    // later lookup simply finds no key. Only a file that cannot be opened throws.
    QVERIFY(readJsonFile(text).isNull());
    QVERIFY(readJsonFile(text).object().isEmpty());
    try {
        readFile(missing);
        // Reached only if readFile() returned normally. QFAIL leaves the function by return, not
        // by exception, so the handler below does not catch it.
        QFAIL("no exception for a missing file");
    } catch (const std::runtime_error& error) {
        QCOMPARE(error.what(), "Cannnot load file");
    }
    QVERIFY_EXCEPTION_THROWN(readJsonFile(dir.path()), std::runtime_error);

    QVERIFY(isReadableFile(text));
    QVERIFY(!isReadableFile(missing));
    // A directory exists and can be read, but it does not count as a readable file; detection
    // depends on this when a directory has the config file's name.
    QVERIFY(!isReadableFile(dir.path()));
    QVERIFY(!isReadableFile(QString()));

    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Unable to open: \"%1\"").arg(missing)));
    // Unlike readFile(), the XML reader does not throw for a missing file but warns and returns a
    // null element.
    QVERIFY(readXmlRoot(missing).isNull());
}

void tst_FileLocations::expandEnvVars_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("variables");
    QTest::addColumn<QString>("expected");

    // A name begins after '$' and ends at ':', '/', '\' or the end of the text. The closing
    // character is kept: $HOST ends at the colon and $PORT at the end.
    QTest::newRow("colon and end close names")
        << "$HOST:$PORT" << QStringList{"HOST=svc.local", "PORT=9000"} << "svc.local:9000";
    QTest::newRow("undefined name left with its $")
        << "$UNDEFINED:8080" << QStringList() << "$UNDEFINED:8080";
    // The second '$' drops the name begun by the first, so only c is looked up. "$b" stays as text
    // although b is defined, and the result is "a$bC".
    QTest::newRow("later $ restarts the name")
        << "a$b$c" << QStringList{"b=B", "c=C"} << "a$bC";
    QTest::newRow("earlier $ never looked up") << "a$b$c" << QStringList{"b=B"} << "a$b$c";
    // The inserted text is not scanned again, so a value cannot pull in further variables or cause
    // endless expansion.
    QTest::newRow("value holding $ not expanded again")
        << "$A/x" << QStringList{"A=$B", "B=no"} << "$B/x";
    QTest::newRow("$ at the end") << "host$" << QStringList{"host=no"} << "host$";
    QTest::newRow("backslash ends a name") << "$A\\b" << QStringList{"A=v"} << "v\\b";
    QTest::newRow("slash ends a name") << "$A/b" << QStringList{"A=v"} << "v/b";
    // Dot and dash do not end a name. The name looked up is "A.b-c", which is undefined, so A is
    // not used.
    QTest::newRow("other characters belong to the name")
        << "$A.b-c:1" << QStringList{"A=v"} << "$A.b-c:1";
    // The value is longer than the name and contains separators, so the second '$' moves from
    // index 3 to 15. Scanning has to go on behind the inserted text, not at the old position.
    QTest::newRow("longer value, scanning goes on after it")
        << "$A/$B" << QStringList{"A=a-long/value:x", "B=2"} << "a-long/value:x/2";
    // The opposite case: the second '$' moves from index 10 to 2, and a position that was not
    // adjusted would lie beyond it.
    QTest::newRow("shorter value, scanning goes on after it")
        << "$LONGNAME:$B" << QStringList{"LONGNAME=x", "B=2"} << "x:2";
    // A variable that is defined but empty is replaced by nothing, whereas an undefined one stays
    // as written.
    QTest::newRow("empty value") << "$A:80" << QStringList{"A="} << ":80";
    QTest::newRow("$ before a separator") << "$:80" << QStringList() << "$:80";
    QTest::newRow("text without names") << "10.0.0.1:80" << QStringList() << "10.0.0.1:80";
    QTest::newRow("empty text") << "" << QStringList() << "";
}

void tst_FileLocations::expandEnvVars()
{
    QFETCH(QString, text);
    QFETCH(QStringList, variables);

    // Starts empty instead of copying the process environment, so variables of the machine cannot
    // change a row's result.
    QProcessEnvironment environment;
    for (const QString& assignment : variables) {
        // Splits at the first '=', so a value may contain more of them, and "A=" defines A as
        // empty.
        const int equals = assignment.indexOf(QLatin1Char('='));
        environment.insert(assignment.left(equals), assignment.mid(equals + 1));
    }

    QTEST(::expandEnvVars(text, environment), "expected");
}

void tst_FileLocations::expansionAfterSettingAVariable_data()
{
    QTest::addColumn<QString>("before"); // KRVA_TEST_VAR before; null: unset
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("expanded"); // "$KRVA_TEST_VAR:1" afterwards

    QTest::newRow("set") << QString() << QByteArray("KRVA_TEST_VAR") << QByteArray("v") << true << "v:1";
    QTest::newRow("replaced") << "old" << QByteArray("KRVA_TEST_VAR") << QByteArray("v") << true << "v:1";
    // As on Windows: an empty value removes the variable, and a removed name stays as written.
    QTest::newRow("empty value removes it") << "old" << QByteArray("KRVA_TEST_VAR") << QByteArray("") << true
                                            << "$KRVA_TEST_VAR:1";
    // Removing a variable that does not exist counts as success.
    QTest::newRow("empty value for an unset one") << QString() << QByteArray("KRVA_TEST_VAR") << QByteArray("")
                                                  << true << "$KRVA_TEST_VAR:1";
    // A name with '=' in it is refused, and the variable of the same beginning keeps its old
    // value. The empty name below is refused in the same way.
    QTest::newRow("name holding =") << "old" << QByteArray("KRVA_TEST_VAR=x") << QByteArray("v") << false << "old:1";
    QTest::newRow("empty name") << "old" << QByteArray("") << QByteArray("") << false << "old:1";
}

// What an environment request sets is what the next address detection expands.
void tst_FileLocations::expansionAfterSettingAVariable()
{
    QFETCH(QString, before);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    QFETCH(bool, succeeds);

    EnvironmentGuard environment;
    environment.set("KRVA_TEST_VAR", before);

    QCOMPARE(Platform::setEnvironmentVariable(name, value), succeeds);
    // The expansion reads the process's real environment, so it shows that the new value arrived
    // there and not only in some copy.
    QTEST(::expandEnvVars(QStringLiteral("$KRVA_TEST_VAR:1"), QProcessEnvironment::systemEnvironment()), "expanded");
    // A variable that is defined but empty would still count as set, so this tells removing it
    // apart from emptying it. Refused rows are skipped because the old value is still there.
    if (succeeds)
        QCOMPARE(qEnvironmentVariableIsSet("KRVA_TEST_VAR"), !value.isEmpty());
}

void tst_FileLocations::addressFromConfig_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expectedUrl");
    QTest::addColumn<QStringList>("messages");

    const QString noFile = QStringLiteral(
        "D:Failed to find service config file: %1 , will use the default 127.0.0.1:8080 as "
        "service address");
    const QString reading = QStringLiteral("D:Reading service config file %1");
    const QString noAddr = QStringLiteral(
        "D:Failed to find Addr field in service config file : %1 , will use the default "
        "127.0.0.1:8080 as service address");

    // A null content means that no file is written at all.
    QTest::newRow("no file") << QByteArray() << DefaultUrl << QStringList{noFile};
    // The marker makes the test create a directory under the file's name, which is then treated
    // and logged like a missing file.
    QTest::newRow("directory in place of the file")
        << QByteArray("<directory>") << DefaultUrl << QStringList{noFile};
    QTest::newRow("Addr string")
        << QByteArray(R"({"Addr": "10.0.0.5:9000", "Other": 1})")
        << "ws://10.0.0.5:9000/agent/v1/connect/"
        << QStringList{reading, QStringLiteral("D:Service Addr: \"10.0.0.5:9000\"")};
    // Keys are compared with case, so "addr" is not found and the default address applies.
    QTest::newRow("Addr without Addr key")
        << QByteArray(R"({"addr": "10.0.0.5:9000"})") << DefaultUrl << QStringList{reading, noAddr};
    // Text that does not parse leads to the same message as a missing key; there is no separate
    // report of the parse error.
    QTest::newRow("not JSON") << QByteArray("Addr=10.0.0.5:9000") << DefaultUrl
                              << QStringList{reading, noAddr};
    QTest::newRow("top level array") << QByteArray(R"(["Addr"])") << DefaultUrl
                                     << QStringList{reading, noAddr};
    // Here the key exists, so the default is not used. The number gives an empty string, and the
    // URL ends up without a host.
    QTest::newRow("Addr a number gives no host")
        << QByteArray(R"({"Addr": 9000})") << "ws:///agent/v1/connect/"
        << QStringList{reading, QStringLiteral("D:Service Addr: \"\"")};
}

void tst_FileLocations::addressFromConfig()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, messages);

    QTemporaryDir allUsers;
    QVERIFY(allUsers.isValid());
    EnvironmentGuard environment;
    // Has to come first, because serviceDir() and serviceConfigFile() below build their paths from
    // this variable.
    environment.set("ALLUSERSPROFILE", allUsers.path());
    // Creates the directories above the config file, without which writing it would fail.
    QVERIFY(QDir().mkpath(serviceDir().path()));
    const QString path = serviceConfigFile();
    if (content == "<directory>")
        QVERIFY(QDir().mkpath(path));
    else if (!content.isNull())
        QVERIFY(writeFile(path, content));

    // This message is logged in every row, before those that depend on the file.
    QTest::ignoreMessage(QtDebugMsg, "Detecting Service address, ThinClient mode: false");
    expectMessages(messages, path);

    QTEST(detectServiceAddress(false).toString(), "expectedUrl");
}

void tst_FileLocations::addressFromThinClient_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("variables");
    QTest::addColumn<QString>("expectedUrl");
    QTest::addColumn<QStringList>("messages");

    const QString reading = QStringLiteral("D:Reading ThinClient config file %1");
    const QString noWindows =
        QStringLiteral("W:Didn't find \"Windows\" record in ThinClient config");
    const QString noKey = QStringLiteral("W:Didn't find Service address in ThinClient config");

    QTest::newRow("address key")
        << QByteArray(R"(<CONFIG><PLATFORM OS="Windows">)"
                      R"(<KEY ID="KRVA_SERVICE_ADDRESS">10.1.2.3:7000</KEY></PLATFORM></CONFIG>)")
        << QStringList() << "ws://10.1.2.3:7000/agent/v1/connect/" << QStringList{reading};
    // The Linux platform and the comment are passed over, then the key with another ID and the one
    // with none. The search stops at "right:3", so the second matching key and the later Windows
    // platform have no effect.
    QTest::newRow("first matching platform and key, any root name")
        << QByteArray(R"(<?xml version="1.0"?><Anything>)"
                      R"(<PLATFORM OS="Linux"><KEY ID="KRVA_SERVICE_ADDRESS">wrong:1</KEY></PLATFORM>)"
                      R"(<!-- comment --><PLATFORM OS="Windows"><KEY ID="OTHER">other:2</KEY>)"
                      R"(<KEY>noid:5</KEY><KEY ID="KRVA_SERVICE_ADDRESS">right:3</KEY>)"
                      R"(<KEY ID="KRVA_SERVICE_ADDRESS">second:4</KEY></PLATFORM>)"
                      R"(<PLATFORM OS="Windows"><KEY ID="KRVA_SERVICE_ADDRESS">later:6</KEY>)"
                      R"(</PLATFORM></Anything>)")
        << QStringList() << "ws://right:3/agent/v1/connect/" << QStringList{reading};
    QTest::newRow("variables expanded")
        << QByteArray(R"(<C><PLATFORM OS="Windows"><KEY ID="KRVA_SERVICE_ADDRESS">)"
                      R"($KRVA_TEST_HOST:$KRVA_TEST_PORT</KEY></PLATFORM></C>)")
        << QStringList{"KRVA_TEST_HOST=thin.example", "KRVA_TEST_PORT=8443"}
        << "ws://thin.example:8443/agent/v1/connect/" << QStringList{reading};
    // Tag names and attribute values are compared with case: "windows" fails on the value and
    // "platform" on the tag, so neither entry counts.
    QTest::newRow("names compared with case")
        << QByteArray(R"(<C><PLATFORM OS="windows"><KEY ID="KRVA_SERVICE_ADDRESS">a:1</KEY>)"
                      R"(</PLATFORM><platform OS="Windows"><KEY ID="KRVA_SERVICE_ADDRESS">b:2)"
                      R"(</KEY></platform></C>)")
        << QStringList() << QString() << QStringList{reading, noWindows};
    // Only direct children of the root are searched; the same element one level deeper is not
    // found.
    QTest::newRow("platform only below the root's children")
        << QByteArray(R"(<C><D><PLATFORM OS="Windows"><KEY ID="KRVA_SERVICE_ADDRESS">a:1</KEY>)"
                      R"(</PLATFORM></D></C>)")
        << QStringList() << QString() << QStringList{reading, noWindows};
    // A Windows platform with nothing inside is reported as no Windows record at all, not as a
    // missing address key.
    QTest::newRow("Windows platform without children")
        << QByteArray(R"(<C><PLATFORM OS="Windows"/></C>)") << QStringList() << QString()
        << QStringList{reading, noWindows};
    // This platform has children, so it is accepted, and only the search for the key fails.
    QTest::newRow("no address key")
        << QByteArray(R"(<C><PLATFORM OS="Windows"><KEY ID="OTHER">a:1</KEY>text</PLATFORM></C>)")
        << QStringList() << QString() << QStringList{reading, noKey};
    // After the parse error the lookup still runs on what was returned and finds no platform, so
    // two warnings follow each other.
    QTest::newRow("XML that does not parse")
        << QByteArray(R"(<C><PLATFORM OS="Windows">)") << QStringList() << QString()
        << QStringList{reading, QStringLiteral("W:XML parsing error: %1"), noWindows};
    QTest::newRow("missing file")
        << QByteArray() << QStringList() << QString()
        << QStringList{QStringLiteral("C:Failed to find ThinClient config file: %1")};
    // The marker tells an undefined variable from a path without a file behind it. The path is
    // then empty, and the message shows it as a pair of quotes with nothing between them.
    QTest::newRow("variable unset")
        << QByteArray("<unset>") << QStringList() << QString()
        << QStringList{QStringLiteral("C:Failed to find ThinClient config file: %1")};
}

void tst_FileLocations::addressFromThinClient()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, variables);
    QFETCH(QStringList, messages);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const bool unset = content == "<unset>";
    // The blank in the file name checks that the path is used whole.
    const QString path = unset ? QString() : dir.filePath(QStringLiteral("thin client.xml"));
    if (!content.isNull() && !unset)
        QVERIFY(writeFile(path, content));
    EnvironmentGuard environment;
    environment.set("KESTROVA_KELM_THINCLIENT_ENV", path);
    environment.set(variables);
    // The service's file is never a fallback in thin-client mode.
    environment.set("ALLUSERSPROFILE", dir.path());
    QVERIFY(QDir().mkpath(serviceDir().path()));
    // A valid file with an address of its own: if it were ever read in this mode, that address
    // would show up in the result.
    QVERIFY(writeFile(serviceConfigFile(), R"({"Addr": "10.9.9.9:1"})"));

    QTest::ignoreMessage(QtDebugMsg, "Detecting Service address, ThinClient mode: true");
    expectMessages(messages, path);

    const QUrl url = detectServiceAddress(true);
    QTEST(url.toString(), "expectedUrl");
    // Whenever the text is empty, isEmpty() must be true as well, so a caller can rely on it alone
    // to see that no address was found.
    QCOMPARE(url.isEmpty(), url.toString().isEmpty());
}

// A QCoreApplication is enough, and it is created only inside main(). The static appDir() call
// above depends on that order to run without an application object.
QTEST_GUILESS_MAIN(tst_FileLocations)
#include "tst_filelocations.moc"
