// A library whose initializer never returns: a thread that loads it stays inside dlopen(),
// holding the dynamic loader's lock, for as long as the process lives. Before it waits it
// writes a byte to the file descriptor named by CERCRASH_LOADER_FD.

#include <cstdlib>
#include <unistd.h>

namespace {

__attribute__((constructor)) void holdTheLoader()
{
    const char* fd = std::getenv("CERCRASH_LOADER_FD");
    if (fd && *fd)
        (void)::write(std::atoi(fd), "!", 1);
    for (;;)
        ::pause();
}

} // namespace
