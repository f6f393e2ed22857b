/*
 * Checks the agent's settings on two levels. In this process it builds Config from an argument
 * list and the environment and reads the values back, directly and through its base type
 * GlobalInfo. For help and refused options it runs the built program and compares exit code and
 * output. Data rows hold the expected values, and the environment is changed before Config is
 * built.
 */
#include "Config.h"

#include "EnvironmentGuard.h"

#include <QHostInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The first element takes the place of the program's name, as in argv, so the options begin at
// index 1.
QStringList withProgram(const QStringList& options)
{
    return QStringList{QStringLiteral("KrvaLicensingAgent")} + options;
}

// The text is compared character for character, so the double blanks and the blank before a line
// end count. %1 becomes the path the program is started with, which the usage line repeats.
QString expectedHelp()
{
    return QStringLiteral(
               "Usage: %1 [options]\n"
               "agent: user level interactions for vrn-hub, version 5.3.2.13\n"
               "\n"
               "Options:\n"
               "  -i, --id <client_id>                 Unique identifier for client\n"
               "                                       identification\n"
               "  --no-gui                             run in non-GUI mode [default: false].\n"
               "  -e, --exit-timeout <timeout>         on exit timeout in seconds [default:\n"
               "                                       30s].\n"
               "  -r, --reconnect-attempts <attempts>  reconnection attempts count before exit \n"
               "                                       [default: 120 times].\n"
               "  --reconnect-interval <timeout>       how long wait before reconnection\n"
               "                                       attempt to Service in seconds [default:\n"
               "                                       1s].\n"
               "  -p, --ping-interval <ping_interval>  ping interval in second  [default: 60\n"
               "                                       seconds].\n"
               "  -t, --pong-timeout <ping_interval>   pong timeout in second  [default: 15\n"
               "                                       seconds].\n"
               "  -h, --help                           show help message and exit\n")
        .arg(QStringLiteral(AGENT_PROGRAM));
}

} // namespace

class tst_Config : public QObject
{
    Q_OBJECT

private slots:
    void options_data();
    void options();
    void environment_data();
    void environment();
    void settersAndFixedValues();
    void program_data();
    void program();
};

// The columns after the arguments are named after the Config values they are compared with, and
// options() looks them up by those names. Rows list every value, so an option that disturbs
// another one is noticed.
void tst_Config::options_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("clientId");
    QTest::addColumn<bool>("guiMode");
    QTest::addColumn<int>("exitTimeout");
    QTest::addColumn<int>("reconnectAttempts");
    QTest::addColumn<int>("reconnectInterval");
    QTest::addColumn<int>("pingInterval");
    QTest::addColumn<int>("pongTimeout");

    QTest::newRow("no options gives the defaults")
        << QStringList() << "0" << true << 30 << 120 << 1 << 60 << 15;
    QTest::newRow("long names")
        << QStringList{"--id", "42", "--no-gui", "--exit-timeout", "5", "--reconnect-attempts", "3",
                       "--reconnect-interval", "2", "--ping-interval", "10", "--pong-timeout", "4"}
        << "42" << false << 5 << 3 << 2 << 10 << 4;
    // --reconnect-interval has no short name here, so it keeps its default of 1 in this row.
    QTest::newRow("short names")
        << QStringList{"-i", "client-7", "-e", "7", "-r", "9", "-p", "11", "-t", "12"}
        << "client-7" << true << 7 << 9 << 1 << 11 << 12;
    QTest::newRow("value after equals sign")
        << QStringList{"--exit-timeout=12", "--id=x"} << "x" << true << 12 << 120 << 1 << 60 << 15;
    // Text that is no number gives 0 and not the default of 30, so a mistyped timeout behaves like
    // an explicit 0.
    QTest::newRow("exit-timeout abc becomes 0")
        << QStringList{"--exit-timeout", "abc"} << "0" << true << 0 << 120 << 1 << 60 << 15;
    // The argument after an option that takes a value is used as that value even if it begins with
    // '-', and a negative number is neither refused nor raised to 0.
    QTest::newRow("negative attempts kept")
        << QStringList{"--reconnect-attempts", "-1"} << "0" << true << 30 << -1 << 1 << 60 << 15;
    // Only base ten integers are read: a fraction, a hexadecimal prefix and an empty value all end
    // as 0.
    QTest::newRow("not decimal integers become 0")
        << QStringList{"-p", "1.5", "-t", "0x10", "--reconnect-interval", ""}
        << "0" << true << 30 << 120 << 0 << 0 << 0;
    QTest::newRow("id never validated")
        << QStringList{"-i", "not a number"} << "not a number" << true << 30 << 120 << 1 << 60 << 15;
}

void tst_Config::options()
{
    QFETCH(QStringList, arguments);

    const Config config(withProgram(arguments));

    QTEST(config.clientId(), "clientId");
    QTEST(config.isGuiMode(), "guiMode");
    QTEST(config.exitTimeout(), "exitTimeout");
    QTEST(config.reconnectAttempts(), "reconnectAttempts");
    QTEST(config.reconnectInterval(), "reconnectInterval");
    QTEST(config.pingInterval(), "pingInterval");
    QTEST(config.pongTimeout(), "pongTimeout");
    // No option sets this; it stays 0 until setSdkPid() is called.
    QCOMPARE(config.sdkPid(), 0);
}

