#pragma once

#include <QPoint>
#include <QRect>

// What the placement of a window needs to know of the screen under a point.
struct ScreenInfo
{
    int number = -1;          // the screen containing the point, else the primary one; -1 for none
    int logicalDpiX = 0;      // 0 when the screen gives no DPI
    QRect availableGeometry;  // the screen less its task bars
};

class ScreenLookup
{
public:
    virtual ~ScreenLookup() = default;
    virtual ScreenInfo screenAt(const QPoint& point) const = 0;
};

// The screens of the desktop as Qt's desktop widget reports them.
class DesktopScreenLookup : public ScreenLookup
{
public:
    ScreenInfo screenAt(const QPoint& point) const override;
};
