#pragma once

#include "PluginInterface.h"

#include <QObject>
#include <QScopedPointer>
#include <QWidget>

namespace google {
namespace protobuf {
class Message;
} // namespace protobuf
} // namespace google

class BrowserEngine;
class IAgentWebBrowser;

// The browser plug-in as the agent sees it: turns every event of its engine into an answer, an
// agent::UiResponse in protobuf binary sent with pushData.
class BrowserPlugin : public QObject, public PluginInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID PluginInterface_iid FILE "BrowserPlugin.json")
    Q_INTERFACES(PluginInterface)

public:
    BrowserPlugin();
    ~BrowserPlugin() override;

    QString name() const override;
    QObject* object() override;
    void initialize(GlobalInfo* globalInfo) override;
    void uninitialize() override;

    Q_DECL_EXPORT IAgentWebBrowser* getBrowser() const;

    // Throws std::runtime_error when the message cannot be serialised.
    static QByteArray serializeMessage(const google::protobuf::Message& message);

signals:
    // Emitting the request hands it to the engine, which answers before the call returns.
    void processRequest(const QByteArray& data, int callId) override;
    void pushData(int callId, int status, QByteArray data);

private slots:
    void onInvalidRequest(int callId);
    void onNotify_WindowClosed(int callId, WId handle, bool modal, int wndOpenCallId, QString sdkId);
    void onNotify_WindowOpened(int callId, WId handle, bool modal, QString sdkId);
    void onNotify_ModalHeartbeated(int callId, WId handle);
    void onWindowDpiReceived(int callId, int dpiX);

private:
    QScopedPointer<BrowserEngine> engine;
};
