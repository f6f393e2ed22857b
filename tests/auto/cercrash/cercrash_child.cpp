// Starts as the agent does (reporter, crash handler, application object), takes the details an
// Init and an Update request would give, then faults in the way its first argument names, or
// ends normally with "exit". Options: "--enable" switches reports on, "--locale NAME". Just
// before the fault it writes "fault <CLOCK_MONOTONIC in ns>" on standard output.
//
// Every allocation of the process passes through this program's own malloc and its kin. One
// made on the main thread's alternate signal stack, where the crash path runs, ends the child at
// once with status 97: the crash path must not touch the heap, even where the heap would have
// served it.

#include "CerBase.h"
#include "CrashRecorder.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#ifndef KRVA_SANITIZED
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}
#endif

namespace {

constexpr int kHeapUsedOnCrashPath = 97;

// The main thread's alternate signal stack, once the crash handler has set it up.
std::atomic<const char*> s_crashStackLow {nullptr};
std::atomic<const char*> s_crashStackHigh {nullptr};

void noteCrashStack()
{
    stack_t stack {};
    if (::sigaltstack(nullptr, &stack) == 0 && !(stack.ss_flags & SS_DISABLE)) {
        s_crashStackLow = static_cast<const char*>(stack.ss_sp);
        s_crashStackHigh = static_cast<const char*>(stack.ss_sp) + stack.ss_size;
    }
}

void checkNotOnCrashStack()
{
    const char here = 0;
    const char* low = s_crashStackLow;
    if (low && &here >= low && &here < s_crashStackHigh.load())
        ::_exit(kHeapUsedOnCrashPath);
}

} // namespace

#ifndef KRVA_SANITIZED
extern "C" {

void* malloc(std::size_t size)
{
    checkNotOnCrashStack();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size)
{
    checkNotOnCrashStack();
    return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size)
{
    checkNotOnCrashStack();
    return __libc_realloc(block, size);
}

void* memalign(std::size_t alignment, std::size_t size)
{
    checkNotOnCrashStack();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    checkNotOnCrashStack();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** block, std::size_t alignment, std::size_t size)
{
    checkNotOnCrashStack();
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    *block = __libc_memalign(alignment, size);
    return *block || size == 0 ? 0 : ENOMEM;
}

void free(void* block)
{
    checkNotOnCrashStack();
    __libc_free(block);
}

} // extern "C"
#endif

namespace {

// The faults are deliberate: a sanitizer build must not stop them before they happen.
__attribute__((no_sanitize("undefined"))) void writeToNull()
{
    volatile int* volatile pointer = nullptr;
    *pointer = 1;
}

__attribute__((no_sanitize("undefined"))) void divideByZero()
{
    volatile int numerator = 7;
    volatile int zero = 0;
    volatile int result = numerator / zero;
    (void)result;
}

__attribute__((noinline)) int overflowStack(int depth)
{
    volatile char frame[8192];
    frame[0] = static_cast<char>(depth);
    if (depth == -1) // never; keeps the recursion from looking endless to the compiler
        return 0;
    return overflowStack(depth + 1) + frame[0];
}

// glibc locks a heap only once the process has more than one thread; the agent always has.
void becomeMultiThreaded()
{
    std::thread([] {}).join();
}

// A block too big for the per-thread cache, freed twice: glibc notices inside free(), with the
// heap's lock held, and aborts.
void freeTwice()
{
    becomeMultiThreaded();
    void* volatile block = std::malloc(2000);
    std::free(block);
    std::free(block);
}

// The size field of the heap's top chunk overwritten, then an allocation that the top has to
// serve: glibc notices inside malloc(), with the heap's lock held, and aborts. A thread's first
// allocation gives it a heap of its own, whose top lies right behind that first block.
void corruptHeapTop()
{
    std::thread([] {
        char* volatile block = static_cast<char*>(std::malloc(0x500));
        *reinterpret_cast<std::size_t*>(block + malloc_usable_size(block)) = std::size_t(1) << 60;
        void* volatile next = std::malloc(0x1000);
        (void)next;
    }).join();
}

// No more address space: the limit is set a little above what the process maps now, and the
// heap takes the rest, so that neither the heap nor a new mapping can grow. A program started
// afresh under the same limit still fits.
void exhaustMemory()
{
    char text[128] = {};
    const int statm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (statm < 0 || ::read(statm, text, sizeof text - 1) <= 0)
        std::_Exit(3);
    ::close(statm);
    const rlim_t mapped = std::strtoull(text, nullptr, 10) * rlim_t(::sysconf(_SC_PAGESIZE));
    const rlimit reached {mapped + (16 << 20), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &reached) != 0)
        std::_Exit(3);
    // Down to the smallest size of every class, so that no free list of the heap, nor the
    // per-thread cache, can serve any size afterwards. Kept in a volatile, or the compiler drops
    // allocations that nothing uses.
    void* volatile block = nullptr;
    for (std::size_t size = 1 << 20; size > 2048; size /= 2) {
        while ((block = std::malloc(size))) {
        }
    }
    for (std::size_t size = 2048; size > 0; size -= 8) {
        while ((block = std::malloc(size))) {
        }
    }
    writeToNull();
}

