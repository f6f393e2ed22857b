#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>

struct xcb_connection_t;

// A second client of the X display, looking at the agent's windows as a user would: which
// top-level windows are shown under which title, how large a window is, and a click into it.
class X11Desktop
{
public:
    X11Desktop();
    ~X11Desktop();
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    bool isConnected() const { return connection != nullptr; }

    // The shown top-level windows whose title holds the text.
    QList<quint32> shownWindowsTitled(const QString& text);
    // The window's place on the screen and its size; an empty rectangle for no such window.
    QRect geometry(quint32 window);
    // A press and release of the first mouse button at the point, in the window's coordinates.
    void click(quint32 window, const QPoint& at);

private:
    QString title(quint32 window);

    xcb_connection_t* connection = nullptr;
    quint32 root = 0;
    quint32 atomNetWmName = 0;
    quint32 atomUtf8String = 0;
};
