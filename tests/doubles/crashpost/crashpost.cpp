#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <time.h>
#include <unistd.h>

namespace {

// Written under a temporary name and then renamed, so that a reader sees all of it or nothing.
bool writeFile(const std::string& path, const std::string& content)
{
    const std::string part = path + ".part";
    std::FILE* file = std::fopen(part.c_str(), "wb");
    if (!file)
        return false;
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    return std::fclose(file) == 0 && written && std::rename(part.c_str(), path.c_str()) == 0;
}

// The "SigBlk:" value of this process: the signals it was started with blocked.
std::string blockedSignals()
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return std::string();
    char line[256];
    std::string value;
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "SigBlk:", 7) == 0)
            value = line + 7;
    }
    std::fclose(status);
    const std::size_t start = value.find_first_not_of(" \t");
    const std::size_t end = value.find_last_not_of(" \t\n");
    return start == std::string::npos ? std::string() : value.substr(start, end - start + 1);
}

long long monotonicNanoseconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// What standard input and output are: "pipe:[<inode>]" for a pipe.
std::string standardChannels()
{
    std::string channels;
    for (const char* link : {"/proc/self/fd/0", "/proc/self/fd/1"}) {
        char target[PATH_MAX] = {};
        const ssize_t length = ::readlink(link, target, sizeof target - 1);
        channels += length > 0 ? std::string(target, std::size_t(length)) : std::string("closed");
        channels += '\n';
    }
    return channels;
}

// Blocks until the test writes a byte to the gate or lets go of it.
void waitAtGate(const char* gate)
{
    const int fd = ::open(gate, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char byte;
    while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    const long long startedAt = monotonicNanoseconds();
    const char* record = std::getenv("CRASHPOST_RECORD");
    if (!record || !*record)
        return 1;

    char directory[PATH_MAX];
    if (!::getcwd(directory, sizeof directory))
        directory[0] = '\0';

    std::string items(directory);
    items.push_back('\0');
    for (int i = 1; i < argc; ++i) {
        items += argv[i];
        items.push_back('\0');
    }
    const std::string base(record);
    if (!writeFile(base + ".blocked", blockedSignals() + "\n")
        || !writeFile(base + ".stdio", standardChannels())
        || !writeFile(base + ".pid", std::to_string(::getpid()) + "\n")
        || !writeFile(base, items))
        return 1;

    const char* gate = std::getenv("CRASHPOST_GATE");
    if (gate && *gate) {
        waitAtGate(gate);
        // Who waited for this sender: the agent, or whoever took over its children.
        if (!writeFile(base + ".finished", std::to_string(::getppid()) + "\n"))
            return 1;
    }
    const std::string ran = std::to_string(startedAt) + " " + std::to_string(monotonicNanoseconds()) + "\n";
    return writeFile(base + ".ran", ran) ? 0 : 1;
}
