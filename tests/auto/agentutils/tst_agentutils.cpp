/*
 * Runs the agent with the utils plug-in and checks what its explore request does with a URL. A
 * shell script named xdg-open, put first on the agent's PATH, writes its argument to a record
 * file, so the test can compare both the reply and the address handed on. Script, PATH and program
 * directory must be ready before the agent starts, since a process gets its environment at launch.
 * A second test starts the agent with --no-gui and expects the request to be refused.
 */
#include "AgentHarness.h"

#include <QDir>
#include <QFile>
#include <QTest>

// The agent opens a URL through xdg-open; a fake one first on PATH records what it was given.
class tst_AgentUtils : public QObject
{
    Q_OBJECT

private slots:
    void openUrl_data();
    void openUrl();
    void refusedWithoutGui();

private:
    static bool writeLauncher(const QString& dir, const QString& record);
};

bool tst_AgentUtils::writeLauncher(const QString& dir, const QString& record)
{
    QFile launcher(dir + QStringLiteral("/xdg-open"));
    if (!launcher.open(QIODevice::WriteOnly))
        return false;
    // The redirection creates the record even for an empty argument, so its mere existence shows
    // that the launcher ran. printf '%s' adds no newline, which lets the record equal the URL
    // exactly.
    launcher.write(QStringLiteral("#!/bin/sh\nprintf '%s' \"$1\" > '%1'\n").arg(record).toUtf8());
    launcher.close();
    return launcher.setPermissions(launcher.permissions() | QFileDevice::ExeOwner);
}

void tst_AgentUtils::openUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("opened");

    QTest::newRow("opened") << "https://www.example.com/buy?item=1" << R"({"messageId":5,"utils":{}})"
                            << "https://www.example.com/buy?item=1";
    QTest::newRow("no address") << "" << R"({"messageId":5,"status":"STATUS_INVALID_REQUEST","utils":{}})" << "";
    // An IPv6 host without its closing bracket does not parse; the desktop takes no such URL.
    const QString broken = QStringLiteral("http://") + QLatin1Char('[') + QStringLiteral("::1");
    QTest::newRow("refused by the desktop") << broken << R"({"messageId":5,"status":"STATUS_COMMAND_EXECUTION_ERROR","utils":{}})"
                                            << "";
}

void tst_AgentUtils::openUrl()
{
    QFETCH(QString, url);
    QFETCH(QString, reply);
    QFETCH(QString, opened);

    AgentHarness agent;
    const QString bin = agent.root() + QStringLiteral("/bin");
    const QString record = agent.root() + QStringLiteral("/opened");
    QVERIFY(QDir().mkpath(bin));
    QVERIFY(writeLauncher(bin, record));
    agent.environment().insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + agent.environment().value(QStringLiteral("PATH")));
    QVERIFY(agent.usePrivateProgramDir({AgentHarness::pluginPath(QStringLiteral("utils"))}));
    QVERIFY(agent.start());
    QVERIFY(agent.waitForTexts(1));

    QCOMPARE(agent.request(QStringLiteral(R"({"messageId":5,"utils":{"explore":{"url":"%1"}}})").arg(url), 5), reply);
    if (opened.isEmpty()) {
        QVERIFY(!QFile::exists(record));
    } else {
        // The launcher is a process of its own and may still be running when the reply arrives, so
        // the record is polled. A missing or still empty file reads as an empty string, which
        // never equals the non-empty address expected here.
        const auto recorded = [&record] {
            QFile file(record);
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        };
        QTRY_COMPARE(recorded(), opened);
    }
}

void tst_AgentUtils::refusedWithoutGui()
{
    AgentHarness agent;
    QVERIFY(agent.usePrivateProgramDir({AgentHarness::pluginPath(QStringLiteral("utils"))}));
    QVERIFY(agent.start({QStringLiteral("--no-gui")}));
    QVERIFY(agent.waitForTexts(1));

    const QString request = QStringLiteral(R"({"messageId":6,"utils":{"explore":{"url":"%1"}}})")
                                .arg(QStringLiteral("https://www.example.com/"));
    // This reply has no "utils" member, unlike the error replies in openUrl_data.
    QCOMPARE(agent.request(request, 6),
             QStringLiteral(R"({"messageId":6,"status":"STATUS_COMMAND_EXECUTION_ERROR"})"));
    QVERIFY(agent.output().contains(QStringLiteral("plugin utils initialization error: NoGUI mode is not supported")));
}

QTEST_GUILESS_MAIN(tst_AgentUtils)
#include "tst_agentutils.moc"
