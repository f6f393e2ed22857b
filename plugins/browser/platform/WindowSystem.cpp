/*
 * Chooses the window layer for the process: a replacement if one is set, otherwise a default built
 * once and kept.
 */
#include "WindowSystem.h"

#include "X11WindowSystem.h"

#include <QGuiApplication>

#include <memory>

namespace {

// Where there is no window system of ours to talk to, every operation does nothing.
class NullWindowSystem : public WindowSystem
{
public:
    WId foregroundWindow() override { return 0; }
    WId activeWindow() override { return 0; }
    quint32 windowProcessId(WId) override { return 0; }
    void allowSetForeground(quint32) override {}
    void attachInput(WId, bool) override {}
    void raise(WId) override {}
    void stackBelow(WId, WId) override {}
    void setForeground(WId) override {}
    void setFocus(WId) override {}
    void setActive(WId) override {}
    void noteForeground(WId) override {}
    bool hasBeenForeground(WId) override { return false; }
};

// Not owned, so it must be reset before the object it points to is destroyed.
WindowSystem* replacementLayer = nullptr;

std::unique_ptr<WindowSystem> createDefault()
{
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        if (WindowSystem* x11 = X11WindowSystem::open())
            return std::unique_ptr<WindowSystem>(x11);
    }
    // Also reached on xcb when the display cannot be opened.
    return std::make_unique<NullWindowSystem>();
}

} // namespace

WindowSystem* WindowSystem::instance()
{
    // Tested before the static below, so a replacement set early keeps the default from being
    // built.
    if (replacementLayer)
        return replacementLayer;
    // Needs the QGuiApplication: before it exists the platform name is empty, and the null layer
    // would stay.
    static const std::unique_ptr<WindowSystem> defaultLayer = createDefault();
    return defaultLayer.get();
}

void WindowSystem::setInstance(WindowSystem* replacement)
{
    replacementLayer = replacement;
}
