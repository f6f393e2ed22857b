/*
 * Finds the running program by reading the kernel's /proc/self/exe link.
 */
#include "ProcessPath.h"

#include <QFile>

#include <limits.h>
#include <unistd.h>

namespace Platform {

QString executablePath()
{
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink() truncates silently, so a completely filled buffer counts as failure.
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof buffer))
        return QString();
    return QFile::decodeName(QByteArray(buffer, static_cast<int>(length)));
}

} // namespace Platform
