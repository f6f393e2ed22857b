#include "CrashSignals.h"

#include "DumpWriter.h"

#include <atomic>
#include <mutex>

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Platform {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The crash path keeps paths of PATH_MAX on its stack and unwinds the faulting thread's, more
// than SIGSTKSZ allows.
constexpr size_t kAlternateStackSize = 1024 * 1024;

std::atomic<CrashCallback> s_callback {nullptr};
std::atomic<pid_t> s_crashingThread {0};

pid_t currentThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

[[noreturn]] void dieBySignal(int signal)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

bool hasFaultAddress(int signal, const siginfo_t* info)
{
    // A positive code means the kernel raised it for a fault; raise(), kill() and abort()
    // give no address.
    return info && info->si_code > 0 && signal != SIGABRT;
}

// kill() or sigqueue() from another process: nothing on this thread went wrong, so its handler
// may return.
bool sentByAnotherProcess(const siginfo_t* info)
{
    return info && (info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL)
           && info->si_pid != ::getpid();
}

void fatalSignalSet(sigset_t* set)
{
    sigemptyset(set);
    for (int each : kFatalSignals)
        sigaddset(set, each);
}

// The fatal signals stay blocked for as long as the handler runs (its action's mask): one sent
// while the report is being made waits for it on the reporting thread or goes to another thread;
// a fault of the reporting thread itself cannot be blocked, and the kernel ends the process by it.
void onFatalSignal(int signal, siginfo_t* info, void*)
{
    const pid_t self = currentThreadId();
    pid_t reporting = 0;
    if (!s_crashingThread.compare_exchange_strong(reporting, self)) {
        // abort() on the reporting thread itself: it lets SIGABRT through on purpose.
        if (reporting == self)
            dieBySignal(signal);
        // The report ends the process; a signal from outside only asked for that.
        if (sentByAnotherProcess(info))
            return;
        // A fault, or an abort() that would end the process if this returned.
        for (;;)
            ::pause();
    }

    struct sigaction alarmAction {};
    alarmAction.sa_handler = SIG_DFL;
    sigemptyset(&alarmAction.sa_mask);
    ::sigaction(SIGALRM, &alarmAction, nullptr);
    ::alarm(crashPathSeconds);

    CrashInfo crash;
    crash.signal = signal;
    crash.code = info ? info->si_code : 0;
    crash.hasAddress = hasFaultAddress(signal, info);
    crash.address = crash.hasAddress ? reinterpret_cast<quintptr>(info->si_addr) : 0;
    crash.processId = ::getpid();
    crash.threadId = self;

    if (const CrashCallback callback = s_callback.load())
        callback(crash);
    dieBySignal(signal);
}

bool installAlternateStack()
{
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* memory = ::mmap(nullptr, kAlternateStackSize + page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return false;
    // The lowest page stays inaccessible: an overflow of the handler's own stack faults there
    // instead of writing over whatever lies below.
    ::mprotect(memory, page, PROT_NONE);

    stack_t stack {};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = kAlternateStackSize;
    stack.ss_flags = 0;
    return ::sigaltstack(&stack, nullptr) == 0;
}

} // namespace

bool installCrashSignals(CrashCallback callback)
{
    static std::mutex mutex;
    static bool installed = false;
    const std::lock_guard<std::mutex> lock(mutex);
    if (installed)
        return true;

    prepareCrashDump();
    installAlternateStack();
    s_callback.store(callback);

    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    fatalSignalSet(&action.sa_mask);
    bool ok = true;
    for (int signal : kFatalSignals)
        ok = ::sigaction(signal, &action, nullptr) == 0 && ok;
    installed = true;
    return ok;
}

void unblockFatalSignals()
{
    sigset_t fatal;
    fatalSignalSet(&fatal);
    ::pthread_sigmask(SIG_UNBLOCK, &fatal, nullptr);
}

void abortWithoutReport()
{
    dieBySignal(SIGABRT);
}

} // namespace Platform
