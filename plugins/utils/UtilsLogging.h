#pragma once

#include <QLoggingCategory>

// The utilities plug-in's logging category, "agent.utils".
const QLoggingCategory& lcUtils();
