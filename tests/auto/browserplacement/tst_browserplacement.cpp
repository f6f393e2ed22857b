// Scale and placement of the browser window as pure rules, over screens described in the test.

#include "ScreenLookup.h"
#include "WindowPlacement.h"

#include <QLoggingCategory>
#include <QTest>
#include <QVector>

#include <limits>

namespace {

// The whole area decides which screen a point is on; the available area, without the task bar, is
// what windows are placed in and bounded by.
struct Screen
{
    QRect geometry;
    QRect available;
    int dpi;
};

// Screens as the desktop widget numbers them: the one containing the point, else the primary.
class FakeScreens : public ScreenLookup
{
public:
    FakeScreens(QVector<Screen> screens, int primary = 0) : screens(std::move(screens)), primary(primary) {}

    // Looks for the first screen whose whole geometry holds the point, so a point on the task bar
    // still counts as on that screen. Without a match the primary's number stands.
    ScreenInfo screenAt(const QPoint& point) const override
    {
        int number = primary;
        for (int i = 0; i < screens.size(); ++i) {
            if (screens[i].geometry.contains(point)) {
                number = i;
                break;
            }
        }
        ScreenInfo info;
        // A primary of -1 or an empty list ends here, and the caller gets a default ScreenInfo
        // that stands for no screen at all.
        if (number < 0 || number >= screens.size())
            return info;
        info.number = number;
        info.logicalDpiX = screens[number].dpi;
        info.availableGeometry = screens[number].available;
        return info;
    }

private:
    QVector<Screen> screens;
    int primary;
};

// A 1920 x 1080 screen with a task bar of 40 pixels at the bottom: right 1919, bottom 1039.
const Screen mainScreen{ QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040), 96 };
// A second screen to the right at 144 DPI, with nothing reserved.
const Screen rightScreen{ QRect(1920, 0, 2560, 1440), QRect(1920, 0, 2560, 1440), 144 };

} // namespace

// Each test feeds table rows to the static functions of WindowPlacement, so neither a display nor
// a real window is needed. The expected values pin down the rounding and the order of the clamps
// as well as the plain cases.
class BrowserPlacementTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("agent.browser.debug=false")); }
    void position_data();
    void position();
    void scale_data();
    void scale();
    void sizeOnTheScreen_data();
    void sizeOnTheScreen();
    void dpiUnderPoint_data();
    void dpiUnderPoint();
};

