/*
 * Gathers the facts that identify machine and user, and holds the process-wide choice of who
 * supplies them. Callers go through identityFacts(), which returns the object set by
 * setIdentityFacts() or else a built-in SystemIdentityFacts. Each query writes its output only on
 * success.
 */
#include "UserIdentity.h"

#include <QFile>

#include <atomic>
#include <limits.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace Platform {

namespace {

std::atomic<const IdentityFacts*> s_facts {nullptr};

} // namespace

SystemIdentityFacts::SystemIdentityFacts(const QString& machineIdPath, const QString& volumeRoot)
    : m_machineIdPath(machineIdPath)
    , m_volumeRoot(volumeRoot)
{
}

bool SystemIdentityFacts::productId(QByteArray* bytes) const
{
    QFile file(m_machineIdPath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray content = file.readAll();
    // readAll() reports no failure itself, so the error is checked before the bytes are handed
    // out; an empty file succeeds with no bytes.
    if (file.error() != QFileDevice::NoError)
        return false;
    *bytes = content;
    return true;
}

bool SystemIdentityFacts::volumeSerial(quint32* serial) const
{
    struct statvfs info {};
    if (::statvfs(QFile::encodeName(m_volumeRoot).constData(), &info) != 0)
        return false;
    *serial = static_cast<quint32>(info.f_fsid & 0xFFFFFFFFu);
    return true;
}

bool SystemIdentityFacts::userName(QString* name) const
{
    char host[HOST_NAME_MAX + 1] = {};
    // The last byte stays zero, because a truncated host name may come without a terminator.
    if (::gethostname(host, sizeof host - 1) != 0)
        return false;

    long bufferSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() gives -1 when the system names no limit.
    if (bufferSize <= 0)
        bufferSize = 16384;
    std::vector<char> buffer(static_cast<size_t>(bufferSize));
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A user without an entry is no error to getpwuid_r(): it returns 0 and leaves `found` null.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found
        || !found->pw_name || !*found->pw_name) {
        return false;
    }
    *name = QString::fromLocal8Bit(host) + QLatin1Char('\\') + QString::fromLocal8Bit(found->pw_name);
    return true;
}

const IdentityFacts& identityFacts()
{
    static const SystemIdentityFacts system;
    const IdentityFacts* facts = s_facts.load();
    return facts ? *facts : system;
}

void setIdentityFacts(const IdentityFacts* facts)
{
    s_facts.store(facts);
}

} // namespace Platform
