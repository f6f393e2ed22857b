/*
 * Finds the WebSocket URL of the service. detectServiceAddress() picks one of two sources, and the
 * address found there goes through serviceUrl(), which adds scheme and path. The two differ on
 * failure: the configuration file falls back to the default address, while the thin-client file
 * gives an empty URL, which the caller has to test for.
 */
#include "ServiceAddress.h"

#include "AppLogging.h"
#include "FileLocations.h"

#include <QJsonObject>

namespace {

const char DefaultAddress[] = "127.0.0.1:8080";
const char ThinClientVariable[] = "KESTROVA_KELM_THINCLIENT_ENV";

QUrl serviceUrl(const QString& address)
{
    return QUrl(QStringLiteral("ws://") + address + QStringLiteral("/agent/v1/connect/"),
                QUrl::TolerantMode);
}

} // namespace

QUrl detectServiceAddress(bool thinClient)
{
    qCDebug(lcApp) << "Detecting Service address, ThinClient mode:" << thinClient;
    return thinClient ? serviceAddressFromThinClient() : serviceAddressFromConfig();
}

QUrl serviceAddressFromConfig()
{
    const QString path = serviceConfigFile();
    if (!isReadableFile(path)) {
        qCDebug(lcApp) << "Failed to find service config file:" << path
                       << ", will use the default 127.0.0.1:8080 as service address";
        return serviceUrl(QLatin1String(DefaultAddress));
    }

    qCDebug(lcApp) << "Reading service config file" << path;
    const QJsonObject config = readJsonFile(path).object();
    // An absent key and a present one are told apart here; only the former brings the default.
    const auto addr = config.constFind(QLatin1String("Addr"));
    if (addr == config.constEnd()) {
        qCDebug(lcApp) << "Failed to find Addr field in service config file :" << path
                       << ", will use the default 127.0.0.1:8080 as service address";
        return serviceUrl(QLatin1String(DefaultAddress));
    }

    const QString address = addr.value().toString();
    qCDebug(lcApp) << "Service Addr:" << address;
    return serviceUrl(address);
}

QUrl serviceAddressFromThinClient()
{
    const QString path = qEnvironmentVariable(ThinClientVariable);
    if (!isReadableFile(path)) {
        qCCritical(lcApp) << "Failed to find ThinClient config file:" << path;
        return QUrl();
    }

    qCDebug(lcApp) << "Reading ThinClient config file" << path;
    const QDomElement root = readXmlRoot(path);

    const QString os = QStringLiteral("Windows");
    const QDomNode platform = findElement(root.firstChild(), QStringLiteral("PLATFORM"),
                                          QStringLiteral("OS"), os);
    // A null node has no children either, so this one test covers both a missing Windows record
    // and an empty one.
    if (!platform.hasChildNodes()) {
        qCWarning(lcApp) << "Didn't find" << os << "record in ThinClient config";
        return QUrl();
    }

    const QDomElement key = findElement(platform.firstChild(), QStringLiteral("KEY"),
                                        QStringLiteral("ID"),
                                        QStringLiteral("KRVA_SERVICE_ADDRESS")).toElement();
    if (key.isNull()) {
        qCWarning(lcApp) << "Didn't find Service address in ThinClient config";
        return QUrl();
    }

    // The key's text may hold environment variables; they are expanded before the scheme and path
    // are added, against the environment as it is at this call.
    return serviceUrl(expandEnvVars(key.text(), QProcessEnvironment::systemEnvironment()));
}
