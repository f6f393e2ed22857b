#pragma once

// The contract between the agent and its plug-ins. This header is shared by the agent program
// and every plug-in library; nothing else crosses between them but the types declared here,
// request and answer bytes, and integers.
//
// A plug-in is a QObject that also implements PluginInterface. It answers a request, later or
// at once and on any thread, with the signal
//
//     void pushData(int callId, int status, QByteArray data);
//
// where callId is the request's message id (or the plug-in's push id for a notification),
// status an agent::AgentExecutionStatus value and data the family's response message in
// protobuf binary (empty when there is none).

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QtPlugin>

class QObject;

// The agent's settings as plug-ins see them. Owned by the agent and valid for as long as a
// plug-in is initialised; a plug-in never deletes it.
class GlobalInfo
{
public:
    virtual QString clientId() const = 0;
    virtual int sdkPid() const = 0;
    virtual bool isGuiMode() const = 0;
    virtual int exitTimeout() const = 0;
    virtual QDir logDir() const = 0;
    virtual bool isThinClient() const = 0;

protected:
    ~GlobalInfo() = default;
};

class PluginInterface
{
public:
    virtual ~PluginInterface() {}

    // Upper-case tag of the plug-in for log lines, such as "BROWSER".
    virtual QString name() const = 0;
    // The object that emits pushData.
    virtual QObject* object() = 0;
    // Throws a std::exception when the plug-in cannot work.
    virtual void initialize(GlobalInfo* globalInfo) = 0;
    virtual void uninitialize() = 0;
    // Returns at once; the answer comes through pushData.
    virtual void processRequest(const QByteArray& data, int callId) = 0;
};

#define PluginInterface_iid "com.kestrova.KrvaLicensingAgent.PluginInterface"
Q_DECLARE_INTERFACE(PluginInterface, PluginInterface_iid)

// The kinds of plug-in; the text of a kind is the base name of its library.
enum PluginType : int {
    PluginVamo = 0,
    PluginBrowser = 1,
    PluginWirra = 4,
    PluginUtils = 5,
};

inline QString pluginTypeName(PluginType type)
{
    switch (type) {
    case PluginVamo:
        return QStringLiteral("vamo");
    case PluginBrowser:
        return QStringLiteral("browser");
    case PluginWirra:
        return QStringLiteral("wirra");
    case PluginUtils:
        return QStringLiteral("utils");
    }
    return QStringLiteral("Unknown");
}
