#pragma once

#include "WindowSystem.h"

#include <QAbstractNativeEventFilter>
#include <QSet>

struct xcb_connection_t;

// The window system on X11, through a connection of its own to the display that Qt uses.
//
// Where a window manager keeps _NET_ACTIVE_WINDOW the foreground window is that window (or, for
// the moment that the manager names none, the managed window that holds the input focus) and
// activation and restacking are asked of the manager; without one (as under Xvfb) the foreground
// window is the top-level window that holds the input focus, and windows are restacked and
// focused directly.
//
// A manager carries a request out later, and drops one to activate a window that it has not
// mapped yet. Such a request waits for the map, which this application's own connection reports;
// the application may see the map late, so the request goes out only if no window has become
// active since the map. Whether a window has been the foreground one is read from the focus
// events of this connection, in order, however late they are read; under a manager, once the
// manager has named its active window after the focus came.
class X11WindowSystem : public WindowSystem, public QAbstractNativeEventFilter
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
    void noteForeground(WId window) override;
    bool hasBeenForeground(WId window) override;

    bool windowManagerRunning();

    bool nativeEventFilter(const QByteArray& eventType, void* message, long* result) override;

private:
    explicit X11WindowSystem(xcb_connection_t* connection, int screenNumber);
    quint32 windowProperty(quint32 window, quint32 property, quint32 type);
    bool isClient(quint32 window);
    // The window's ancestor whose parent is the root, or before it the first that the manager
    // manages when stopAtClient.
    quint32 topLevelOf(quint32 window, bool stopAtClient);
    // The window that holds the input focus, or none.
    quint32 focusWindow();
    bool isMapped(quint32 window);
    void watch(quint32 window);
    void requestActivation(quint32 window);
    void sendToRoot(quint32 window, quint32 messageType, const quint32 (&data)[5]);
    void flush();
    // Reads what this connection has received, in order, and settles a waiting activation.
    void readEvents();

    xcb_connection_t* connection;
    quint32 root = 0;
    quint32 atomActiveWindow = 0;
    quint32 atomWmPid = 0;
    quint32 atomSupportingWmCheck = 0;
    quint32 atomRestackWindow = 0;
    quint32 atomWmState = 0;

    // Windows whose map and focus events this connection receives.
    QSet<quint32> watched;
    // Windows that have been the foreground one since they were last noted; and windows given the
    // focus whose manager has not named its active window since.
    QSet<quint32> focused;
    QSet<quint32> focusedBeforeManager;

    // The window whose activation waits for it to be mapped, or 0; whether it has been mapped,
    // and whether the active window has changed since.
    quint32 activationOnMap = 0;
    bool activationMapped = false;
    bool activeChangedSinceMap = false;
};
