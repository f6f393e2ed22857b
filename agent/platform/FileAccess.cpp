#include "FileAccess.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

bool grantReadWriteToEveryone(const QString& path)
{
    // Changing the mode through a descriptor opened without following links means a link
    // planted at the path can never redirect the change to another file.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status;
    bool granted = false;
    if (::fstat(fd, &status) == 0) {
        const mode_t mode = (status.st_mode & 07777) | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
        granted = ::fchmod(fd, mode) == 0;
    }
    ::close(fd);
    return granted;
}

int openForAppend(const QString& path)
{
    // Non-blocking, so that a FIFO planted at the path fails instead of waiting for a reader.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace Platform
