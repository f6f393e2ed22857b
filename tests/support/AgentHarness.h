#pragma once

#include "ServiceDouble.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

// Runs the real agent program against a service double, in a world of its own: a temporary
// home, service data directory (ALLUSERSPROFILE, holding the configuration file that points at
// the double), settings folder and temporary folder. With a private program directory the agent
// runs from a copy beside the plug-in libraries that the test chooses.
//
// The agent's log goes to its standard output, one line per message in the form
// "<category>|<type>|<message>", with debug and info on for the agent's categories.
class AgentHarness
{
public:
    AgentHarness();
    ~AgentHarness();

    bool isValid() const;
    ServiceDouble& service() { return m_service; }
    QProcess& process() { return m_process; }
    QProcessEnvironment& environment() { return m_environment; }

    QString root() const;     // the temporary world
    QString home() const;     // HOME
    QString tempDir() const;  // TMPDIR
    QString programDir() const; // where the agent runs from

    // Runs the agent from a copy in a private program directory, with these plug-in libraries
    // copied into its "plugins" folder (full paths). Call before start().
    bool usePrivateProgramDir(const QStringList& plugins);
    // Library paths of the program's own plug-ins and of the test doubles.
    static QString pluginPath(const QString& baseName);
    static QString doublePath(const QString& baseName);

    // Lays out the crash-report sender in the private program directory: the double of
    // "CER/crashpost.exe", "CER/FRN" and a folder under "CER" for each locale name. The double
    // records how it was started into a file of this world. Call after usePrivateProgramDir().
    bool addCrashSender(const QStringList& locales = {QStringLiteral("en-US")});
    // What the double of the sender recorded: its working directory, then its arguments; empty
    // when it has not run.
    QStringList crashSenderRecord() const;
    // Where the agent writes its crash dump: its temporary folder.
    QString dumpPath() const;
    // Makes the double of the sender wait, once it has recorded how it was started, until
    // releaseCrashSender() (or until this harness goes). Call after addCrashSender(), before
    // start().
    bool holdCrashSender();
    bool releaseCrashSender();
    // Waits until the double of the sender has recorded how it was started.
    bool waitForCrashSender(int timeoutMs = 10000);
    // What the double wrote besides: its process id, the signals it was started with blocked
    // (a mask, bit n-1 for signal n), and, once released, its parent's process id at that
    // moment; -1 for what it has not written.
    qint64 crashSenderPid() const;
    qint64 crashSenderBlockedSignals() const;
    qint64 crashSenderParentWhenReleased() const;

    // Replaces the logging configuration written in the home directory.
    void writeLogConfig(const QString& filterRules);

    bool start(const QStringList& arguments = {});
    bool waitForFinished(int timeoutMs = 15000);

    // Everything the agent wrote so far, standard output and error.
    QString output();
    QStringList logLines();
    bool waitForLog(const QString& fragment, int timeoutMs = 10000);
    int countLog(const QString& fragment);

    // Waits until the double has received at least count texts.
    bool waitForTexts(int count, int timeoutMs = 10000);
    // Sends a request and waits for the reply whose messageId equals id.
    QString request(const QString& text, int id, int timeoutMs = 10000);
    // The first received text holding this fragment, or an empty text.
    QString receivedWith(const QString& fragment) const;

    // The persisted session counters of this agent version.
    QVariant counter(const QString& key) const;
    QString settingsFile() const;

private:
    QByteArray crashSenderFile(const char* suffix) const;

    QTemporaryDir m_root;
    int m_senderGate = -1;
    ServiceDouble m_service;
    QProcess m_process;
    QProcessEnvironment m_environment;
    QString m_program;
    QString m_output;
};
