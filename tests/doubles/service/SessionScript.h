#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>

class QTextStream;
class ServiceDouble;

// Plays a list of request texts to the first agent that connects, starting once the agent has
// sent its first message (its Register message). Each is sent once the
// previous one is settled, that is when the agent's reply with its messageId has come (or the
// agent's reply to an unreadable text, id -1 with STATUS_INVALID_REQUEST), or, for a request
// that gets no reply (a text that is not a JSON object gets the -1 reply; an id <= 0 none), after
// a quiet period. Every text is printed as "service -> agent: ..." or "agent -> service: ...".
//
// finished(0) when the agent disconnects after the last request was settled; finished(1) when
// it disconnects earlier; finished(2) on a time-out (waiting for the agent, a reply, or the
// final disconnection). A time-out of 0 waits for ever.
class SessionScript : public QObject
{
    Q_OBJECT

public:
    SessionScript(ServiceDouble* service, const QStringList& requests, int timeoutMs, int quietMs,
                  QTextStream& out, QObject* parent = nullptr);

    void start();

signals:
    void finished(int exitCode);

private:
    enum class Stage { WaitingForAgent, WaitingForReply, Quiet, WaitingForDisconnect, Done };

    void onClientConnected();
    void onClientDisconnected();
    void onTextReceived(const QString& text);
    void onTimeout();
    void sendNext();
    void waitWithTimeout(Stage stage);
    void finish(int exitCode, const QString& why);

    ServiceDouble* m_service;
    QStringList m_requests;
    int m_next = 0;
    int m_expectedId = 0;
    int m_timeoutMs;
    int m_quietMs;
    QTextStream& m_out;
    Stage m_stage = Stage::WaitingForAgent;
    QTimer m_timeout;
    QTimer m_quiet;
};
