#include "FrameSymbols.h"

#include <QtTest>

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>

namespace {

constexpr quintptr ExecutableStep = 4093;
constexpr quintptr DataStep = 65521;

// Addresses in and around every loaded object: the ends of its segments and the slack after
// them, points through its code and data, and the edges of the symbols found there.
void collectObjectAddresses(std::set<quintptr>* addresses)
{
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* found = static_cast<std::set<quintptr>*>(data);
            const quintptr page = quintptr(::sysconf(_SC_PAGESIZE));
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD)
                    continue;
                const quintptr start = info->dlpi_addr + segment.p_vaddr;
                const quintptr end = start + segment.p_memsz;
                for (quintptr at : {start, start + 1, end - 1, end, ((end + page - 1) & ~(page - 1)) - 1})
                    found->insert(at);
                // The small library of the old hash table byte by byte.
                const bool small = std::strstr(info->dlpi_name, "sysvhash") != nullptr;
                const quintptr step = small ? 1 : segment.p_flags & PF_X ? ExecutableStep : DataStep;
                for (quintptr at = start; at < end; at += step) {
                    found->insert(at);
                    Dl_info symbol {};
                    if (::dladdr(reinterpret_cast<void*>(at), &symbol) && symbol.dli_saddr) {
                        const quintptr symbolStart = reinterpret_cast<quintptr>(symbol.dli_saddr);
                        for (quintptr edge : {symbolStart - 1, symbolStart, symbolStart + 1})
                            found->insert(edge);
                    }
                }
            }
            return 0;
        },
        addresses);
}

// What a writer puts out for one frame.
QByteArray lineOf(void (*writer)(void* const*, int, int), quintptr address)
{
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return "no pipe";
    void* frame = reinterpret_cast<void*>(address);
    writer(&frame, 1, pipe[1]);
    ::close(pipe[1]);
    QByteArray line;
    char buffer[4096];
    ssize_t length;
    while ((length = ::read(pipe[0], buffer, sizeof buffer)) > 0)
        line.append(buffer, int(length));
    ::close(pipe[0]);
    return line;
}

void glibcWriter(void* const* frames, int count, int fd)
{
    ::backtrace_symbols_fd(frames, count, fd);
}

} // namespace

// The dump's frame lines, written without the loader's lock, against glibc's own writer, which
// takes it: the same text for every address. (That no lock is taken, the crash test shows with a
// thread inside dlopen().)
class TestFrameSymbols : public QObject
{
    Q_OBJECT

private slots:
    void sameLinesAsGlibc();
};

void TestFrameSymbols::sameLinesAsGlibc()
{
    void* sysvHash = ::dlopen(SYSV_HASH_LIBRARY, RTLD_NOW);
    QVERIFY2(sysvHash, ::dlerror());
    QVERIFY(::dlsym(sysvHash, "sysvHashLast"));

    std::set<quintptr> addresses;
    collectObjectAddresses(&addresses);
    QVERIFY(addresses.size() > 1000);

    // Outside every object: nothing, the stack, the heap, an anonymous mapping, the kernel's page.
    int onStack = 0;
    void* heap = std::malloc(64);
    void* anonymous = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    for (quintptr at : {quintptr(0), quintptr(1), reinterpret_cast<quintptr>(&onStack), reinterpret_cast<quintptr>(heap),
                        reinterpret_cast<quintptr>(anonymous), quintptr(0xffffffffff600000), ~quintptr(0)})
        addresses.insert(at);

    int compared = 0;
    for (quintptr address : addresses) {
        const QByteArray expected = lineOf(glibcWriter, address);
        const QByteArray written = lineOf(Platform::writeFrameSymbols, address);
        if (written != expected)
            QFAIL(qPrintable(QStringLiteral("0x%1: %2 instead of %3").arg(address, 0, 16)
                                 .arg(QString::fromLocal8Bit(written.trimmed()), QString::fromLocal8Bit(expected.trimmed()))));
        ++compared;
    }
    std::free(heap);
    ::munmap(anonymous, 4096);
    qInfo("%d addresses", compared);
}

QTEST_GUILESS_MAIN(TestFrameSymbols)
#include "tst_framesymbols.moc"
