#pragma once

#include <QLoggingCategory>

// The agent's logging category, "agent.app".
const QLoggingCategory& lcApp();
