/*
 * Loads the plug-in through QPluginLoader, then connects its pushData signal to a slot that keeps
 * each answer before announcing it. If the interface cast fails, the constructor stops there, so
 * object() and browser() return null and no answers arrive.
 */
#include "BrowserPluginHandle.h"

#include "PluginInterface.h"

#include <QLibrary>

QString BrowserPluginHandle::libraryPath()
{
    return QStringLiteral(KRVA_PLUGIN_DIR "/libbrowser.so");
}

BrowserPluginHandle::BrowserPluginHandle()
    : loader(libraryPath())
{
    instance = loader.instance();
    plugin = qobject_cast<PluginInterface*>(instance);
    if (!plugin)
        return;
    // The signal is matched by its text signature at run time, since the instance is known here
    // only as a QObject.
    connect(instance, SIGNAL(pushData(int,int,QByteArray)), this, SLOT(onPushData(int,int,QByteArray)));
    // The one member function the library exports by name; its object argument comes first.
    QLibrary library(libraryPath());
    getBrowser = reinterpret_cast<GetBrowser>(library.resolve("_ZNK13BrowserPlugin10getBrowserEv"));
}

QObject* BrowserPluginHandle::object() const
{
    return plugin ? plugin->object() : nullptr;
}

IAgentWebBrowser* BrowserPluginHandle::browser() const
{
    return getBrowser ? getBrowser(instance) : nullptr;
}

QList<BrowserPluginHandle::Answer> BrowserPluginHandle::answersFor(int callId) const
{
    QList<Answer> found;
    for (const Answer& answer : answers) {
        if (answer.callId == callId)
            found.append(answer);
    }
    return found;
}

void BrowserPluginHandle::onPushData(int callId, int status, QByteArray data)
{
    // Stored before the signal goes out, so a directly connected slot already finds this answer in
    // the list.
    answers.append({ callId, status, data });
    emit answered(callId, status);
}
