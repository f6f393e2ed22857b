#include "Environment.h"

#include <stdlib.h>

namespace Platform {

bool setEnvironmentVariable(const QByteArray& name, const QByteArray& value)
{
    // setenv stops at the first NUL byte; a name or value cut short that way would set
    // something other than what was asked for.
    if (name.isEmpty() || name.contains('=') || name.contains('\0') || value.contains('\0'))
        return false;
    // As on Windows, an empty value removes the variable.
    if (value.isEmpty())
        return ::unsetenv(name.constData()) == 0;
    return ::setenv(name.constData(), value.constData(), 1) == 0;
}

} // namespace Platform
