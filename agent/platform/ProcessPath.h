#pragma once

#include <QString>

namespace Platform {

// Absolute path of the running program file, symbolic links resolved. Works before any
// application object exists. Empty when the system does not tell.
QString executablePath();

} // namespace Platform
