/*
 * Loads plug-ins on demand and shuts them down together. getPlugin() answers from m_plugins or
 * goes through loadPlugin(), initialize and the signal connection, in that order; a plug-in that
 * cannot be loaded reaches the caller as std::runtime_error. globalInfo must be set before the
 * first getPlugin() and before quit(), since both use it.
 */
#include "PluginsManager.h"

#include "AppLogging.h"
#include "FileLocations.h"
#include "TerminationHandler.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QPluginLoader>

#include <stdexcept>

namespace {

std::runtime_error hostError(const QString& text)
{
    return std::runtime_error(text.toStdString());
}

} // namespace

PluginsManager::PluginsManager(QObject* parent)
    : QObject(parent)
    , m_noGuiTypes{PluginWirra}
{
    const QString programDir = appDir();
    QStringList pluginPaths{programDir, QDir(programDir + QStringLiteral("/plugins")).absolutePath()};
    // The program does not ship Qt's own plug-ins (platforms, image formats) beside itself;
    // they stay reachable where the system's Qt keeps them, after the agent's own folders.
    pluginPaths.append(QLibraryInfo::location(QLibraryInfo::PluginsPath));
    // Replaces the whole search list; loadPlugin() relies on it to find a library by its bare
    // name.
    QCoreApplication::setLibraryPaths(pluginPaths);
}

PluginsManager::~PluginsManager() = default;

PluginInterface* PluginsManager::getPlugin(PluginType type, QObject* receiver)
{
    // A plug-in already held is returned as it is: receiver counts only on the request that loads
    // it.
    if (PluginInterface* plugin = m_plugins.value(type))
        return plugin;

    qCInfo(lcApp) << "Loading plugin" << type;

    if (!globalInfo->isGuiMode() && !m_noGuiTypes.contains(type))
        throw hostError(QStringLiteral("plugin %1 initialization error: NoGUI mode is not supported")
                            .arg(pluginTypeName(type)));

    PluginInterface* plugin = loadPlugin(type);

    try {
        // Stored before initialize runs, so a request for the same type made from within it finds
        // this entry instead of loading again.
        m_plugins.insert(type, plugin);
        plugin->initialize(globalInfo);
        if (receiver) {
            // The leading 2 and 1 are the codes that Qt's SIGNAL and SLOT macros put before a
            // signature; without them connect() fails at run time.
            QObject::connect(plugin->object(), "2pushData( int, int, QByteArray )",
                             receiver, "1onPluginNotify( int, int, QByteArray )");
        }
    } catch (const std::exception& e) {
        // A plug-in whose initialize failed is not kept: it would otherwise be handed out
        // uninitialised and without its answer connection. The next request tries again.
        m_plugins.remove(type);
        throw hostError(QStringLiteral("plugin %1 initialization error: %2")
                            .arg(pluginTypeName(type), QString::fromStdString(e.what())));
    }
    return plugin;
}

PluginInterface* PluginsManager::loadPlugin(PluginType type)
{
    // Destroying this local loader does not unload the library, so the returned instance stays
    // valid.
    QPluginLoader loader(pluginTypeName(type));
    if (QObject* instance = loader.instance()) {
        if (auto* plugin = qobject_cast<PluginInterface*>(instance))
            return plugin;
    }
    throw hostError(QStringLiteral("plugin \"%1\" loading error: %2")
                        .arg(pluginTypeName(type), loader.errorString()));
}

void PluginsManager::quit()
{
    qCDebug(lcApp) << "PluginsManager::quit()";

    TerminationHandler termHandler(globalInfo->exitTimeout());
    termHandler.start();

    for (PluginInterface* plugin : qAsConst(m_plugins))
        plugin->uninitialize();
    qCDebug(lcApp) << "all plugins uninitialized";

    // Interrupted only after the last uninitialize has returned, then waited for, so that this
    // local object is not destroyed while still running.
    termHandler.requestInterruption();
    termHandler.wait();
    qCDebug(lcApp) << "termHandler interrupted and waited";

    emit closed();
}

QDebug operator<<(QDebug debug, PluginType type)
{
    return debug << pluginTypeName(type);
}
