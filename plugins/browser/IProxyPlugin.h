#pragma once

#include <QtPlugin>

// The outside "proxy" plug-in, known only by its interface id. The browser window loads it and
// keeps it loaded; nothing is called on it.
class IProxyPlugin
{
public:
    virtual ~IProxyPlugin() = default;
};

#define IProxyPlugin_iid "com.kestrova.KrvaLicensingAgent.IProxyPlugin"
Q_DECLARE_INTERFACE(IProxyPlugin, IProxyPlugin_iid)
