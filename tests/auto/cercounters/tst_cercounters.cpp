/*
 * Tests how CerImplWin keeps its usage counters in QSettings and how it turns a locale name into
 * an LCID. The counter tests seed the settings through one QSettings object, let a reporter load
 * and save on construction and destruction, then read the result back through a fresh one. The
 * redirection in initTestCase must come before the first settings access, and init empties the
 * store before every test function and data row. The locale tests instead drive setLocale through
 * its argument, LC_ALL and LANG, and compare the name, the LCID and the warnings.
 */
#include "CerImplWin.h"
#include "MessageCapture.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const char* const kKeys[] = {"StartCount", "CrashCount", "CleanCloseCount", "UpTime", "CalcUpTime"};

using Counters = QMap<QString, QVariant>;

// Organisation, application, format and scope have to match what the reporter uses, otherwise
// seeded values are not loaded and stored() reads a different place.
std::unique_ptr<QSettings> store()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QStringLiteral("Kestrova"), QStringLiteral("Kestrova Licensing Manager"));
}

// A missing key also reads as 0, so a test that cares whether the key exists has to ask contains()
// as well. The default group is the version under which the reporter keeps its own counters.
qint64 stored(const QString& key, const QString& group = QStringLiteral("5.3.2.13"))
{
    const auto settings = store();
    return settings->value(group + QLatin1Char('/') + key).toLongLong();
}

void seed(const Counters& values, const QString& group = QStringLiteral("5.3.2.13"))
{
    const auto settings = store();
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings->setValue(group + QLatin1Char('/') + it.key(), it.value());
    settings->sync();
}

} // namespace

class TestCerCounters : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void firstStartIsStored();
    void storedValuesAreRead_data();
    void storedValuesAreRead();
    void cleanCloseAddsTimes();
    void otherVersionsAreUntouched();
    void setLocale_data();
    void setLocale();

private:
    QTemporaryDir m_config;
    QByteArray m_lcAll;
    QByteArray m_lang;
};

void TestCerCounters::initTestCase()
{
    // QSettings takes a new path only for objects created afterwards, so this runs before init
    // first calls store(). Without it the tests would clear the user's real settings wherever the
    // native format is file based.
    QVERIFY(m_config.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_config.path());
    m_lcAll = qgetenv("LC_ALL");
    m_lang = qgetenv("LANG");
}

void TestCerCounters::init()
{
    const auto settings = store();
    settings->clear();
    settings->sync();
}

// Runs even when a QCOMPARE has returned early from the test, which a restore at the end of
// setLocale would not.
void TestCerCounters::cleanup()
{
    qputenv("LC_ALL", m_lcAll);
    qputenv("LANG", m_lang);
}

void TestCerCounters::firstStartIsStored()
{
    const CerImplWin reporter;

    // The reporter is still alive here, so the 1 was written by its constructor and
    // CleanCloseCount is still 0.
    QCOMPARE(stored(QStringLiteral("StartCount")), 1);
    const auto settings = store();
    for (const char* key : {"CrashCount", "CleanCloseCount", "UpTime", "CalcUpTime"}) {
        QVERIFY2(settings->contains(QStringLiteral("5.3.2.13/") + QLatin1String(key)), key);
        QCOMPARE(stored(QLatin1String(key)), 0);
    }
    QCOMPARE(reporter.isEnabled(), false);
    QCOMPARE(reporter.locale(), QStringLiteral("en-US"));
    QCOMPARE(reporter.lcid(), 1033u);
}

