#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPluginLoader>

class IAgentWebBrowser;
class PluginInterface;

// The browser plug-in loaded from the program's plug-in folder as the agent loads it, with
// every answer it pushes recorded in order.
class BrowserPluginHandle : public QObject
{
    Q_OBJECT

public:
    struct Answer
    {
        int callId;
        int status;
        QByteArray data;
    };

    static QString libraryPath();

    BrowserPluginHandle();

    bool isLoaded() const { return plugin != nullptr; }
    QString errorString() const { return loader.errorString(); }
    PluginInterface* operator->() const { return plugin; }
    QObject* object() const;
    // The window through the library's exported getBrowser.
    IAgentWebBrowser* browser() const;

    QList<Answer> answers;
    QList<Answer> answersFor(int callId) const;

signals:
    void answered(int callId, int status);

private slots:
    void onPushData(int callId, int status, QByteArray data);

private:
    QPluginLoader loader;
    QObject* instance = nullptr;
    PluginInterface* plugin = nullptr;
    using GetBrowser = IAgentWebBrowser* (*)(const QObject* self);
    GetBrowser getBrowser = nullptr;
};
