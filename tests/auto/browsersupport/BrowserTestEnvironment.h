#pragma once

#include <QTemporaryDir>

// Gives the test process a home of its own, so that the web profile's storage of parallel runs
// never meets, and sets the application attribute that the agent sets before its QApplication.
// Create it before the application object.
class BrowserTestEnvironment
{
public:
    BrowserTestEnvironment();

private:
    QTemporaryDir home;
};