void TestCerCounters::storedValuesAreRead_data()
{
    // The cell types must match the columns exactly, hence the explicit qint64 and QVariant
    // wrappers.
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<qint64>("loaded");

    QTest::newRow("text 12") << QVariant(QStringLiteral("12")) << qint64(12);
    QTest::newRow("text abc") << QVariant(QStringLiteral("abc")) << qint64(0);
    QTest::newRow("empty text") << QVariant(QString()) << qint64(0);
    // Negative values are loaded as they are: StartCount goes from -7 to -6 and the other four
    // stay at -7.
    QTest::newRow("negative") << QVariant(QStringLiteral("-7")) << qint64(-7);
    // Does not fit in 32 bits, so a counter narrowed to int on loading or saving would show.
    QTest::newRow("beyond 32 bits") << QVariant(qint64(9000000000LL)) << qint64(9000000000LL);
    QTest::newRow("fraction") << QVariant(QStringLiteral("1.5")) << qint64(0);
}

// Construction loads and saves back at once, so what is stored afterwards is what was read
// (the start count one more).
void TestCerCounters::storedValuesAreRead()
{
    QFETCH(QVariant, value);
    QFETCH(qint64, loaded);

    Counters values;
    // All five counters get the same value, so one row checks the conversion for each key.
    for (const char* key : kKeys)
        values.insert(QLatin1String(key), value);
    seed(values);

    const CerImplWin reporter;

    QCOMPARE(stored(QStringLiteral("StartCount")), loaded + 1);
    for (const char* key : {"CrashCount", "CleanCloseCount", "UpTime", "CalcUpTime"})
        QCOMPARE(stored(QLatin1String(key)), loaded);
}

void TestCerCounters::cleanCloseAddsTimes()
{
    seed({{QStringLiteral("StartCount"), 3}, {QStringLiteral("CrashCount"), 2},
          {QStringLiteral("CleanCloseCount"), 1}, {QStringLiteral("UpTime"), 1000},
          {QStringLiteral("CalcUpTime"), 1000}});

    // Held by pointer so that the test decides when the destructor runs and can look at the store
    // before and after.
    auto reporter = std::make_unique<CerImplWin>();
    QCOMPARE(stored(QStringLiteral("CleanCloseCount")), 1);
    // Destruction records the clean close: CleanCloseCount goes from 1 to 2 and the times grow
    // beyond the seeded 1000, while CrashCount stays at 2.
    reporter.reset();

    QCOMPARE(stored(QStringLiteral("StartCount")), 4);
    QCOMPARE(stored(QStringLiteral("CrashCount")), 2);
    QCOMPARE(stored(QStringLiteral("CleanCloseCount")), 2);
    QVERIFY(stored(QStringLiteral("UpTime")) > 1000);
    // Wall-clock time since this test process started, in 100-ns units: more than the
    // processor time, less than an hour.
    const qint64 calcUpTime = stored(QStringLiteral("CalcUpTime")) - 1000;
    QVERIFY(calcUpTime > 0);
    // One hour is 3600 s times 10,000,000 units of 100 ns, which gives 36,000,000,000.
    QVERIFY(calcUpTime < 36000000000LL);
}

void TestCerCounters::otherVersionsAreUntouched()
{
    seed({{QStringLiteral("StartCount"), 40}, {QStringLiteral("CrashCount"), 41}}, QStringLiteral("5.3.2.12"));
    seed({{QStringLiteral("StartCount"), 50}}, QStringLiteral("6.0.0.1"));

    // The temporary is destroyed at the end of this statement, so an explicit save and a
    // destructor run both happen before the checks. Together they must still count one start and
    // one close.
    CerImplWin().saveCounters();

    QCOMPARE(stored(QStringLiteral("StartCount")), 1);
    QCOMPARE(stored(QStringLiteral("CleanCloseCount")), 1);
    QCOMPARE(stored(QStringLiteral("StartCount"), QStringLiteral("5.3.2.12")), 40);
    QCOMPARE(stored(QStringLiteral("CrashCount"), QStringLiteral("5.3.2.12")), 41);
    QCOMPARE(stored(QStringLiteral("StartCount"), QStringLiteral("6.0.0.1")), 50);
    // The two seeded versions plus the reporter's own group.
    QCOMPARE(store()->childGroups().size(), 3);
    // stored() would return 0 for an absent key too, so only contains() proves that nothing was
    // added to the older group.
    QVERIFY(!store()->contains(QStringLiteral("5.3.2.12/CleanCloseCount")));
}

