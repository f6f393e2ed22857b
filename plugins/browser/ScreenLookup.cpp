#include "ScreenLookup.h"

#include <QApplication>
#include <QDesktopWidget>

// The desktop widget's numbering, its fallback to the primary screen and its per-screen widgets
// are what the placement rules are written against; Qt marks them deprecated in favour of
// QScreen, which numbers and falls back differently.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED

ScreenInfo DesktopScreenLookup::screenAt(const QPoint& point) const
{
    ScreenInfo info;
    QDesktopWidget* desktop = QApplication::desktop();
    info.number = desktop->screenNumber(point);
    if (info.number >= 0) {
        if (const QWidget* screen = desktop->screen(info.number))
            info.logicalDpiX = screen->logicalDpiX();
    }
    info.availableGeometry = desktop->availableGeometry(info.number);
    return info;
}

QT_WARNING_POP
