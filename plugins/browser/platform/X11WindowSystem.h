#pragma once

#include "WindowSystem.h"

#include <QVector>

struct xcb_connection_t;

// The window system on X11, through a connection of its own to the display that Qt uses.
//
// Where a window manager keeps _NET_ACTIVE_WINDOW the foreground window is that window and
// activation and restacking are asked of the manager; without one (as under Xvfb) the foreground
// window is the top-level window that holds the input focus, and windows are restacked and
// focused directly.
class X11WindowSystem : public WindowSystem
{
public:
    // Null when the display cannot be opened.
    static X11WindowSystem* open();
    ~X11WindowSystem() override;

    WId foregroundWindow() override;
    WId activeWindow() override;
    quint32 windowProcessId(WId window) override;
    void allowSetForeground(quint32 pid) override;
    void attachInput(WId window, bool attach) override;
    void raise(WId window) override;
    void stackBelow(WId window, WId sibling) override;
    void setForeground(WId window) override;
    void setFocus(WId window) override;
    void setActive(WId window) override;

    // The children of the root window, bottom first.
    QVector<WId> stackingOrder();
    bool windowManagerRunning();

private:
    explicit X11WindowSystem(xcb_connection_t* connection, int screenNumber);
    quint32 windowProperty(quint32 window, quint32 property, quint32 type);
    quint32 topLevelOf(quint32 window);
    void sendToRoot(quint32 window, quint32 messageType, const quint32 (&data)[5]);
    void flush();

    xcb_connection_t* connection;
    quint32 root = 0;
    quint32 atomActiveWindow = 0;
    quint32 atomWmPid = 0;
    quint32 atomSupportingWmCheck = 0;
    quint32 atomRestackWindow = 0;
};
