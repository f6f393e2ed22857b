#pragma once

#include <QtGlobal>

namespace Platform {

// What the handler knows about a fatal signal.
struct CrashInfo
{
    int signal = 0;
    int code = 0;              // the kernel's si_code: why the signal came
    bool hasAddress = false;   // true for faults raised by the processor itself
    quintptr address = 0;      // the faulting address, when hasAddress
    qint64 processId = 0;
    qint64 threadId = 0;       // the kernel's id of the faulting thread
};

// Runs on the faulting thread, inside the signal handler.
using CrashCallback = void (*)(const CrashInfo& info);

// Installs, once per process, handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. A
// handler calls `callback` and then ends the process by the original signal (its default
// disposition restored and the signal raised again), so that a parent sees a crash. The
// installing thread gets an alternate signal stack, so that a stack overflow there is caught
// too; other threads handle their faults on their own stacks.
//
// One report at a time, and it is made to its end: while one thread runs the callback, the
// fatal signals are blocked on that thread, a signal that another process sends meanwhile is
// set aside (the report ends the process anyway), and any other thread that faults or aborts
// waits for the process to end. A fault inside the callback ends the process at once by that
// fault's signal. As a last guard, should the callback ever hang, SIGALRM ends the process after
// crashPathSeconds.
//
// Later calls change nothing and return true. False when the handlers could not be set.
bool installCrashSignals(CrashCallback callback);

// For a program started from the callback, in the child before it runs: lets the fatal signals
// through again, which the callback's thread holds back. Async-signal-safe.
void unblockFatalSignals();

constexpr unsigned crashPathSeconds = 60;

// Ends the process by SIGABRT without running the callback: an abort that the agent chose
// is not a crash to report.
[[noreturn]] void abortWithoutReport();

} // namespace Platform
