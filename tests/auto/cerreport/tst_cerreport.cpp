/*
 * Builds the sender's argument list with CerImplWin and compares it with fixed values.
 * initTestCase() moves the settings into a private directory and installs FixedFacts, so that the
 * user's settings and the machine's identity do not show in the results. init() then puts back the
 * counters, an empty temporary directory and TMPDIR before each row, since rows alter them. A row
 * of argument_data() carries a Setup function, which argument() applies to a new reporter before
 * it asks for the list.
 */
#include "CerImplWin.h"
#include "FileLocations.h"
#include "MessageCapture.h"
#include "UserIdentity.h"

#include <QCryptographicHash>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace {

class FixedFacts : public Platform::IdentityFacts
{
public:
    bool productId(QByteArray* bytes) const override
    {
        *bytes = "3d1219c7c4c5404aaa1f6d2a48adfda4\n";
        return true;
    }
    // The serial is hashed as its four bytes from the lowest up: 0xA1B2C3D4 is expected as D4 C3
    // B2 A1.
    bool volumeSerial(quint32* serial) const override
    {
        *serial = 0xA1B2C3D4;
        return true;
    }
    // A fact that cannot be had: the user ID then has UNKNOWN as its third part in place of a
    // digest.
    bool userName(QString*) const override { return false; }
};

QString digest(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toUpper());
}

using Setup = std::function<void(CerImplWin&)>;

} // namespace

// QVariant, which carries the data rows, needs the type declared as a metatype, and the macro has
// to stand outside any namespace.
Q_DECLARE_METATYPE(Setup)

// The sender's argument list as the crash path builds it, from a reporter whose program
// directory is this test's (no "CER" there) and whose temporary directory is private.
class TestCerReport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void switchesInOrder();
    void argument_data();
    void argument();
    void debugLineHoldsTheWholeList();

private:
    QTemporaryDir m_dir;
    // setIdentityFacts() is given this object's address, so cleanupTestCase() has to take it back
    // before the object goes.
    FixedFacts m_facts;
};

void TestCerReport::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("config")));
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("tmp")));
    // Has to come before the first QSettings object here, as setPath() does not affect existing
    // ones; otherwise init() would clear the user's own settings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.filePath(QStringLiteral("config")));
    QVERIFY2(!QDir(appDir()).exists(QStringLiteral("CER")), "the test's program directory has no CER");
    Platform::setIdentityFacts(&m_facts);
}

void TestCerReport::init()
{
    // Rows leave a file or a dangling link at the dump's path and change TMPDIR, so each starts
    // from an empty directory and a reset variable. The mkpath() call recreates the directory just
    // removed.
    QDir tmp(m_dir.filePath(QStringLiteral("tmp")));
    QVERIFY(tmp.removeRecursively() && tmp.mkpath(QStringLiteral(".")));
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Kestrova"),
                       QStringLiteral("Kestrova Licensing Manager"));
    settings.clear();
    // The stored 6 is expected as a session_start_count of 7, one more, while the clean closes
    // stay at 3.
    settings.setValue(QStringLiteral("5.3.2.13/StartCount"), 6);
    settings.setValue(QStringLiteral("5.3.2.13/CrashCount"), 2);
    settings.setValue(QStringLiteral("5.3.2.13/CleanCloseCount"), 3);
    settings.setValue(QStringLiteral("5.3.2.13/UpTime"), 123456789);
    settings.setValue(QStringLiteral("5.3.2.13/CalcUpTime"), 9000000000LL);
}

void TestCerReport::cleanupTestCase()
{
    Platform::setIdentityFacts(nullptr);
}

void TestCerReport::switchesInOrder()
{
    const CerImplWin reporter;
    const QStringList arguments = reporter.reporterArguments();

    // Twelve switches with a value each. An empty value still takes its place, otherwise the pairs
    // behind it would shift and the even positions would no longer hold switches.
    QCOMPARE(arguments.size(), 24);
    QStringList switches;
    for (int i = 0; i < arguments.size(); i += 2)
        switches.append(arguments.at(i));
    QCOMPARE(switches, QStringList({"/APPXML", "/DMP", "/FRNTOKEN", "/CALUPTIME", "/COUNT", "/APPLOCALEID",
                                    "/QJ7USERID", "/FEATURENAME", "/FEATUREVER", "/APPCDATA", "/SERIALNUM",
                                    "/CERSETTINGSPATH"}));
}

