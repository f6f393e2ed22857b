#pragma once

#include "Messenger.h"
#include "PluginInterface.h"

#include "agent_service.pb.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QTimer>
#include <QUrl>

class Config;
class PluginsManager;

// Sits between the service link and the plug-ins: carries out the requests that the agent
// handles itself (exit, environment variables, init, update), hands every other request to the
// plug-in of its family, and sends back replies and notifications. Opens every connection with
// the Register message, keeps plug-in answers while the link is down, and reconnects.
//
// Message ids: a request's id is positive and comes back in its reply; -1 is the agent's own
// (Register, and the reply to a text that does not parse); -2 and -3 are the push ids of the
// sign-in and browser plug-ins.
class CommandProcessor : public QObject
{
    Q_OBJECT

public:
    CommandProcessor(Config* config, PluginsManager* pluginsManager, QObject* parent = nullptr);
    ~CommandProcessor() override;

signals:
    // The agent must shut down.
    void closed();
    void sendDataString(QString data);

public slots:
    void onConnected();
    void onDisconnected();
    void onPluginNotify(int callId, int status, QByteArray data);

private slots:
    void onReconnectTimer();
    void onTextMessageReceived(QString message);

private:
    struct RequestInfo
    {
        PluginType type;
        qint64 startTime; // 100-ns ticks of the wall clock
    };

    struct PendingResponse
    {
        int callId;
        int status;
        QByteArray data;
    };

    void processInternalCommand(const agent::Service2Agent& request);
    void onExitRequest(const agent::Service2Agent& request);
    void onExtendEnvVars(const agent::Service2Agent& request);
    void onInitRequest(const agent::Service2Agent& request);
    void onUpdateRequest(const agent::Service2Agent& request);
    void executePluginCommand(const agent::Service2Agent& request);

    void sendPluginResponse(int callId, int status, const QByteArray& data);
    void flushPendingResponses();
    void sendMessage(const agent::Agent2Service& message);
    void sendError(int messageId, int status);
    agent::Agent2Service registerMessage() const;

    Config* m_config;
    PluginsManager* m_pluginsManager;
    QTimer m_reconnectTimer;
    int m_attemptCount = 0;
    bool m_connected = false;
    Messenger m_messenger;
    bool m_exitRequested = false;
    QUrl m_serviceUrl;
    QMap<int, RequestInfo> m_pendingRequests;
    QList<PendingResponse> m_queue;
};
