#pragma once

#include <QUrl>

// Where the service listens: ws://<host:port>/agent/v1/connect/. The address comes from the
// service's configuration file, or in thin-client mode from the XML file named by
// KESTROVA_KELM_THINCLIENT_ENV. Both are read at every call, so a changed environment takes
// effect at the next detection.
QUrl detectServiceAddress(bool thinClient);

// From the service configuration file; the default address 127.0.0.1:8080 when the file or
// its "Addr" is missing.
QUrl serviceAddressFromConfig();

// From the thin-client XML file; an empty URL on any failure.
QUrl serviceAddressFromThinClient();
