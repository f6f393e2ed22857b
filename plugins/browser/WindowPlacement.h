#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

class ScreenLookup;

// Scale and placement of a browser window over the caller's two anchor points: the scale comes
// from the DPI of the screen under one point, the position from the available area of the
// screen under the second point.
namespace WindowPlacement {

constexpr int baseDpi = 96;
constexpr double baseScale = 1.0;

// The logical horizontal DPI of the screen under the point; baseDpi when there is none.
int dpiAt(const ScreenLookup& screens, const QPoint& point);
// The point whose screen gives the scale: the second for a modal window, the first otherwise.
QPoint dpiPoint(bool modal, const QPoint& pt1, const QPoint& pt2);
double scaleFor(int dpi);
// The scale as the page receives it: at most six significant digits.
QString scaleText(double scale);
// The size in pixels, each side truncated toward zero (and kept within the range of int). The
// sides are read as they come, up to 2^32 - 1, before they are scaled.
QSize scaledSize(qint64 width, qint64 height, double scale);
// The size with each side at most that of the screen area; an empty area bounds nothing.
QSize boundedSize(const QSize& size, const QRect& area);
// The top-left corner of a window of the size, inside the area of the screen under pt2.
QPoint position(const QSize& size, bool modal, const QPoint& pt1, const QPoint& pt2, const ScreenLookup& screens);

} // namespace WindowPlacement