void BrowserPlacementTest::position_data()
{
    QTest::addColumn<bool>("modal");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("pt1");
    QTest::addColumn<QPoint>("pt2");
    QTest::addColumn<QPoint>("expected");

    // For a modal window (0, 0) as the second point means none was given, and the first point is
    // ignored. The centre of the available area is (959, 519), which gives 959 - 250 = 709 and 519
    // - 187 = 332.
    QTest::newRow("modal, second point not given") << true << QSize(500, 375) << QPoint(1500, 900) << QPoint(0, 0)
                                                   << QPoint(709, 332);
    // Centring gives (1550, 813), which runs over both edges; the clamps bring it back to 1919 -
    // 500 = 1419 and 1039 - 375 = 664.
    QTest::newRow("modal near the bottom right") << true << QSize(500, 375) << QPoint() << QPoint(1800, 1000)
                                                 << QPoint(1419, 664);
    // Left of the point the window would start at 300 - 400 = -100, outside the area, so its left
    // edge goes on the point instead.
    QTest::newRow("modeless near the left edge") << false << QSize(400, 300) << QPoint(300, 200) << QPoint(300, 180)
                                                 << QPoint(300, 200);
    // The left side has room, 1000 - 400 = 600. The bottom would be 900 + 300 = 1200, past 1039,
    // so the window moves above the second point: 870 - 300 = 570.
    QTest::newRow("modeless near the bottom") << false << QSize(400, 300) << QPoint(1000, 900) << QPoint(1000, 870)
                                              << QPoint(600, 570);
    QTest::newRow("modal centred on its point") << true << QSize(500, 375) << QPoint() << QPoint(900, 500)
                                                << QPoint(650, 313);
    // Only (0, 0) counts as not given. Here centring gives (-250, -182), and both are clamped to
    // 0.
    QTest::newRow("modal (0, 5) is a point, clamped to the corner") << true << QSize(500, 375) << QPoint()
                                                                    << QPoint(0, 5) << QPoint(0, 0);
    // Halves are cut to 250 and 188 before they are subtracted: 1001 - 250 = 751 and 501 - 188 =
    // 313.
    QTest::newRow("modal odd size halves truncated") << true << QSize(501, 377) << QPoint() << QPoint(1001, 501)
                                                     << QPoint(751, 313);
    // When both sides cannot fit, the right edge wins over the left: 1919 - 2000 = -81.
    QTest::newRow("modal wider than the area keeps to the right edge") << true << QSize(2000, 300) << QPoint()
                                                                       << QPoint(0, 0) << QPoint(-81, 369);
    // Vertically it is the other way round: the top edge wins over the bottom, so the result is 0
    // and not 1039 - 1200 = -161.
    QTest::newRow("modal taller than the area keeps to the top edge") << true << QSize(300, 1200) << QPoint()
                                                                      << QPoint(0, 0) << QPoint(809, 0);
    // Moving above the second point gives 100 - 300 = -200, and no clamp follows for a modeless
    // window.
    QTest::newRow("modeless may run past the top") << false << QSize(400, 300) << QPoint(1000, 1000)
                                                   << QPoint(1000, 100) << QPoint(600, -200);
    QTest::newRow("modeless left of a point in the middle") << false << QSize(400, 300) << QPoint(1000, 200)
                                                            << QPoint(1000, 180) << QPoint(600, 200);
    // The second point lies on the right screen, whose area starts at 1920. The left position,
    // 600, is outside it, so x stays 1000; on the main screen it would have been 600. The bottom,
    // 1500, is past 1439, hence 1200 - 300 = 900.
    QTest::newRow("modeless area is the second point's screen") << false << QSize(400, 300) << QPoint(1000, 1200)
                                                                << QPoint(2500, 1200) << QPoint(1000, 900);
    // The right screen's inclusive edges are 4479 and 1439, so the clamps give 4479 - 500 = 3979
    // and 1439 - 375 = 1064.
    QTest::newRow("modal on the second screen") << true << QSize(500, 375) << QPoint(100, 100) << QPoint(4400, 1400)
                                                << QPoint(3979, 1064);
    QTest::newRow("modal on no screen uses the primary's area") << true << QSize(500, 375) << QPoint()
                                                                << QPoint(-3000, 300) << QPoint(0, 113);
    // Subtracting the width from the smallest int must not wrap round to a large positive number,
    // which would pass for a place inside the area. The left side counts as having no room, and x
    // stays on the point.
    QTest::newRow("extreme anchor points stay in range") << false << QSize(400, 300)
                                                         << QPoint(std::numeric_limits<int>::min(), 0)
                                                         << QPoint(0, std::numeric_limits<int>::min())
                                                         << QPoint(std::numeric_limits<int>::min(), 0);
    // The clamps against the inclusive right edge leave a window as wide as the area one pixel
    // past its left edge.
    QTest::newRow("modal as large as the area") << true << QSize(1920, 1040) << QPoint() << QPoint(0, 0)
                                                << QPoint(-1, 0);
    // Both coordinates would leave the int range if halves were subtracted or sizes added
    // carelessly; they must end at the left edge and at 1039 - 300 = 739.
    QTest::newRow("extreme anchor point, modal") << true << QSize(400, 300) << QPoint()
                                                 << QPoint(std::numeric_limits<int>::min(), std::numeric_limits<int>::max())
                                                 << QPoint(0, 739);
}

void BrowserPlacementTest::position()
{
    QFETCH(bool, modal);
    QFETCH(QSize, size);
    QFETCH(QPoint, pt1);
    QFETCH(QPoint, pt2);
    QFETCH(QPoint, expected);

    const FakeScreens screens({ mainScreen, rightScreen });
    QCOMPARE(WindowPlacement::position(size, modal, pt1, pt2, screens), expected);
}

void BrowserPlacementTest::scale_data()
{
    QTest::addColumn<int>("dpi");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QSize>("logical");
    QTest::addColumn<QSize>("pixels");

    QTest::newRow("96") << 96 << QStringLiteral("1") << QSize(450, 375) << QSize(450, 375);
    QTest::newRow("120") << 120 << QStringLiteral("1.25") << QSize(450, 375) << QSize(562, 468);
    QTest::newRow("144") << 144 << QStringLiteral("1.5") << QSize(450, 375) << QSize(675, 562);
    QTest::newRow("168") << 168 << QStringLiteral("1.75") << QSize(450, 375) << QSize(787, 656);
    QTest::newRow("192") << 192 << QStringLiteral("2") << QSize(450, 375) << QSize(900, 750);
    // 100 / 96 is 1.041666..., written with six significant digits. The size uses the unrounded
    // scale: 468.75 becomes 468 and 390.625 becomes 390.
    QTest::newRow("100 truncates") << 100 << QStringLiteral("1.04167") << QSize(450, 375) << QSize(468, 390);
    // A side that exceeds the int range after scaling stops at the largest int, and a side of 0
    // stays 0.
    QTest::newRow("huge size saturates") << 120 << QStringLiteral("1.25")
                                         << QSize(std::numeric_limits<int>::max(), 0)
                                         << QSize(std::numeric_limits<int>::max(), 0);
}

