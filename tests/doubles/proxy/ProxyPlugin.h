#pragma once

#include "IProxyPlugin.h"

#include <QObject>

// Double of the outside "proxy" plug-in: it is found or not, and does nothing when loaded.
class ProxyPlugin : public QObject, public IProxyPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID IProxyPlugin_iid FILE "proxy.json")
    Q_INTERFACES(IProxyPlugin)
};
