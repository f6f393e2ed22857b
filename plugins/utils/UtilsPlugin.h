#pragma once

#include "PluginInterface.h"

#include <QByteArray>
#include <QObject>
#include <QScopedPointer>
#include <QString>
#include <QThread>

class UtilsEngine;

// The utilities plug-in as the agent sees it. It lives on the agent's main thread and hands every
// request to a UtilsEngine on a worker thread of its own; requests and answers cross between the
// two only as queued signals, so processRequest returns at once and pushData is always emitted on
// the main thread.
class UtilsPlugin : public QObject, public PluginInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID PluginInterface_iid FILE "utils.json")
    Q_INTERFACES(PluginInterface)

public:
    explicit UtilsPlugin(QObject* parent = nullptr);
    ~UtilsPlugin() override;

    QString name() const override;
    QObject* object() override;
    void initialize(GlobalInfo* globalInfo) override;
    void uninitialize() override;
    void processRequest(const QByteArray& data, int callId) override;

signals:
    // The request on its way to the engine. Private, so that only processRequest above can send
    // it; that also keeps the two functions of this name apart for the compiler.
    void processRequest(QByteArray data, int callId, QPrivateSignal);
    void pushData(int callId, int status, QByteArray data);

private slots:
    void onRequestProcessed(int status, QByteArray data, int callId);
    void onInvalidRequest(int callId);

private:
    QThread workerThread;
    QScopedPointer<UtilsEngine> engine;
};
