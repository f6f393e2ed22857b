#pragma once

#include <QProcess>
#include <QString>

// The window manager that a test runs its windows under when the environment variable
// KRVA_TEST_WINDOW_MANAGER names one ("openbox"): started on the test's own X display, and
// stopped when this goes. Without the variable there is none, as on a bare X server.
class TestWindowManager
{
public:
    TestWindowManager() = default;
    ~TestWindowManager();
    TestWindowManager(const TestWindowManager&) = delete;
    TestWindowManager& operator=(const TestWindowManager&) = delete;

    // The manager that the environment asks for; empty for none.
    static QString requested();
    // Starts the manager asked for, before any window of the test exists, and waits until it
    // manages the display. True also when none is asked for.
    bool start(int timeoutMs = 20000);

private:
    QProcess process;
};
