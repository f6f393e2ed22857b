#include "DumpWriter.h"

#include <cerrno>
#include <cstdlib>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace Platform {

namespace {

constexpr int kMaxFrames = 128;
// Names of its own tried when the usual one is taken; each try that finds its name taken too
// draws another tag.
constexpr int kOwnNameTries = 32;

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

// Formats `value` into the end of `digits`; returns where the text starts.
template <std::size_t Size>
std::size_t formatDecimal(long long value, char (&digits)[Size])
{
    std::size_t position = Size;
    const bool negative = value < 0;
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                            : static_cast<unsigned long long>(value);
    do {
        digits[--position] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    if (negative)
        digits[--position] = '-';
    return position;
}

// The low `count` hexadecimal digits of `value`, the highest first, in lower case.
void formatHex(unsigned long long value, std::size_t count, char* digits)
{
    for (std::size_t i = 0; i < count; ++i)
        digits[i] = "0123456789abcdef"[(value >> (4 * (count - 1 - i))) & 0xF];
}

void writeDecimal(int fd, long long value)
{
    char digits[24];
    const std::size_t position = formatDecimal(value, digits);
    writeAll(fd, digits + position, sizeof digits - position);
}

void writeHex(int fd, quintptr value)
{
    char digits[2 + 2 * sizeof(quintptr)] = {'0', 'x'};
    formatHex(value, 2 * sizeof(quintptr), digits + 2);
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

// Appends `length` bytes of `text` at `position`; false when they and the NUL after them do not
// fit.
bool append(char* buffer, std::size_t size, std::size_t* position, const char* text, std::size_t length)
{
    if (*position + length + 1 > size)
        return false;
    for (std::size_t i = 0; i < length; ++i)
        buffer[(*position)++] = text[i];
    buffer[*position] = '\0';
    return true;
}

// "<directory>/<stem>-<pid>-<tag><extension>" for `path`, the extension being the file name's
// last "." and what follows it.
bool ownName(const char* path, unsigned long long tag, char* buffer, std::size_t size)
{
    const std::size_t length = textLength(path);
    std::size_t nameStart = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (path[i] == '/')
            nameStart = i + 1;
    }
    std::size_t extension = length;
    for (std::size_t i = length; i > nameStart + 1; --i) {
        if (path[i - 1] == '.') {
            extension = i - 1;
            break;
        }
    }
    char pid[24];
    const std::size_t pidStart = formatDecimal(::getpid(), pid);
    char hex[8];
    formatHex(tag, sizeof hex, hex);
    std::size_t position = 0;
    return append(buffer, size, &position, path, extension)
           && append(buffer, size, &position, "-", 1)
           && append(buffer, size, &position, pid + pidStart, sizeof pid - pidStart)
           && append(buffer, size, &position, "-", 1)
           && append(buffer, size, &position, hex, sizeof hex)
           && append(buffer, size, &position, path + extension, length - extension);
}

// Not to be guessed ahead by whoever squats on names in a shared directory.
unsigned long long freshTag(int attempt)
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long mixed = static_cast<unsigned long long>(now.tv_nsec)
                               ^ (static_cast<unsigned long long>(now.tv_sec) << 30);
    mixed ^= static_cast<unsigned long long>(attempt + 1) * 0x9E3779B97F4A7C15ULL;
    return mixed ^ (mixed >> 29);
}

int createNew(const char* path)
{
    return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// The usual path when it can be taken, after removing an older file of this user's there;
// otherwise a name of its own beside it. Another user's file is never removed, even where
// the directory would allow it: that user's sender may be reading it.
int createDumpFile(const char* path, char* written, std::size_t size)
{
    std::size_t position = 0;
    if (!append(written, size, &position, path, textLength(path)))
        return -1;
    struct stat existing {};
    if (::lstat(path, &existing) == 0 && !S_ISDIR(existing.st_mode) && existing.st_uid == ::geteuid())
        ::unlink(path);
    int fd = createNew(path);
    for (int attempt = 0; fd < 0 && errno == EEXIST && attempt < kOwnNameTries; ++attempt) {
        if (!ownName(path, freshTag(attempt), written, size))
            return -1;
        fd = createNew(written);
    }
    return fd;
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

bool writeCrashDump(const char* path, const CrashInfo& info, char* written, std::size_t size)
{
    if (size == 0)
        return false;
    const int fd = createDumpFile(path, written, size);
    if (fd < 0) {
        written[0] = '\0';
        return false;
    }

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
