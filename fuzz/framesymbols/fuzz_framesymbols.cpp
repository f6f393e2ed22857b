// The crash dump's frame lines, which replaced glibc's backtrace_symbols_fd() so that no lock is
// taken after a fault: both must write the same line for every address. Each 8 bytes of the
// input name one address: the first byte picks a loaded object, the other seven an offset from
// a little before its first segment to a little after its last, where the edge cases lie.

#include "FrameSymbols.h"

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uintptr_t kMargin = 1 << 16;

struct Span
{
    std::uintptr_t start;
    std::uintptr_t end;
};

std::vector<Span> loadedObjects()
{
    std::vector<Span> spans;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            Span span {UINTPTR_MAX, 0};
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD)
                    continue;
                const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
                span.start = start < span.start ? start : span.start;
                span.end = start + segment.p_memsz > span.end ? start + segment.p_memsz : span.end;
            }
            if (span.end > span.start)
                static_cast<std::vector<Span>*>(data)->push_back(span);
            return 0;
        },
        &spans);
    return spans;
}

std::string lineOf(void (*writer)(void* const*, int, int), std::uintptr_t address)
{
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        std::abort();
    void* frame = reinterpret_cast<void*>(address);
    writer(&frame, 1, pipe[1]);
    ::close(pipe[1]);
    std::string line;
    char buffer[4096];
    ssize_t length;
    while ((length = ::read(pipe[0], buffer, sizeof buffer)) > 0)
        line.append(buffer, static_cast<std::size_t>(length));
    ::close(pipe[0]);
    return line;
}

void glibcWriter(void* const* frames, int count, int fd)
{
    ::backtrace_symbols_fd(frames, count, fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<Span> objects = loadedObjects();
    for (size_t at = 0; at + 8 <= size; at += 8) {
        const Span& object = objects[data[at] % objects.size()];
        std::uint64_t offset = 0;
        std::memcpy(&offset, data + at + 1, 7);
        const std::uintptr_t width = object.end - object.start + 2 * kMargin;
        const std::uintptr_t address = object.start - kMargin + offset % width;
        const std::string expected = lineOf(glibcWriter, address);
        const std::string written = lineOf(Platform::writeFrameSymbols, address);
        if (written != expected) {
            std::fprintf(stderr, "0x%zx: \"%s\" instead of \"%s\"\n", static_cast<size_t>(address), written.c_str(),
                         expected.c_str());
            std::abort();
        }
    }
    return 0;
}