void BrowserPlacementTest::scale()
{
    QFETCH(int, dpi);
    QFETCH(QString, text);
    QFETCH(QSize, logical);
    QFETCH(QSize, pixels);

    const double scale = WindowPlacement::scaleFor(dpi);
    QCOMPARE(WindowPlacement::scaleText(scale), text);
    QCOMPARE(WindowPlacement::scaledSize(logical.width(), logical.height(), scale), pixels);
}

void BrowserPlacementTest::sizeOnTheScreen_data()
{
    QTest::addColumn<qint64>("width");
    QTest::addColumn<qint64>("height");
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QSize>("pixels");

    const QRect area = mainScreen.available;
    // 1536 x 832 at 1.25 fills the area exactly, so it is the largest request that is not cut.
    QTest::newRow("fits: as scaled") << qint64(1536) << qint64(832) << area << QSize(1920, 1040);
    // 1537 * 1.25 is 1921.25, truncated to 1921 and then cut to 1920. Each side is bounded by
    // itself: the height stays 500 * 1.25 = 625 and the proportions are not kept.
    QTest::newRow("a pixel too wide") << qint64(1537) << qint64(500) << area << QSize(1920, 625);
    QTest::newRow("a pixel too high") << qint64(600) << qint64(833) << area << QSize(750, 1040);
    QTest::newRow("100000 x 100000") << qint64(100000) << qint64(100000) << area << QSize(1920, 1040);
    // The sides are 64 bits wide so that values above the int range arrive whole; wrapped to 32
    // bits this width would turn negative.
    QTest::newRow("past 2^31, not wrapped") << qint64(3000000000) << qint64(200) << area << QSize(1920, 250);
    QTest::newRow("largest sides") << qint64(4294967295) << qint64(4294967295) << area << QSize(1920, 1040);
    QTest::newRow("the area of another screen") << qint64(4000) << qint64(100) << rightScreen.available
                                                 << QSize(2560, 125);
    // An empty rectangle sets no bound, which leaves just the saturation done by scaledSize.
    QTest::newRow("no area: saturated only") << qint64(3000000000) << qint64(200) << QRect()
                                             << QSize(std::numeric_limits<int>::max(), 250);
}

void BrowserPlacementTest::sizeOnTheScreen()
{
    QFETCH(qint64, width);
    QFETCH(qint64, height);
    QFETCH(QRect, area);
    QFETCH(QSize, pixels);

    // The order matters: scaling first saturates to the int range, then the result in pixels is
    // cut to the area, which is in pixels too.
    QCOMPARE(WindowPlacement::boundedSize(WindowPlacement::scaledSize(width, height, 1.25), area), pixels);
}

void BrowserPlacementTest::dpiUnderPoint_data()
{
    QTest::addColumn<bool>("modal");
    QTest::addColumn<QPoint>("pt1");
    QTest::addColumn<QPoint>("pt2");
    QTest::addColumn<int>("primary");
    QTest::addColumn<int>("dpi");

    // The two points lie on screens of different DPI, so this row and the next show which point
    // each kind of window uses.
    QTest::newRow("modeless takes the first point") << false << QPoint(2000, 10) << QPoint(10, 10) << 0 << 144;
    QTest::newRow("modal takes the second point") << true << QPoint(2000, 10) << QPoint(10, 10) << 0 << 96;
    // The primary is the second screen here, so 144 shows that the fallback follows the primary
    // and not the first screen in the list.
    QTest::newRow("no screen: the primary's") << true << QPoint() << QPoint(-500, -500) << 1 << 144;
    // With a primary of -1 the lookup finds nothing, and dpiAt must fall back to 96, which
    // scaleFor turns into a scale of 1.
    QTest::newRow("no screen at all: the base DPI") << false << QPoint(-500, -500) << QPoint() << -1 << 96;
}

void BrowserPlacementTest::dpiUnderPoint()
{
    QFETCH(bool, modal);
    QFETCH(QPoint, pt1);
    QFETCH(QPoint, pt2);
    QFETCH(int, primary);
    QFETCH(int, dpi);

    const FakeScreens screens({ mainScreen, rightScreen }, primary);
    QCOMPARE(WindowPlacement::dpiAt(screens, WindowPlacement::dpiPoint(modal, pt1, pt2)), dpi);
}

QTEST_GUILESS_MAIN(BrowserPlacementTest)
#include "tst_browserplacement.moc"
