#include "DumpWriter.h"

#include "FixedText.h"
#include "FrameSymbols.h"

#include <cerrno>
#include <climits>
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

void writeText(int fd, const FixedText& text)
{
    writeAll(fd, text.text(), text.length());
}

void writeDecimal(int fd, long long value)
{
    char digits[24];
    writeText(fd, FixedText(digits, sizeof digits).appendDecimal(value));
}

void writeHex(int fd, quintptr value)
{
    char digits[3 + 2 * sizeof(quintptr)];
    writeText(fd, FixedText(digits, sizeof digits).append("0x").appendHex(value, 2 * sizeof(quintptr)));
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
    FixedText name(buffer, size);
    name.append(path, extension).append("-").appendDecimal(::getpid()).append("-").appendHex(tag, 8)
        .append(path + extension, length - extension);
    return !name.isCut();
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
    if (FixedText(written, size).append(path).isCut())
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
    FixedText path(buffer, size);
    path.append(directory, length);
    if (length > 1 || directory[0] != '/')
        path.append("/");
    return !path.append(name).isCut();
}

void appendReportedDumpPath(FixedText& text, const char* written, const char* name)
{
    if (*written) {
        text.appendAbsolutePath(written);
        return;
    }
    char usual[PATH_MAX];
    struct stat existing {};
    if (tempFilePath(name, usual, sizeof usual) && ::lstat(usual, &existing) != 0)
        text.appendAbsolutePath(usual);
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
    writeFrameSymbols(s_frames, frames, fd);
    writeText(fd, "maps:\n");
    copyFile(fd, "/proc/self/maps");
    writeText(fd, "end\n");
    ::close(fd);
    return true;
}

} // namespace Platform