void tst_Config::environment_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("userName");
    QTest::addColumn<QString>("thinClient");
    QTest::addColumn<QString>("expectedUser");
    QTest::addColumn<bool>("expectedThinClient");

    // A null string marks a variable that is not defined, while "" marks one that is defined but
    // empty. The rows need both.
    const QString unset;
    QTest::newRow("USER wins") << "alice" << "bob" << unset << "alice" << false;
    // An empty USER is passed over just like a missing one.
    QTest::newRow("USER empty, USERNAME used") << "" << "bob" << unset << "bob" << false;
    QTest::newRow("USER unset, USERNAME used") << unset << "bob" << unset << "bob" << false;
    QTest::newRow("both unset") << unset << unset << unset << "" << false;
    QTest::newRow("thin-client path set") << "alice" << unset << "/some/file.xml" << "alice" << true;
    // Being defined is not enough for thin-client mode; the value has to be non-empty.
    QTest::newRow("thin-client defined but empty") << "alice" << unset << "" << "alice" << false;
}

void tst_Config::environment()
{
    QFETCH(QString, user);
    QFETCH(QString, userName);
    QFETCH(QString, thinClient);

    // The variables are set before Config is built and stay set until the getters have run, so the
    // result holds whichever of the two reads them.
    EnvironmentGuard environment;
    environment.set("USER", user);
    environment.set("USERNAME", userName);
    environment.set("KESTROVA_KELM_THINCLIENT_ENV", thinClient);

    const Config config(withProgram({}));

    QTEST(config.userName(), "expectedUser");
    QTEST(config.isThinClient(), "expectedThinClient");
}

void tst_Config::settersAndFixedValues()
{
    // Starts from 9, neither the default nor the value set later, so setExitTimeout(0) has to
    // replace a value from the command line. 0 is accepted as it is.
    Config config(withProgram({"--exit-timeout", "9"}));

    QCOMPARE(config.agentVersion(), QStringLiteral("5.3.2.13"));
    QCOMPARE(config.hostName(), QHostInfo::localHostName());
    // Until logging is set up the log directory is the working directory.
    QCOMPARE(config.logDir(), QDir());

    config.setExitTimeout(0);
    config.setSdkPid(4321);
    // The directory does not have to exist, since a QDir only holds the path.
    config.setLogDir(QDir(QStringLiteral("/var/log/agent")));

    QCOMPARE(config.exitTimeout(), 0);
    QCOMPARE(config.sdkPid(), 4321);
    QCOMPARE(config.logDir().path(), QStringLiteral("/var/log/agent"));
    // Settings are what plug-ins see.
    const GlobalInfo& info = config;
    // Reading through the base type has to give the changed values, not those from construction.
    QCOMPARE(info.exitTimeout(), 0);
    QCOMPARE(info.sdkPid(), 4321);
    QCOMPARE(info.logDir().path(), QStringLiteral("/var/log/agent"));
}

void tst_Config::program_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("standardOutput");
    QTest::addColumn<QString>("standardError");

    const QString help = expectedHelp();
    // A null standardError means that the stream is not compared for this row, while a text must
    // match exactly.
    QTest::newRow("help alone, GUI mode") << QStringList{"-h"} << 0 << help << QString();
    // Help wins over the other valid options, and the unusable timeout value does not turn it into
    // an error.
    QTest::newRow("help with other options, console mode")
        << QStringList{"--no-gui", "-i", "42", "--help", "-e", "abc"} << 0 << help << QString();
    QTest::newRow("unknown option")
        << QStringList{"--no-gui", "--bogus"} << 1 << QString()
        << ": Unknown option 'bogus'.\n";
    // The whole command line is parsed before help is shown, so an error anywhere in it still
    // gives exit code 1 and no help text.
    QTest::newRow("unknown option beats help")
        << QStringList{"--help", "--bogus"} << 1 << QString() << ": Unknown option 'bogus'.\n";
    // A single dash introduces a group of one-letter options, so "-style" is read as s, t, y, l
    // and e, and the first unknown letter is the one reported.
    QTest::newRow("Qt style option refused")
        << QStringList{"-style", "fusion"} << 1 << QString() << ": Unknown option 's'.\n";
    // Options that Qt's GUI application would normally take for itself have to be refused like
    // unknown ones.
    QTest::newRow("Qt platform option refused")
        << QStringList{"--platform", "offscreen"} << 1 << QString()
        << ": Unknown option 'platform'.\n";
    QTest::newRow("missing value")
        << QStringList{"--no-gui", "-i"} << 1 << QString() << ": Missing value after '-i'.\n";
}

void tst_Config::program()
{
    QFETCH(QStringList, arguments);

    // An empty home and runtime directory keep the program away from the files of the user who
    // runs the test.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Lets GUI mode start on a machine without a display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());

    QProcess agent;
    agent.setProcessEnvironment(environment);
    agent.setWorkingDirectory(home.path());
    agent.start(QStringLiteral(AGENT_PROGRAM), arguments);
    // Limits the wait to 20 seconds, so a program that keeps running fails the row instead of
    // blocking the test.
    QVERIFY2(agent.waitForFinished(20000), "the program did not end");

    // Comes before the exit code, which means nothing after a crash.
    QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
    QTEST(agent.exitCode(), "exitCode");
    QTEST(QString::fromUtf8(agent.readAllStandardOutput()), "standardOutput");
    QFETCH(QString, standardError);
    // Without a given text, whatever the program or its libraries write to standard error is left
    // out of the comparison.
    if (!standardError.isNull())
        QCOMPARE(QString::fromUtf8(agent.readAllStandardError()), standardError);
}

QTEST_GUILESS_MAIN(tst_Config)
#include "tst_config.moc"
