#pragma once

#include "PluginInterface.h"

#include <QDebug>
#include <QHash>
#include <QObject>
#include <QSet>

// The agent's plug-in host. A plug-in is loaded, initialised and connected to its receiver on
// the first request of its family and kept until the process ends; quit() uninitialises every
// loaded plug-in under the shutdown watchdog.
class PluginsManager : public QObject
{
    Q_OBJECT
public:
    explicit PluginsManager(QObject* parent = nullptr);
    ~PluginsManager() override;

    // Returns the loaded and initialised plug-in of the type, loading it first when needed; the
    // receiver's onPluginNotify(int, int, QByteArray) gets its pushData (none when null).
    // Throws std::runtime_error when the plug-in cannot be had.
    PluginInterface* getPlugin(PluginType type, QObject* receiver);
    // Loads the library of the type from the library search paths; throws std::runtime_error.
    PluginInterface* loadPlugin(PluginType type);

    // The agent's settings, handed to every plug-in; set by main before any plug-in is asked for.
    GlobalInfo* globalInfo = nullptr;

signals:
    void closed();

private slots:
    void quit();

private:
    // Kept for good once initialised; the instances are never deleted, their libraries never unloaded.
    QHash<PluginType, PluginInterface*> m_plugins;
    QSet<PluginType> m_noGuiTypes;
};

QDebug operator<<(QDebug debug, PluginType type);