void TestCerReport::argument_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("value");

    const Setup none = [](CerImplWin&) {};
    const QString productInformation = QStringLiteral(
        "\"<ProductInformation name=\"Kestrova Licensing Manager\" build_version=\"5.3.2.13\" "
        "registry_version=\"VRNV2\" registry_localeID=\"%1\" uptime=\"123456789\" session_start_count=\"7\" "
        "session_clean_close_count=\"3\" current_session_length=\"0\"  />\"");

    QTest::newRow("product information") << none << "/APPXML" << productInformation.arg(1033);
    QTest::newRow("product information, locale") << Setup([](CerImplWin& r) { r.setLocale("ja_JP"); })
                                                 << "/APPXML" << productInformation.arg(1041);
    // Qt Test runs this function before init() for its rows, so canonicalPath() relies on the
    // directory being there since initTestCase(); for a missing one it would be empty. No dump
    // exists in this row, and the path is still given in full.
    QTest::newRow("dump in the temporary directory")
        << none << "/DMP"
        << QDir(m_dir.filePath(QStringLiteral("tmp"))).canonicalPath() + QStringLiteral("/KrvaLicensingAgent.dmp");
    // Where the dump would have been: the same path as the writer's, absolute.
    QTest::newRow("dump in a temporary directory that does not exist")
        << Setup([this](CerImplWin&) { qputenv("TMPDIR", QFile::encodeName(m_dir.filePath(QStringLiteral("gone/")))); })
        << "/DMP" << m_dir.filePath(QStringLiteral("gone/KrvaLicensingAgent.dmp"));
    // Before the dump is written, or when it could not be: nothing that this process did not write.
    QTest::newRow("no dump written, a file at the dump's path")
        << Setup([this](CerImplWin&) { QFile(m_dir.filePath(QStringLiteral("tmp/KrvaLicensingAgent.dmp"))).open(QIODevice::WriteOnly); })
        << "/DMP" << "";
    // A check that follows links would find nothing here, as the target is missing; the link still
    // counts as something at the path.
    QTest::newRow("no dump written, a dangling link at the dump's path")
        << Setup([this](CerImplWin&) { QFile::link(QStringLiteral("nowhere"), m_dir.filePath(QStringLiteral("tmp/KrvaLicensingAgent.dmp"))); })
        << "/DMP" << "";
    QTest::newRow("dump in a relative temporary directory")
        << Setup([](CerImplWin&) { qputenv("TMPDIR", "relative/tmp"); }) << "/DMP"
        << QDir::current().filePath(QStringLiteral("relative/tmp/KrvaLicensingAgent.dmp"));
    // Not Qt's name of a resource: a folder of the current directory.
    QTest::newRow("dump in a relative temporary directory beginning with a colon")
        << Setup([](CerImplWin&) { qputenv("TMPDIR", ":tmp"); }) << "/DMP"
        << QDir::currentPath() + QStringLiteral("/:tmp/KrvaLicensingAgent.dmp");
    QTest::newRow("product file without CER, backslashes")
        << none << "/FRNTOKEN" << QString(appDir() + QStringLiteral("/fernsheet.xml")).replace('/', '\\');
    QTest::newRow("calculated up-time") << none << "/CALUPTIME" << "9000000000";
    QTest::newRow("crash count") << none << "/COUNT" << "2";
    QTest::newRow("default LCID") << none << "/APPLOCALEID" << "1033";
    QTest::newRow("LCID of de_DE") << Setup([](CerImplWin& r) { r.setLocale("de_DE"); }) << "/APPLOCALEID" << "1031";
    QTest::newRow("user id, ampersands escaped")
        << none << "/QJ7USERID"
        << digest("3d1219c7c4c5404aaa1f6d2a48adfda4\n") + QStringLiteral("&amp;")
               + digest(QByteArray("\xD4\xC3\xB2\xA1", 4)) + QStringLiteral("&amp;UNKNOWN");
    QTest::newRow("empty product name") << none << "/FEATURENAME" << "";
    QTest::newRow("product name as UTF-8")
        << Setup([](CerImplWin& r) { r.setProductName("Caf\xC3\xA9 & Co"); }) << "/FEATURENAME" << QStringLiteral("Café & Co");
    // The explicit length of 8 gets the NUL into the string; a plain literal would already end
    // there.
    QTest::newRow("product name cut at NUL")
        << Setup([](CerImplWin& r) { r.setProductName(std::string("Pro\0duct", 8)); }) << "/FEATURENAME" << "Pro";
    QTest::newRow("product name replaced by empty")
        << Setup([](CerImplWin& r) { r.setProductName("Old"); r.setProductName(""); }) << "/FEATURENAME" << "";
    QTest::newRow("product version") << Setup([](CerImplWin& r) { r.setProductVersion("2024.1"); })
                                     << "/FEATUREVER" << "2024.1";
    QTest::newRow("licence name") << Setup([](CerImplWin& r) { r.setLicenseName("Site <Team>"); })
                                  << "/APPCDATA" << "Site <Team>";
    QTest::newRow("default serial number") << none << "/SERIALNUM" << "SERIAL-NUMBER-UNKNOWN";
    QTest::newRow("empty serial number") << Setup([](CerImplWin& r) { r.setSerialNumber("X-1"); r.setSerialNumber(""); })
                                         << "/SERIALNUM" << "SERIAL-NUMBER-UNKNOWN";
    QTest::newRow("serial number") << Setup([](CerImplWin& r) { r.setSerialNumber("ABC-123"); })
                                   << "/SERIALNUM" << "ABC-123";
    QTest::newRow("settings path")
        << none << "/CERSETTINGSPATH"
        << "SOFTWARE\\Kestrova\\Kestrova Licensing Manager\\5.3.2.13\\Dovrenkey\\CustomerErrorReport";
}

void TestCerReport::argument()
{
    QFETCH(Setup, setup);
    QFETCH(QString, option);
    QFETCH(QString, value);

    CerImplWin reporter;
    // Runs after the constructor, so a TMPDIR changed here counts only if the path is worked out
    // when the list is built.
    setup(reporter);
    const QStringList arguments = reporter.reporterArguments();

    const int index = arguments.indexOf(option);
    // An even index is a switch's place, so a value that happens to equal the option's text is not
    // taken for it.
    QVERIFY(index >= 0 && index % 2 == 0);
    QCOMPARE(arguments.value(index + 1), value);
}

void TestCerReport::debugLineHoldsTheWholeList()
{
    const CerImplWin reporter;
    QStringList arguments;
    QStringList debugLines;
    {
        const MessageCapture capture(QtDebugMsg, "agent.app");
        arguments = reporter.reporterArguments();
        debugLines = capture.messages();
    }

    QString expected;
    // The temporary QDebug writes the list out by the end of the statement, with a trailing space
    // that trimmed() removes. The list has to arrive as one single message.
    QDebug(&expected) << arguments;
    QCOMPARE(debugLines, QStringList(expected.trimmed()));
}

QTEST_GUILESS_MAIN(TestCerReport)
#include "tst_cerreport.moc"
