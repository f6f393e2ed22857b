#pragma once

#include <QLoggingCategory>

// The browser plug-in's logging category, "agent.browser".
const QLoggingCategory& lcBrowser();
