#pragma once

#include <QtGlobal>

// A second descriptor of a TCP connection, so that once Qt has let go of the connection one can
// still ask how it ended. Qt reports a reset by the peer (ECONNRESET, EPIPE) as the same "remote
// host closed" error as a clean end of the stream; the kernel's state of the connection tells
// them apart.
//
// While watched, closing Qt's descriptor does not end the connection: release() does.
class ConnectionWatch
{
public:
    ConnectionWatch() = default;
    ~ConnectionWatch();
    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

    void watch(qintptr descriptor);
    // True when the peer reset the connection; then lets go of it.
    bool release();

private:
    int m_descriptor = -1;
};
