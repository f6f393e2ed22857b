#pragma once

namespace Platform {

// Declares the process aware of the screen's DPI before any window exists.
void setProcessDpiAware();

} // namespace Platform
