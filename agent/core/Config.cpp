/*
 * Turns the command line and some facts of the environment into plain fields that the getters
 * return. The constructor does all the reading through parse(), which registers the options, lets
 * the parser check the arguments, and then converts the values. No option sets m_sdkPid or
 * m_logDir, so they keep their initial values until their setters run. A request for help is only
 * noted while parsing; showHelpIfAsked() acts on it when called.
 */
#include "Config.h"

#include "AgentVersion.h"

#include <QCoreApplication>
#include <QHostInfo>

namespace {

// Each name serves both to register an option and to read it back. The two must match, because the
// parser returns an empty value for a name it does not know.
const QString IdOption = QStringLiteral("id");
const QString NoGuiOption = QStringLiteral("no-gui");
const QString ExitTimeoutOption = QStringLiteral("exit-timeout");
const QString ReconnectAttemptsOption = QStringLiteral("reconnect-attempts");
const QString ReconnectIntervalOption = QStringLiteral("reconnect-interval");
const QString PingIntervalOption = QStringLiteral("ping-interval");
const QString PongTimeoutOption = QStringLiteral("pong-timeout");
const QString HelpOption = QStringLiteral("help");

} // namespace

Config::Config(const QStringList& arguments)
    : m_arguments(arguments)
{
    parse();
}

// Options have to be registered before process() runs, and values read after it. The default texts
// given here win over the member initialisers in the class: without -p, the text "60" is converted
// and m_pingInterval ends as 60, not 0.
void Config::parse()
{
    m_parser.setApplicationDescription(
        QStringLiteral("agent: user level interactions for vrn-hub, version ")
        + QLatin1String(AgentVersion));

    m_parser.addOption(
        {{QStringLiteral("i"), IdOption},
         QCoreApplication::translate("main", "Unique identifier for client identification"),
         QCoreApplication::translate("main", "client_id"), QStringLiteral("0")});
    m_parser.addOption(
        {NoGuiOption, QCoreApplication::translate("main", "run in non-GUI mode [default: false].")});
    m_parser.addOption(
        {{QStringLiteral("e"), ExitTimeoutOption},
         QCoreApplication::translate("main", "on exit timeout in seconds [default: 30s]."),
         QCoreApplication::translate("main", "timeout"), QStringLiteral("30")});
    m_parser.addOption(
        {{QStringLiteral("r"), ReconnectAttemptsOption},
         QCoreApplication::translate(
             "main", "reconnection attempts count before exit  [default: 120 times]."),
         QCoreApplication::translate("main", "attempts"), QStringLiteral("120")});
    m_parser.addOption(
        {ReconnectIntervalOption,
         QCoreApplication::translate(
             "main",
             "how long wait before reconnection attempt to Service in seconds [default: 1s]."),
         QCoreApplication::translate("main", "timeout"), QStringLiteral("1")});
    m_parser.addOption(
        {{QStringLiteral("p"), PingIntervalOption},
         QCoreApplication::translate("main", "ping interval in second  [default: 60 seconds]."),
         QCoreApplication::translate("main", "ping_interval"), QStringLiteral("60")});
    m_parser.addOption(
        {{QStringLiteral("t"), PongTimeoutOption},
         QCoreApplication::translate("main", "pong timeout in second  [default: 15 seconds]."),
         QCoreApplication::translate("main", "ping_interval"), QStringLiteral("15")});
    // Registered as an ordinary option, not through addHelpOption(), so process() does not print
    // the help and exit by itself. An unknown option given next to -h still ends the process
    // first.
    m_parser.addOption({{QStringLiteral("h"), HelpOption},
                        QCoreApplication::translate("main", "show help message and exit")});

    // Ends the process on an unknown option or a missing value.
    m_parser.process(m_arguments);

    // Values are taken as they are: text that is not a number becomes 0.
    m_clientId = m_parser.value(IdOption);
    // No range is checked here or below: --exit-timeout=-5 arrives as -5, and 2.5 becomes 0
    // because it is not a whole number.
    m_exitTimeout = m_parser.value(ExitTimeoutOption).toInt();
    m_reconnectAttempts = m_parser.value(ReconnectAttemptsOption).toInt();
    m_reconnectInterval = m_parser.value(ReconnectIntervalOption).toInt();
    // The option switches the GUI off, so the flag is inverted and a plain start gives true.
    m_guiMode = !m_parser.isSet(NoGuiOption);
    m_helpRequested = m_parser.isSet(HelpOption);
    m_pingInterval = m_parser.value(PingIntervalOption).toInt();
    m_pongTimeout = m_parser.value(PongTimeoutOption).toInt();

    m_hostName = QHostInfo::localHostName();

    // USERNAME, the variable Windows sets, is used when USER is unset or empty; with neither, the
    // name stays empty.
    m_userName = qEnvironmentVariable("USER");
    if (m_userName.isEmpty())
        m_userName = qEnvironmentVariable("USERNAME");

    // Only emptiness counts, not the content: a value of "0" also turns this on.
    m_thinClient = !qEnvironmentVariableIsEmpty("KESTROVA_KELM_THINCLIENT_ENV");

    m_agentVersion = QLatin1String(AgentVersion);
}

QString Config::clientId() const
{
    return m_clientId;
}

int Config::sdkPid() const
{
    return m_sdkPid;
}

bool Config::isGuiMode() const
{
    return m_guiMode;
}

int Config::exitTimeout() const
{
    return m_exitTimeout;
}

QDir Config::logDir() const
{
    return m_logDir;
}

bool Config::isThinClient() const
{
    return m_thinClient;
}

QString Config::agentVersion() const
{
    return m_agentVersion;
}

QString Config::hostName() const
{
    return m_hostName;
}

QString Config::userName() const
{
    return m_userName;
}

int Config::pingInterval() const
{
    return m_pingInterval;
}

int Config::pongTimeout() const
{
    return m_pongTimeout;
}

int Config::reconnectAttempts() const
{
    return m_reconnectAttempts;
}

int Config::reconnectInterval() const
{
    return m_reconnectInterval;
}

// Overrides the command-line value for every later call of exitTimeout().
void Config::setExitTimeout(int seconds)
{
    m_exitTimeout = seconds;
}

void Config::setSdkPid(int pid)
{
    m_sdkPid = pid;
}

void Config::setLogDir(const QDir& dir)
{
    m_logDir = dir;
}

// showHelp() does not return, so control comes back to the caller only when help was not
// requested.
void Config::showHelpIfAsked()
{
    if (m_helpRequested)
        m_parser.showHelp(0);
}
