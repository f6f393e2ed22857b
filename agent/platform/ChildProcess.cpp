#include "ChildProcess.h"

#include "CrashSignals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace Platform {

namespace {

constexpr long kPollStepMs = 10;

void closeQuietly(int* fd)
{
    if (*fd >= 0)
        ::close(*fd);
    *fd = -1;
}

// A process started with a standard channel closed gets pipe ends among 0 to 2: the child's ends
// would be overwritten by its own channels before they are read, and this process's would take
// the place of its standard channels. All are moved above them.
bool moveAboveStandardChannels(int* fd)
{
    if (*fd > STDERR_FILENO)
        return true;
    const int moved = ::fcntl(*fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(*fd);
    *fd = moved;
    return moved >= 0;
}

// In the child, which shares the parent's memory until execve(): only system calls, and no
// return. Every signal is blocked on entry, so that no handler of the parent runs here before the
// dispositions are reset.
[[noreturn]] void execChild(const char* program, char* const arguments[], const char* workingDirectory,
                            const sigset_t& mask, int input, int output, volatile int* startError)
{
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_DFL
            && current.sa_handler != SIG_IGN)
            ::sigaction(signal, &byDefault, nullptr);
    }
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    unblockFatalSignals();
    if (workingDirectory && *workingDirectory)
        (void)::chdir(workingDirectory);

    // dup2() leaves the new descriptors open across execve().
    if (input >= 0 && (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0)) {
        *startError = errno ? errno : EBADF;
        ::_exit(127);
    }
    ::execve(program, arguments, environ);
    *startError = errno ? errno : ENOEXEC;
    ::_exit(127);
}

long long monotonicMs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// True once the child has ended and is reaped (by this call, or already by someone else).
bool reaped(int pid)
{
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    return result == pid || (result < 0 && errno == ECHILD);
}

} // namespace

bool startChildProcess(const char* program, char* const arguments[], const char* workingDirectory,
                       bool pipedChannels, ChildProcess* child)
{
    *child = ChildProcess();
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    if (pipedChannels
        && (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0
            || !moveAboveStandardChannels(&input[0]) || !moveAboveStandardChannels(&input[1])
            || !moveAboveStandardChannels(&output[0]) || !moveAboveStandardChannels(&output[1]))) {
        for (int* fd : {&input[0], &input[1], &output[0], &output[1]})
            closeQuietly(fd);
        return false;
    }

    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    volatile int startError = 0;
    const pid_t pid = ::vfork();
    if (pid == 0)
        execChild(program, arguments, workingDirectory, previous, input[0], output[1], &startError);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    closeQuietly(&input[0]);
    closeQuietly(&output[1]);
    child->pid = pid;
    child->input = input[1];
    child->output = output[0];
    if (pid < 0 || startError != 0) {
        // A child that could not run its program has ended already: releasing only reaps it.
        releaseChildProcess(child);
        return false;
    }
    return true;
}

bool waitForChildProcess(const ChildProcess& child, int timeoutMs)
{
    if (child.pid <= 0)
        return true;
    // A pidfd tells the end without polling; without one, check every few milliseconds.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
    const long long deadline = monotonicMs() + timeoutMs;
    bool ended = reaped(child.pid);
    for (long long left = deadline - monotonicMs(); !ended && left > 0; left = deadline - monotonicMs()) {
        if (pidfd >= 0) {
            pollfd watch {pidfd, POLLIN, 0};
            ::poll(&watch, 1, static_cast<int>(left));
        } else {
            const long step = left < kPollStepMs ? static_cast<long>(left) : kPollStepMs;
            const timespec pause {0, step * 1000000L};
            ::nanosleep(&pause, nullptr);
        }
        ended = reaped(child.pid);
    }
    if (pidfd >= 0)
        ::close(pidfd);
    return ended;
}

void releaseChildProcess(ChildProcess* child)
{
    if (child->pid > 0 && !reaped(child->pid)) {
        ::kill(child->pid, SIGKILL);
        while (::waitpid(child->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    child->pid = -1;
    closeQuietly(&child->input);
    closeQuietly(&child->output);
}

} // namespace Platform
