#pragma once

#include <QByteArray>

namespace Platform {

// Sets a variable in the process's own environment; an empty value removes it (removing one
// that is not set succeeds). Fails for a name that is empty or holds "=", which no environment
// can hold.
bool setEnvironmentVariable(const QByteArray& name, const QByteArray& value);

} // namespace Platform
