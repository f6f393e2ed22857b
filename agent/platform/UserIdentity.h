#pragma once

#include <QByteArray>
#include <QString>

namespace Platform {

// The three local facts that name a machine and its user in a crash report.
class IdentityFacts
{
public:
    virtual ~IdentityFacts() = default;

    // The machine's product id, every byte as stored.
    virtual bool productId(QByteArray* bytes) const = 0;
    // The serial number of the system volume.
    virtual bool volumeSerial(quint32* serial) const = 0;
    // The logon user as "host\user".
    virtual bool userName(QString* name) const = 0;
};

// The facts of this machine: the bytes of the machine-id file (trailing newline included),
// the low 32 bits of statvfs(volumeRoot).f_fsid, and the host name with the login name of the
// effective user. The paths may be pointed elsewhere.
class SystemIdentityFacts : public IdentityFacts
{
public:
    explicit SystemIdentityFacts(const QString& machineIdPath = QStringLiteral("/etc/machine-id"),
                                 const QString& volumeRoot = QStringLiteral("/"));

    bool productId(QByteArray* bytes) const override;
    bool volumeSerial(quint32* serial) const override;
    bool userName(QString* name) const override;

private:
    QString m_machineIdPath;
    QString m_volumeRoot;
};

// The facts in use: this machine's unless setIdentityFacts() named others.
const IdentityFacts& identityFacts();

// Makes `facts` (not owned; it must outlive its use) the facts in use; null restores this
// machine's.
void setIdentityFacts(const IdentityFacts* facts);

} // namespace Platform
