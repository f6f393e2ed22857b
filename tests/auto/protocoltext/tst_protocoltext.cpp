/*
 * Checks the text that toString gives for three agent protocol enumerations, including numbers
 * that come out as Unknown. QtTest first runs the slot whose name ends in _data to build a table,
 * then runs the slot of the same name once per row. The tables carry each value as a plain int,
 * and the test body casts it to the enumeration only at the call.
 */
#include "ProtocolText.h"

#include <QtTest>

#include <limits>

class TestProtocolText : public QObject
{
    Q_OBJECT

private slots:
    void executionStatus_data();
    void executionStatus();
    void vamoEnvironment_data();
    void vamoEnvironment();
    void specialMessages_data();
    void specialMessages();
};

void TestProtocolText::executionStatus_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("text");

    QTest::newRow("ok") << 0 << "STATUS_OK";
    QTest::newRow("invalid request") << 1 << "STATUS_INVALID_REQUEST";
    QTest::newRow("execution error") << 2 << "STATUS_COMMAND_EXECUTION_ERROR";
    QTest::newRow("3") << 3 << "Unknown (3)";
    QTest::newRow("-1") << -1 << "Unknown (-1)";
    // The smallest int has no positive counterpart, so text built by negating the value first
    // would overflow here.
    QTest::newRow("smallest int") << std::numeric_limits<int>::min() << "Unknown (-2147483648)";
}

void TestProtocolText::executionStatus()
{
    QFETCH(int, value);
    QFETCH(QString, text);
    QCOMPARE(toString(agent::AgentExecutionStatus(value)), text);
}

void TestProtocolText::vamoEnvironment_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("text");

    QTest::newRow("production") << 0 << "PRD";
    QTest::newRow("staging") << 1 << "STG";
    QTest::newRow("development") << 2 << "DEV";
    QTest::newRow("7") << 7 << "Unknown (7)";
    QTest::newRow("-3") << -3 << "Unknown (-3)";
}

void TestProtocolText::vamoEnvironment()
{
    QFETCH(int, value);
    QFETCH(QString, text);
    QCOMPARE(toString(agent::VamoEnvironment(value)), text);
}

void TestProtocolText::specialMessages_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("text");

    // This overload is expected to give the bare number, without the Unknown wrapper of the other
    // two.
    QTest::newRow("reserved begin") << 0 << "0";
    QTest::newRow("push notification") << -1 << "-1";
    QTest::newRow("a push id that has no name") << -3 << "-3";
}

void TestProtocolText::specialMessages()
{
    QFETCH(int, value);
    QFETCH(QString, text);
    QCOMPARE(toString(agent::AgentSpecialMessages(value)), text);
}

QTEST_APPLESS_MAIN(TestProtocolText)

#include "tst_protocoltext.moc"