// The first syscall field of a thread's /proc entry: what it is blocked in.
bool isBlockedWritingTo(pid_t thread, int fd)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", int(thread));
    char text[256] = {};
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    const ssize_t length = ::read(file, text, sizeof text - 1);
    ::close(file);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%d 0x%x ", int(SYS_write), fd);
    return length > 0 && std::strncmp(text, expected, std::strlen(expected)) == 0;
}

// Another thread holds the heap's lock for as long as the process lives: malloc_stats() writes to
// standard error with it held, and standard error is a full pipe that nobody reads. The fault
// comes once that thread is seen blocked in the write.
void faultWhileHeapIsLocked()
{
    becomeMultiThreaded();
    int pipe[2];
    if (::pipe2(pipe, O_NONBLOCK) != 0)
        std::_Exit(3);
    const char block[4096] = {};
    while (::write(pipe[1], block, sizeof block) > 0) {
    }
    ::fcntl(pipe[1], F_SETFL, 0);
    ::dup2(pipe[1], STDERR_FILENO);

    std::atomic<pid_t> holder {0};
    std::thread([&holder] {
        holder = pid_t(::syscall(SYS_gettid));
        malloc_stats();
    }).detach();
    while (holder == 0 || !isBlockedWritingTo(holder, STDERR_FILENO))
        ::sched_yield();
    writeToNull();
}

// Another thread is inside dlopen(), with the dynamic loader's lock held, when the fault comes:
// the library's initializer never returns.
void faultWhileLoaderIsLocked()
{
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        std::_Exit(3);
    ::setenv("CERCRASH_LOADER_FD", QByteArray::number(pipe[1]).constData(), 1);
    std::thread([] { ::dlopen(LOADER_LIBRARY, RTLD_NOW); }).detach();
    char byte = 0;
    if (::read(pipe[0], &byte, 1) != 1)
        std::_Exit(3);
    writeToNull();
}

void fault(const QString& how)
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    char line[64];
    const int length = std::snprintf(line, sizeof line, "fault %lld\n",
                                     static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    (void)::write(STDOUT_FILENO, line, std::size_t(length));

    if (how == QLatin1String("segv")) {
        writeToNull();
    } else if (how == QLatin1String("abort")) {
        std::abort();
    } else if (how == QLatin1String("fpe")) {
        divideByZero();
    } else if (how == QLatin1String("trap")) {
        __builtin_trap();
    } else if (how == QLatin1String("stack")) {
        overflowStack(0);
    } else if (how == QLatin1String("thread")) {
        std::thread worker(writeToNull);
        worker.join();
    } else if (how == QLatin1String("doublefree")) {
        freeTwice();
    } else if (how == QLatin1String("corruptmalloc")) {
        corruptHeapTop();
    } else if (how == QLatin1String("exhaust")) {
        exhaustMemory();
    } else if (how == QLatin1String("heaplock")) {
        faultWhileHeapIsLocked();
    } else if (how == QLatin1String("loaderlock")) {
        faultWhileLoaderIsLocked();
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (isCrashRecorderCommandLine(argc, argv))
        return runCrashRecorder(argc, argv);

    // No core files from the faults on purpose.
    const rlimit noCore {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);

    CerBase* reporter = CerBase::instance();
    installCrashHandler();
    noteCrashStack();
    QCoreApplication app(argc, argv);

    const QStringList arguments = app.arguments();
    if (arguments.contains(QStringLiteral("--enable")))
        reporter->setEnabled(true);
    const int locale = arguments.indexOf(QStringLiteral("--locale"));
    if (locale > 0)
        reporter->setLocale(arguments.value(locale + 1));
    reporter->setProductName("Krva Studio");
    reporter->setProductVersion("7.1");
    reporter->setLicenseName("Site & Team");
    reporter->setSerialNumber("");

    const QString how = arguments.value(1);
    if (how == QLatin1String("exit"))
        return 0;
    // From inside the event loop, where the agent's own faults happen.
    QTimer::singleShot(0, &app, [how] { fault(how); });
    return app.exec();
}
