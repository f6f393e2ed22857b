#include "ConnectionWatch.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

ConnectionWatch::~ConnectionWatch()
{
    release();
}

void ConnectionWatch::watch(qintptr descriptor)
{
    release();
    m_descriptor = ::fcntl(int(descriptor), F_DUPFD_CLOEXEC, 0);
}

bool ConnectionWatch::release()
{
    if (m_descriptor < 0)
        return false;
    // Held open here, the connection cannot have gone through an orderly close of its own: a
    // connection already closed was reset.
    tcp_info info = {};
    socklen_t size = sizeof info;
    const bool reset = ::getsockopt(m_descriptor, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE;
    ::close(m_descriptor);
    m_descriptor = -1;
    return reset;
}
