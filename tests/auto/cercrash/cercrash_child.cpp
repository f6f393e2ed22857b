// Starts as the agent does (reporter, crash handler, application object), takes the details an
// Init and an Update request would give, then faults in the way its first argument names, or
// ends normally with "exit". Options: "--enable" switches reports on, "--locale NAME".

#include "CerBase.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTimer>

#include <csignal>
#include <cstdlib>
#include <sys/resource.h>
#include <thread>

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

void fault(const QString& how)
{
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
    }
}

} // namespace

int main(int argc, char** argv)
{
    // No core files from the faults on purpose.
    const rlimit noCore {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);

    CerBase* reporter = CerBase::instance();
    installCrashHandler();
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
