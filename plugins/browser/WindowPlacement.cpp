/*
 * Works out the scale, size and corner of a window in separate steps that share no state and see
 * the screens only through the lookup passed in. The scale comes from dpiPoint, dpiAt and scaleFor
 * in turn; scaledSize applies it and boundedSize trims the outcome. The position step takes its
 * size as final, neither scaling nor trimming it.
 */
#include "WindowPlacement.h"

#include "BrowserLogging.h"
#include "ScreenLookup.h"

#include <limits>

namespace WindowPlacement {

namespace {

// Anchor points are whatever the caller sends: work in 64 bits and bring the result back into
// the range of int.
int saturated(qint64 value)
{
    return int(qBound<qint64>(std::numeric_limits<int>::min(), value, std::numeric_limits<int>::max()));
}

int truncatedProduct(qint64 value, double scale)
{
    // The limits are checked on the double, since converting one outside the range of int is
    // undefined. In range, 801 at 1.25 gives 1001.25 and so 1001.
    const double product = double(value) * scale;
    if (product >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (product <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(product);
}

} // namespace

int dpiAt(const ScreenLookup& screens, const QPoint& point)
{
    int dpi = baseDpi;
    const ScreenInfo screen = screens.screenAt(point);
    if (screen.number >= 0 && screen.logicalDpiX > 0)
        dpi = screen.logicalDpiX;
    return dpi;
}

QPoint dpiPoint(bool modal, const QPoint& pt1, const QPoint& pt2)
{
    return modal ? pt2 : pt1;
}

double scaleFor(int dpi)
{
    return dpi == baseDpi ? baseScale : double(dpi) / baseDpi;
}

QString scaleText(double scale)
{
    return QString::number(scale, 'g', 6);
}

QSize scaledSize(qint64 width, qint64 height, double scale)
{
    return QSize(truncatedProduct(width, scale), truncatedProduct(height, scale));
}

QSize boundedSize(const QSize& size, const QRect& area)
{
    if (area.isEmpty())
        return size;
    return size.boundedTo(area.size());
}

QPoint position(const QSize& size, bool modal, const QPoint& pt1, const QPoint& pt2, const ScreenLookup& screens)
{
    qCDebug(lcBrowser) << "BrowserEngine::positionWindow" << "pt1: " << pt1 << "and pt2: " << pt2;

    const qint64 w = size.width();
    const qint64 h = size.height();
    qint64 x = pt1.x();
    qint64 y = pt1.y();

    const QRect area = screens.screenAt(pt2).availableGeometry;
    qCDebug(lcBrowser) << "Screen geometry: center: " << area.center();
    const qint64 left = area.left();
    const qint64 top = area.top();
    const qint64 right = area.right();
    const qint64 bottom = area.bottom();

    if (modal) {
        // A pt2 of (0, 0) counts as not given and centres the window on the available area.
        const QPoint centre = pt2.isNull() ? area.center() : pt2;
        x = qint64(centre.x()) - w / 2;
        y = qint64(centre.y()) - h / 2;
        if (x < left)
            x = left;
        if (x + w > right)
            x = right - w;
        if (y + h > bottom)
            y = bottom - h;
        // Checked after the bottom so that the top edge wins: a height of 1080 in rows 0 to 1079
        // gives y = -1 above, then 0 here.
        if (y < top)
            y = top;
    } else {
        // The window opens to the left of pt1. Without room there it starts at pt1 instead: with
        // pt1.x 300, width 400 and left 0, x goes from -100 to 300. Too low, it ends above pt2.
        x = qint64(pt1.x()) - w;
        y = pt1.y();
        qCDebug(lcBrowser) << "pos.rx(): " << x << "and rAvailable.left(): " << left;
        if (x < left)
            x = pt1.x();
        if (y + h > bottom)
            y = qint64(pt2.y()) - h;
    }

    const QPoint pos(saturated(x), saturated(y));
    qCDebug(lcBrowser) << "pos: " << pos;
    return pos;
}

} // namespace WindowPlacement