// With an empty name the LCID comes from the environment while locale() stays empty, which is why
// those rows expect "" next to a real LCID. A bare literal enters a row as QString, so the
// environment columns need the QByteArray wrapper.
void TestCerCounters::setLocale_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("lcAll");
    QTest::addColumn<QByteArray>("lang");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<quint32>("lcid");
    QTest::addColumn<bool>("warns");

    // Each row starts from ko-KR (1042), so that a kept LCID shows.
    QTest::newRow("de_DE") << "de_DE" << QByteArray() << QByteArray() << "de-DE" << 1031u << false;
    QTest::newRow("fr-FR") << "fr-FR" << QByteArray() << QByteArray() << "fr-FR" << 1036u << false;
    QTest::newRow("es_ES") << "es_ES" << QByteArray() << QByteArray() << "es-ES" << 3082u << false;
    QTest::newRow("zh_TW") << "zh_TW" << QByteArray() << QByteArray() << "zh-TW" << 1028u << false;
    QTest::newRow("pt_BR") << "pt_BR" << QByteArray() << QByteArray() << "pt-BR" << 1046u << false;
    QTest::newRow("case ignored") << "EN-gb" << QByteArray() << QByteArray() << "EN-gb" << 2057u << false;
    QTest::newRow("script") << "sr_Latn_RS" << QByteArray() << QByteArray() << "sr-Latn-RS" << 9242u << false;
    QTest::newRow("unknown xx_YY") << "xx_YY" << QByteArray() << QByteArray() << "xx-YY" << 1042u << true;
    QTest::newRow("empty: LANG") << "" << QByteArray() << QByteArray("de_DE.UTF-8") << "" << 1031u << false;
    // Both variables are set to different languages: 1041 shows that LC_ALL won, 1031 would mean
    // LANG was used.
    QTest::newRow("empty: LC_ALL first") << "" << QByteArray("ja_JP.UTF-8") << QByteArray("de_DE.UTF-8")
                                         << "" << 1041u << false;
    QTest::newRow("empty: modifier") << "" << QByteArray() << QByteArray("it_IT@euro") << "" << 1040u << false;
    QTest::newRow("empty: C locale") << "" << QByteArray() << QByteArray("C") << "" << 1033u << false;
    QTest::newRow("empty: nothing set") << "" << QByteArray() << QByteArray() << "" << 1033u << false;
    QTest::newRow("empty: unknown") << "" << QByteArray() << QByteArray("xx_YY.UTF-8") << "" << 1042u << true;
}

void TestCerCounters::setLocale()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, lcAll);
    QFETCH(QByteArray, lang);
    QFETCH(QString, locale);
    QFETCH(quint32, lcid);
    QFETCH(bool, warns);

    CerImplWin reporter;
    reporter.setLocale(QStringLiteral("ko-KR"));
    QCOMPARE(reporter.lcid(), 1042u);

    // Set only after the reporter exists and holds ko-KR, so that just the call under test sees
    // these values.
    qputenv("LC_ALL", lcAll);
    qputenv("LANG", lang);
    QStringList warnings;
    {
        // The capture lasts only for this block, so the messages are copied out before it ends and
        // the comparisons run without it.
        const MessageCapture capture(QtWarningMsg, "agent.app");
        reporter.setLocale(name);
        warnings = capture.messages();
    }

    // The warning quotes the name after underscores became hyphens: xx_YY is reported as "xx-YY",
    // and an unknown LANG with an empty name gives empty quotes.
    QCOMPARE(warnings, warns ? QStringList(QStringLiteral("unable to get locale info for locale: \"%1\"").arg(locale))
                             : QStringList());
    QCOMPARE(reporter.locale(), locale);
    QCOMPARE(reporter.lcid(), lcid);
}

QTEST_GUILESS_MAIN(TestCerCounters)
#include "tst_cercounters.moc"
