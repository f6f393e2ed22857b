#pragma once

#include <QtGui/qwindowdefs.h>

// The window-manager operations of the browser window, on native window ids. The code above
// keeps the order and the conditions of its calls; what an operation means depends on the
// window system underneath, and an operation without a meaning there does nothing.
class WindowSystem
{
public:
    virtual ~WindowSystem() = default;

    // The window that receives the user's input, or 0 when there is none.
    virtual WId foregroundWindow() = 0;
    // The active window of this process, or 0 when none of its windows is active.
    virtual WId activeWindow() = 0;
    // The id of the process that owns the window, or 0 when it is not known.
    virtual quint32 windowProcessId(WId window) = 0;
    // Lets the given process bring its own windows to the foreground.
    virtual void allowSetForeground(quint32 pid) = 0;
    // Shares (true) or stops sharing (false) the input state with the owner of the window.
    virtual void attachInput(WId window, bool attach) = 0;
    // Puts the window on top of its siblings.
    virtual void raise(WId window) = 0;
    // Puts the window directly below the sibling.
    virtual void stackBelow(WId window, WId sibling) = 0;
    // Brings the window to the top and gives it the input.
    virtual void setForeground(WId window) = 0;
    // Gives the window the keyboard focus.
    virtual void setFocus(WId window) = 0;
    // Makes the window the active one.
    virtual void setActive(WId window) = 0;

    // Starts noting whether the window becomes the foreground window, forgetting what was noted
    // for it before.
    virtual void noteForeground(WId window) = 0;
    // Whether the window has been the foreground window since noteForeground, also when another
    // window has taken the foreground since then.
    virtual bool hasBeenForeground(WId window) = 0;

    // The layer of this process: X11 when the application runs on xcb, otherwise one that does
    // nothing. Created on first use.
    static WindowSystem* instance();
    // Replaces the layer (null restores the default); the caller keeps the ownership.
    static void setInstance(WindowSystem* replacement);
};
