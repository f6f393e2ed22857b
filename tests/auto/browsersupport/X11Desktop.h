#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>

struct xcb_connection_t;

// A second client of the X display, looking at the agent's windows as a user would: which
// top-level windows are shown under which title, how large a window is, which one has the input,
// and a click into it. Under a window manager the top-level windows are the manager's clients
// (its frames around them are left out).
class X11Desktop
{
public:
    X11Desktop();
    ~X11Desktop();
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    bool isConnected() const { return connection != nullptr; }

    // A window manager runs on the display: it names its check window on the root window.
    bool windowManagerRunning();
    // Waits, on the root window's property changes, until a window manager runs.
    bool waitForWindowManager(int timeoutMs);

    // The shown top-level windows whose title holds the text.
    QList<quint32> shownWindowsTitled(const QString& text);
    // The shown top-level windows from the bottom of the stack to its top.
    QList<quint32> stackingOrder();
    // The top-level window that has the user's input: the manager's active window, or without a
    // manager the one that holds the input focus; 0 for none.
    quint32 activeWindow();
    // The window's place on the screen and its size; an empty rectangle for no such window.
    QRect geometry(quint32 window);
    // A press and release of the first mouse button at the point, in the window's coordinates,
    // sent to that window alone, whatever covers it.
    void click(quint32 window, const QPoint& at);
    // The same click made as the user's own (XTest): the pointer moves there, and the window
    // manager sees the click as it sees a real one.
    void clickAsUser(quint32 window, const QPoint& at);
    // Changes a property of the root window this many times, as a busy desktop does: every
    // client that watches the root window's properties has as many events to read.
    void changeRootProperty(int times);

private:
    QString title(quint32 window);
    bool isShown(quint32 window);
    QList<quint32> windowList(quint32 property);
    QList<quint32> rootChildren();
    quint32 topLevelOf(quint32 window);

    xcb_connection_t* connection = nullptr;
    quint32 root = 0;
    quint32 atomNetWmName = 0;
    quint32 atomUtf8String = 0;
    quint32 atomSupportingWmCheck = 0;
    quint32 atomActiveWindow = 0;
    quint32 atomClientListStacking = 0;
};
