#include "DpiAwareness.h"

namespace Platform {

void setProcessDpiAware()
{
    // Nothing to do under X11: Qt reads each screen's DPI itself.
}

} // namespace Platform
