#include "DumpWriter.h"

#include <cerrno>
#include <cstdlib>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace Platform {

namespace {

constexpr int kMaxFrames = 128;

// Only one thread at a time runs the crash path, so these need no lock.
void* s_frames[kMaxFrames];
char s_copyBuffer[4096];

std::size_t textLength(const char* text)
{
    std::size_t length = 0;
    while (text[length])
        ++length;
    return length;
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void writeText(int fd, const char* text)
{
    writeAll(fd, text, textLength(text));
}

void writeDecimal(int fd, long long value)
{
    char digits[24];
    int position = sizeof digits;
    const bool negative = value < 0;
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                            : static_cast<unsigned long long>(value);
    do {
        digits[--position] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    if (negative)
        digits[--position] = '-';
    writeAll(fd, digits + position, sizeof digits - static_cast<std::size_t>(position));
}

void writeHex(int fd, quintptr value)
{
    char digits[2 + 2 * sizeof(quintptr)];
    digits[0] = '0';
    digits[1] = 'x';
    for (std::size_t i = 0; i < 2 * sizeof(quintptr); ++i) {
        const unsigned nibble = (value >> (4 * (2 * sizeof(quintptr) - 1 - i))) & 0xF;
        digits[2 + i] = static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
    }
    writeAll(fd, digits, sizeof digits);
}

const char* signalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "unknown";
    }
}

void copyFile(int fd, const char* path)
{
    const int source = ::open(path, O_RDONLY | O_CLOEXEC);
    if (source < 0)
        return;
    for (;;) {
        const ssize_t length = ::read(source, s_copyBuffer, sizeof s_copyBuffer);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0 || !writeAll(fd, s_copyBuffer, static_cast<std::size_t>(length)))
            break;
    }
    ::close(source);
}

} // namespace

void prepareCrashDump()
{
    ::backtrace(s_frames, kMaxFrames);
}

bool tempFilePath(const char* name, char* buffer, std::size_t size)
{
    const char* directory = std::getenv("TMPDIR");
    if (!directory || !*directory)
        directory = "/tmp";
    std::size_t length = textLength(directory);
    while (length > 1 && directory[length - 1] == '/')
        --length;
    const std::size_t nameLength = textLength(name);
    const bool rootOnly = length == 1 && directory[0] == '/';
    const std::size_t needed = length + (rootOnly ? 0 : 1) + nameLength + 1;
    if (needed > size)
        return false;

    std::size_t position = 0;
    for (std::size_t i = 0; i < length; ++i)
        buffer[position++] = directory[i];
    if (!rootOnly)
        buffer[position++] = '/';
    for (std::size_t i = 0; i < nameLength; ++i)
        buffer[position++] = name[i];
    buffer[position] = '\0';
    return true;
}

bool writeCrashDump(const char* path, const CrashInfo& info)
{
    ::unlink(path);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;

    writeText(fd, "KrvaLicensingAgent crash dump 1\nsignal: ");
    writeDecimal(fd, info.signal);
    writeText(fd, " ");
    writeText(fd, signalName(info.signal));
    writeText(fd, "\ncode: ");
    writeDecimal(fd, info.code);
    writeText(fd, "\naddress: ");
    if (info.hasAddress)
        writeHex(fd, info.address);
    else
        writeText(fd, "unknown");
    writeText(fd, "\nprocess: ");
    writeDecimal(fd, info.processId);
    writeText(fd, "\nthread: ");
    writeDecimal(fd, info.threadId);
    writeText(fd, "\nbacktrace:\n");
    const int frames = ::backtrace(s_frames, kMaxFrames);
    ::backtrace_symbols_fd(s_frames, frames, fd);
    writeText(fd, "maps:\n");
    copyFile(fd, "/proc/self/maps");
    writeText(fd, "end\n");
    ::close(fd);
    return true;
}

} // namespace Platform
