#pragma once

#include "PluginInterface.h"

#include <QCommandLineParser>
#include <QDir>
#include <QString>
#include <QStringList>

// The agent's settings: the command-line options, parsed once at construction, and a few facts
// of the environment. Created by main before any application object exists; plug-ins see it as
// their GlobalInfo.
//
// A bad command line ends the process inside the constructor with the parser's failure status.
class Config final : public GlobalInfo
{
public:
    // `arguments` holds every argument, the program path first.
    explicit Config(const QStringList& arguments);

    QString clientId() const override;
    int sdkPid() const override;
    bool isGuiMode() const override;
    int exitTimeout() const override;
    QDir logDir() const override;
    bool isThinClient() const override;

    QString agentVersion() const;
    QString hostName() const;
    QString userName() const;
    int pingInterval() const;
    int pongTimeout() const;
    int reconnectAttempts() const;
    int reconnectInterval() const;

    void setExitTimeout(int seconds);
    void setSdkPid(int pid);
    void setLogDir(const QDir& dir);

    // Prints the help text and ends the process with status 0 when "help" was given.
    void showHelpIfAsked();

private:
    void parse();

    QStringList m_arguments;
    QCommandLineParser m_parser;
    bool m_helpRequested = false;
    bool m_guiMode = false;
    int m_sdkPid = 0;
    int m_exitTimeout = 30;
    int m_reconnectAttempts = 120;
    int m_reconnectInterval = 1;
    bool m_thinClient = false;
    int m_pingInterval = 0;
    int m_pongTimeout = 0;
    QString m_clientId;
    QString m_userName;
    QString m_hostName;
    QString m_agentVersion;
    QDir m_logDir{QString()};
};
