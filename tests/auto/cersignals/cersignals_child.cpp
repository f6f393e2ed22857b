// The fatal-signal handlers alone, with a report that tells on standard output what it does:
// "reporting <thread id>" when it begins and "report done" before it returns. In between, by the
// first argument: "wait" reads a line from standard input, "segv" writes to null, "abort"
// aborts. The main thread then faults by an illegal instruction, with another thread idle
// beside it for signals sent to the process.

#include "CrashSignals.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

const char* s_during = "";

void say(const char* text)
{
    (void)::write(STDOUT_FILENO, text, std::strlen(text));
}

// The faults are deliberate: a sanitizer build must not stop them before they happen.
__attribute__((no_sanitize("undefined"))) void writeToNull()
{
    volatile int* volatile pointer = nullptr;
    *pointer = 1;
}

void report(const Platform::CrashInfo& info)
{
    char line[64];
    std::snprintf(line, sizeof line, "reporting %lld\n", static_cast<long long>(info.threadId));
    say(line);
    if (std::strcmp(s_during, "wait") == 0) {
        char byte = 0;
        while (::read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') {
        }
    } else if (std::strcmp(s_during, "segv") == 0) {
        writeToNull();
    } else if (std::strcmp(s_during, "abort") == 0) {
        std::abort();
    }
    say("report done\n");
}

} // namespace

int main(int argc, char** argv)
{
    const rlimit noCore {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    s_during = argc > 1 ? argv[1] : "";
    if (!Platform::installCrashSignals(report))
        return 1;

    std::thread idle([] {
        for (;;)
            ::pause();
    });
    idle.detach();
    __builtin_trap();
}
