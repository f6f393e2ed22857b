#pragma once

#include "DoublePlugin.h"

// Double of the outside HTTP plug-in (library "wirra", tag "WIRRA"). It makes no HTTP request.
//
// Answer, status 0, as agent::IoResponse: http_response with result_code IO_OK, http_status 200
// and the request's url as payload.
//
// Directives (see DoublePlugin.h) are read from http_request.url, e.g. "double:status=2". The
// family has no push id, so "push" does nothing here.
//
// Environment: KRVA_DOUBLE_WIRRA_INIT_THROW=text, KRVA_DOUBLE_WIRRA_UNINIT_BLOCK=seconds.
class WirraPlugin : public DoublePlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID PluginInterface_iid FILE "wirra.json")
public:
    explicit WirraPlugin(QObject* parent = nullptr);

protected:
    bool answerRequest(const QByteArray& request, QString* directives, QByteArray* response) const override;
};
