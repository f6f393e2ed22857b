/*
 * Drives a Messenger over real local sockets against a ServiceDouble that speaks the service's
 * side, or a SilentPeer that does not complete the handshake. Most tests make a double, build a
 * messenger with a ping interval and a pong timeout in seconds, open the link through connectLink
 * and then watch signals on both ends. Texts travel as base64 of AES-256-CBC, and the fixed key
 * and IV below let the tests build and open such frames themselves. Keep-alive activity is read
 * from the log: initTestCase installs a message handler that diverts the agent's lines into one
 * shared recorder, which init empties before each test.
 */
#include "MaskGenerator.h"
#include "Messenger.h"
#include "QAESEncryption.h"
#include "ServiceDouble.h"
#include "SilentPeer.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTcpServer>
#include <QtTest>

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include <memory>
#include <string>

namespace {

// The 32 characters serve directly as the 32 bytes of the AES-256 key, and the 16 of the IV as one
// block; they are not read as hex digits. Both have to equal what the messenger uses, since
// roundTrip opens the agent's frames with them and encryptedFrame builds frames for the agent to
// open.
const QByteArray kKey = "7bE41aC90d5F3e28A6c1B9d04eF2a7C3";
const QByteArray kIv = "5Dc8A0e3F91b27B6";

// Collects the agent's log lines, so that keep-alive handlers can be counted.
class LogRecorder : public QObject
{
    Q_OBJECT

public:
    // One recorder serves the whole run, because a message handler is a plain function and has no
    // object to carry state. It is created on first use. Nothing locks m_lines, so lines have to
    // be logged on the thread that reads them.
    static LogRecorder& instance()
    {
        static LogRecorder recorder;
        return recorder;
    }

    // Compares whole lines, so a line with extra text around the expected words is not counted.
    int count(const QString& line) const { return m_lines.count(line); }
    void clear() { m_lines.clear(); }

    void record(const QString& line)
    {
        m_lines << line;
        // Emitted after the line is stored, so whoever is woken by the signal already finds it in
        // count().
        emit logged(line);
    }

signals:
    void logged(const QString& line);

private:
    QStringList m_lines;
};

// Null until initTestCase stores the handler it replaced; the check in recordingHandler covers a
// message that comes in before that.
QtMessageHandler previousHandler = nullptr;

// Lines of the agent's category end here and do not reach the test output. Everything else goes on
// to the handler that was installed before, so QtTest's and Qt's own messages still appear.
void recordingHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (context.category && qstrcmp(context.category, "agent.app") == 0)
        LogRecorder::instance().record(message);
    else if (previousHandler)
        previousHandler(type, context, message);
}

// Decrypts with Crypto++ instead of the QAESEncryption class used elsewhere in these tests, so a
// mistake shared by encoding and decoding in that class cannot cancel itself out. Bad padding
// makes Crypto++ throw, which fails the test as well.
QByteArray cryptoppDecrypt(const QByteArray& cipher)
{
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption(
        reinterpret_cast<const CryptoPP::byte*>(kKey.constData()), size_t(kKey.size()),
        reinterpret_cast<const CryptoPP::byte*>(kIv.constData()));
    std::string out;
    // The argument true pumps the whole input through during construction, so the result is
    // complete once this statement ends. The source owns the filter and the filter owns the sink,
    // hence the bare new without a delete; the sink merely refers to out.
    CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte*>(cipher.constData()), size_t(cipher.size()), true,
        new CryptoPP::StreamTransformationFilter(decryption, new CryptoPP::StringSink(out),
                                                 CryptoPP::StreamTransformationFilter::PKCS_PADDING));
    // The length is passed along so that NUL bytes in the plain text survive.
    return QByteArray(out.data(), int(out.size()));
}

// The whole of the bytes as text: Qt 5's QString::fromUtf8(QByteArray) would stop at a NUL.
QString wholeText(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes.constData(), bytes.size());
}

// Takes raw bytes rather than a QString, which lets a test put a NUL or invalid UTF-8 inside a
// frame that is otherwise correctly encrypted.
QString encryptedFrame(const QByteArray& plain)
{
    return QString::fromLatin1(
        QAESEncryption::encode(QAESEncryption::Aes256, QAESEncryption::Cbc, plain, kKey, kIv, QAESEncryption::Pkcs7)
            .toBase64());
}

// Listening without a port number makes the system choose a free one. The server is destroyed on
// return, so nothing listens there any more and a connection to that port is refused.
quint16 unusedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

// These must match the logged text to the letter, as the recorder compares complete lines.
const QString kPing = QStringLiteral("Ping KrvaLicensingService");
const QString kPong = QStringLiteral("Pong received.");
const QString kNoPong = QStringLiteral("Pong not received. Disconnecting...");

} // namespace

class TestMessenger : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void roundTrip_data();
    void roundTrip();
    void garbledFrame_data();
    void garbledFrame();
    void keepAlive_data();
    void keepAlive();
    void noKeepAliveWithoutInterval();
    void failedOpening_data();
    void failedOpening();
    void unansweredOpeningWithoutPongTimeout();
    void closingHandshake_data();
    void closingHandshake();
    void reconnection_data();
    void reconnection();
    void nothingOfAConnectionOutlivesItsEnd();
    void destroyedWhileConnected();
    void masks();

private:
    // Connects the messenger to the double and waits until both sides see the link.
    bool connectLink(Messenger& messenger, ServiceDouble& service);
};

void TestMessenger::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("agent.app.debug=true"));
    previousHandler = qInstallMessageHandler(recordingHandler);
}

void TestMessenger::init()
{
    LogRecorder::instance().clear();
}

// Returns false if either side has not seen the link within 5 s, so callers wrap it in QVERIFY. It
// can be called again on the same messenger after a disconnection, which the reconnection tests
// rely on.
bool TestMessenger::connectLink(Messenger& messenger, ServiceDouble& service)
{
    // The spy exists before the call, so a signal emitted during connectToService would not be
    // missed. That is also why the count is looked at first: wait() returns true just for a
    // further emission.
    QSignalSpy connected(&messenger, &Messenger::connected);
    messenger.connectToService(service.url());
    // The agent can report the link before the double has taken up its client, and sending from
    // the double at that point would have no one to send to. Hence the second wait.
    return (connected.count() > 0 || connected.wait(5000)) && QTest::qWaitFor([&] { return service.hasClient(); }, 5000);
}

void TestMessenger::roundTrip_data()
{
    QTest::addColumn<QString>("text");

    // An empty text still makes a frame: the padding alone fills one block of 16 bytes.
    QTest::newRow("empty") << QString();
    QTest::newRow("a request") << QStringLiteral(R"({"messageId":12,"init":{"sdkId":"4242","locale":"en-US"}})");
    // These three rows sit around the block size. 15 bytes leave room for one byte of padding and
    // give 16, while 16 bytes need a whole further block and give 32, as do 17.
    QTest::newRow("15 bytes") << QStringLiteral("fifteen bytes!!");
    QTest::newRow("16 bytes") << QStringLiteral("sixteen bytes!!!");
    QTest::newRow("17 bytes") << QStringLiteral("seventeen bytes!!");
    // Here the UTF-8 size differs from the number of characters, and the last symbol takes two
    // UTF-16 units, so a mix-up of the two lengths would show.
    QTest::newRow("non-ASCII") << QStringLiteral(u"{\"text\":\"Grüße, 東京 \U0001F600\"}");
    // Larger than one frame of the client socket, so it arrives fragmented.
    QTest::newRow("400 KB") << QString(400 * 1024, QLatin1Char('x'));
}

// Agent to service and back, and the agent's frame checked against an independent cipher.
void TestMessenger::roundTrip()
{
    QFETCH(QString, text);

    ServiceDouble service;
    QVERIFY(service.listen());
    // With 60 s between pings the keep-alive does not come into play while this test runs.
    Messenger messenger(60, 15);
    QVERIFY(connectLink(messenger, service));

    QSignalSpy atService(&service, &ServiceDouble::textReceived);
    messenger.onSendData(text);
    QVERIFY(atService.wait(5000));
    QCOMPARE(service.receivedTexts(), QStringList { text });

    // The received frame is taken as it came over the wire, before the double's own decoding, so
    // the agent's encryption is judged by itself.
    const QByteArray cipher = QByteArray::fromBase64(service.receivedFrames().constFirst().toLatin1());
    // PKCS#7 adds between 1 and 16 bytes. For 15 bytes this is (0 + 1) * 16 = 16, for 16 bytes (1
    // + 1) * 16 = 32, and for the 409600 bytes of the large row 409616.
    const int expectedSize = (text.toUtf8().size() / 16 + 1) * 16;
    QCOMPARE(cipher.size(), expectedSize);
    QCOMPARE(cryptoppDecrypt(cipher), text.toUtf8());

    QSignalSpy atAgent(&messenger, &Messenger::textMessageReceived);
    QVERIFY(service.sendText(text));
    // Key and IV are the same in both directions, so the agent has to understand what it sent
    // itself. Two texts are therefore expected below.
    QVERIFY(service.sendFrame(service.receivedFrames().constFirst())); // the agent's own frame
    QTRY_COMPARE_WITH_TIMEOUT(atAgent.count(), 2, 5000);
    // A null and an empty QString compare equal, so the empty row passes whichever of the two is
    // delivered.
    QCOMPARE(atAgent.at(0).at(0).toString(), text);
    QCOMPARE(atAgent.at(1).at(0).toString(), text);

    // The same pair of operations called directly, with no socket or base64 in between.
    QCOMPARE(QString::fromUtf8(messenger.decrypt(messenger.encrypt(text.toUtf8()))), text);
}

void TestMessenger::garbledFrame_data()
{
    QTest::addColumn<QString>("frame");
    QTest::addColumn<QString>("expected");

    const QByteArray request = R"({"messageId":5,"exit":{}})";
    const QString valid = ServiceDouble::encodeFrame(QString::fromLatin1(request));
    // Encrypted correctly but with a key the agent does not have. The agent cannot tell and gets
    // some bytes out, so the expected text is worked out by doing the same wrong decryption here.
    const QByteArray wrongKey = QAESEncryption::encode(QAESEncryption::Aes256, QAESEncryption::Cbc, request,
                                                       QByteArray(32, 'k'), kIv, QAESEncryption::Pkcs7);
    const QByteArray wrongKeyPlain = QAESEncryption::removePadding(
        QAESEncryption::decode(QAESEncryption::Aes256, QAESEncryption::Cbc, wrongKey, kKey, kIv, QAESEncryption::Pkcs7),
        QAESEncryption::Pkcs7);
    // Guards the row itself: if the wrong key gave the request back, the comparison in
    // garbledFrame would prove nothing.
    QVERIFY(wrongKeyPlain != request);
    // A block whose last byte is no PKCS#7 fill comes out unchanged.
    const QByteArray noFill = QByteArray("fifteen chars!!") + '\0';
    // The plain text is exactly 16 bytes, so encoding appends a second block made of padding
    // alone. In CBC the first block does not depend on later ones, so keeping the first 16 bytes
    // leaves a decryptable message without any padding.
    const QByteArray noFillCipher = QAESEncryption::encode(QAESEncryption::Aes256, QAESEncryption::Cbc, noFill,
                                                           kKey, kIv, QAESEncryption::Pkcs7).left(16);

    // A NUL is carried like any other character, so the receiver sees the text is no JSON.
    const QByteArray withNul = QByteArray(R"({"messageId":33,"init":{"sdkId":"1"}})") + '\0' + "garbage";

    QTest::newRow("empty frame") << QString() << QString();
    // Qt's default base64 decoding skips foreign characters, so this is not simply empty: the 14
    // usable characters give 10 bytes, which is no whole block.
    QTest::newRow("not base64") << QStringLiteral("~~ not base64 at all ~~") << QString();
    // 20 bytes are one block and a quarter, so the length alone rules out decryption and the text
    // delivered is empty.
    QTest::newRow("partial block") << QString::fromLatin1(QByteArray(20, 'p').toBase64()) << QString();
    // The request has 25 bytes, which become 32 encrypted and 44 characters in base64. Without the
    // last 8 there are 36 characters, or 27 bytes, again no multiple of 16.
    QTest::newRow("truncated frame") << valid.left(valid.size() - 8) << QString();
    QTest::newRow("wrong key") << QString::fromLatin1(wrongKey.toBase64()) << wholeText(wrongKeyPlain);
    QTest::newRow("no fill") << QString::fromLatin1(noFillCipher.toBase64()) << wholeText(noFill);
    QTest::newRow("NUL inside the text") << encryptedFrame(withNul) << wholeText(withNul);
    // The explicit length is needed because a QByteArray built from a plain C string would end at
    // the leading NUL and be empty.
    QTest::newRow("NUL first") << encryptedFrame(QByteArray("\0{}", 3)) << QChar(0) + QStringLiteral("{}");
    // Six bytes: the two that cannot occur in UTF-8 give one replacement character each, the NUL
    // stays, and the final lead byte without its continuation gives one more.
    QTest::newRow("invalid UTF-8 becomes replacement characters")
        << encryptedFrame(QByteArray("a\xff\xfe\0b\xc3", 6))
        << QStringLiteral(u"a\uFFFD\uFFFD") + QChar(0) + QStringLiteral(u"b\uFFFD");
}

// A frame that does not decode still gives one text, and the link carries on.
void TestMessenger::garbledFrame()
{
    QFETCH(QString, frame);
    QFETCH(QString, expected);

    ServiceDouble service;
    QVERIFY(service.listen());
    Messenger messenger(60, 15);
    QVERIFY(connectLink(messenger, service));

    QSignalSpy atAgent(&messenger, &Messenger::textMessageReceived);
    QVERIFY(service.sendFrame(frame));
    // A good text sent right behind the bad frame. Its arrival as the second of exactly two shows
    // that the bad frame produced one text, neither none nor several, and did not break the
    // connection.
    QVERIFY(service.sendText(QStringLiteral("after")));
    QTRY_COMPARE_WITH_TIMEOUT(atAgent.count(), 2, 5000);
    QCOMPARE(atAgent.at(0).at(0).toString(), expected);
    QCOMPARE(atAgent.at(1).at(0).toString(), QStringLiteral("after"));
}

void TestMessenger::keepAlive_data()
{
    QTest::addColumn<int>("pingInterval");
    QTest::addColumn<int>("pongTimeout");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<int>("pings");
    QTest::addColumn<bool>("closed");

    QTest::newRow("answered pings keep the link") << 1 << 1 << true << 2 << false;
    // The ping goes out at 2 s and the pong timer of 1 s runs out at 3 s, before the next ping at
    // 4 s could restart it.
    QTest::newRow("silent peer closed with 1000") << 2 << 1 << false << 1 << true;
    // Every ping restarts the pong timer, so the time-out never runs out.
    QTest::newRow("silent peer, time-out not shorter than the interval") << 1 << 2 << false << 4 << false;
    // 4294968 s in milliseconds wraps to 704 in 32 bits.
    QTest::newRow("silent peer, time-out beyond an int of milliseconds") << 1 << 4294968 << false << 2 << false;
}

void TestMessenger::keepAlive()
{
    QFETCH(int, pingInterval);
    QFETCH(int, pongTimeout);
    QFETCH(bool, answered);
    QFETCH(int, pings);
    QFETCH(bool, closed);

    ServiceDouble service;
    QVERIFY(service.listen());
    // Set before connecting, so that the first ping already meets the chosen behaviour.
    service.setAnswerPings(answered);
    Messenger messenger(pingInterval, pongTimeout);
    QSignalSpy disconnected(&messenger, &Messenger::disconnected);
    QVERIFY(connectLink(messenger, service));

    // The limit leaves two intervals to spare: 4 pings at 1 s may take up to 6 s.
    QTRY_COMPARE_WITH_TIMEOUT(service.pingCount(), pings, (pings + 2) * pingInterval * 1000);
    // One line per ping at the service; a handler connected twice would log twice as many.
    QCOMPARE(LogRecorder::instance().count(kPing), pings);
    if (answered)
        QTRY_COMPARE_WITH_TIMEOUT(LogRecorder::instance().count(kPong), pings, 2000);
    else
        QCOMPARE(LogRecorder::instance().count(kPong), 0);

    if (closed) {
        // The last ping has only just been seen and its pong timer is still running, so the signal
        // is yet to come and wait() can catch it.
        QVERIFY(disconnected.wait(pongTimeout * 1000 + 2000));
        QCOMPARE(LogRecorder::instance().count(kNoPong), 1);
        // The Close travels over the socket, so the service may see it after the agent has already
        // reported the disconnection.
        QTRY_COMPARE_WITH_TIMEOUT(service.lastCloseCode(), 1000, 2000);
        // The timers stop with the link.
        QSignalSpy logged(&LogRecorder::instance(), &LogRecorder::logged);
        // The next ping would have been due at 4 s, 1 s after the time-out at 3 s, so 1.5 s of
        // silence is long enough to catch a ping timer left running.
        QVERIFY(!logged.wait(1500));
    } else {
        QCOMPARE(disconnected.count(), 0);
        QCOMPARE(LogRecorder::instance().count(kNoPong), 0);
        QVERIFY(service.hasClient());
    }
    QCOMPARE(disconnected.count(), closed ? 1 : 0);
}

void TestMessenger::noKeepAliveWithoutInterval()
{
    ServiceDouble service;
    QVERIFY(service.listen());
    // An interval of 0 means no keep-alive at all. Handed to a QTimer as it stands, 0 would fire
    // on each pass of the event loop and the double would see pings at once.
    Messenger messenger(0, 1);
    QVERIFY(connectLink(messenger, service));

    QSignalSpy pinged(&service, &ServiceDouble::pingReceived);
    QVERIFY(!pinged.wait(1000));
    QVERIFY(service.hasClient());
}

void TestMessenger::failedOpening_data()
{
    // The value selects a branch in failedOpening, so a new row needs a branch there. "empty" has
    // none on purpose: it leaves the URL default-constructed.
    QTest::addColumn<QString>("kind");

    QTest::newRow("connection refused") << QStringLiteral("refused");
    QTest::newRow("handshake rejected (404)") << QStringLiteral("wrong path");
    QTest::newRow("handshake rejected, connection kept open") << QStringLiteral("rejected, kept open");
    QTest::newRow("handshake never answered") << QStringLiteral("never answered");
    QTest::newRow("no host") << QStringLiteral("no host");
    QTest::newRow("empty URL") << QStringLiteral("empty");
    QTest::newRow("not a WebSocket URL") << QStringLiteral("http");
}

// A failed opening ends in one disconnected(), never from inside connectToService, and the
// next opening works.
void TestMessenger::failedOpening()
{
    QFETCH(QString, kind);

    // Both servers run in each row. The double answers the wrong-path request in one of them, and
    // is the target of the second, successful opening in all of them.
    ServiceDouble service;
    QVERIFY(service.listen());
    // A peer that keeps the connection open and either turns the handshake down or stays silent.
    SilentPeer peer;
    QVERIFY(peer.listen());
    if (kind == QLatin1String("rejected, kept open"))
        peer.setAnswer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    QUrl url;
    if (kind == QLatin1String("rejected, kept open") || kind == QLatin1String("never answered"))
        url = peer.url();
    else if (kind == QLatin1String("refused"))
        url = QUrl(QStringLiteral("ws://127.0.0.1:%1/agent/v1/connect/").arg(unusedPort()));
    else if (kind == QLatin1String("wrong path"))
        url = QUrl(QStringLiteral("ws://%1/wrong/path/").arg(service.address()));
    else if (kind == QLatin1String("no host"))
        url = QUrl(QStringLiteral("ws:///agent/v1/connect/"));
    else if (kind == QLatin1String("http"))
        url = QUrl(QStringLiteral("http://%1/agent/v1/connect/").arg(service.address()));

    // The pong timeout of 1 s bounds the wait for a silent peer's handshake too.
    Messenger messenger(1, 1);
    QSignalSpy connected(&messenger, &Messenger::connected);
    QSignalSpy disconnected(&messenger, &Messenger::disconnected);
    messenger.connectToService(url);
    // Even when the URL is plainly unusable the failure is reported later, from the event loop, so
    // a caller is not re-entered while still inside its own call.
    QCOMPARE(disconnected.count(), 0);
    QVERIFY(disconnected.wait(5000));
    // Socket error, handshake failure and time-out can all follow from one failed attempt; half a
    // second more shows that they add up to a single signal.
    QVERIFY(!disconnected.wait(500));
    QCOMPARE(disconnected.count(), 1);
    QCOMPARE(connected.count(), 0);

    // The same messenger is used again, so anything left behind by the failed attempt would get in
    // the way here.
    QVERIFY(connectLink(messenger, service));
    QCOMPARE(disconnected.count(), 1);
}

// With the keep-alive off, or a pong timeout that never runs out, an opening that the peer
// never answers is still given up, after the default pong timeout of 15 s; the next one works.
void TestMessenger::unansweredOpeningWithoutPongTimeout()
{
    SilentPeer peer;
    QVERIFY(peer.listen());
    ServiceDouble service;
    QVERIFY(service.listen());

    // Both at once, to wait for the bound only once.
    Messenger noTimeout(0, 0);
    Messenger negativeTimeout(60, -1);
    QList<qint64> givenUp;
    QElapsedTimer clock;
    for (Messenger* messenger : {&noTimeout, &negativeTimeout})
        connect(messenger, &Messenger::disconnected, this, [&] { givenUp << clock.elapsed(); });
    clock.start();
    noTimeout.connectToService(peer.url());
    negativeTimeout.connectToService(peer.url());
    // Both requests have reached the peer, so the TCP connections stand and what remains
    // unanswered is the handshake itself.
    QTRY_COMPARE_WITH_TIMEOUT(peer.requestLines().size(), 2, 5000);

    // 5 % of 15 s is 0.75 s, so a timer may fire from 14.25 s on; the lower bound of 14 s leaves a
    // little more room.
    QTRY_COMPARE_WITH_TIMEOUT(givenUp.size(), 2, 20000);
    // A timer of that length may fire up to 5 % early.
    for (qint64 elapsed : qAsConst(givenUp))
        QVERIFY2(elapsed >= 14000 && elapsed < 17000, qPrintable(QString::number(elapsed)));

    QVERIFY(connectLink(noTimeout, service));
    QCOMPARE(givenUp.size(), 2);
}

void TestMessenger::closingHandshake_data()
{
    QTest::addColumn<bool>("pongTimeout");
    QTest::addColumn<bool>("serviceAnswers");

    QTest::newRow("disconnect, service answers") << false << true;
    QTest::newRow("pong time-out, service answers") << true << true;
    QTest::newRow("disconnect, service hangs up without a Close") << false << false;
}

// After the agent's Close the link goes on reading until the service answers or hangs up: what
// the service still sends arrives, nothing goes back, and the connection ends without a reset.
void TestMessenger::closingHandshake()
{
    QFETCH(bool, pongTimeout);
    QFETCH(bool, serviceAnswers);

    ServiceDouble service;
    QVERIFY(service.listen());
    // The double notes the Close but does not reply, which holds the closing handshake half-way
    // for as long as the test needs.
    service.setAnswerClose(false);
    service.setAnswerPings(!pongTimeout);
    // A pong timeout shorter than the interval runs out.
    Messenger messenger(pongTimeout ? 2 : 1, 1);
    // The spies are set up before the link, since in the time-out row the Close comes without any
    // call from the test.
    QSignalSpy closes(&service, &ServiceDouble::closeReceived);
    QSignalSpy gone(&service, &ServiceDouble::clientDisconnected);
    QSignalSpy received(&messenger, &Messenger::textMessageReceived);
    QSignalSpy disconnected(&messenger, &Messenger::disconnected);
    QVERIFY(connectLink(messenger, service));

    if (!pongTimeout)
        messenger.disconnectFromService();
    // In the time-out row the ping at 2 s goes unanswered and the Close follows at about 3 s, well
    // inside the limit.
    QVERIFY(closes.count() == 1 || closes.wait(5000));
    QCOMPARE(closes.first().first().toInt(), 1000);
    // Taken once the Close has arrived and compared at the end: a difference would mean a ping was
    // sent behind the Close.
    const int pings = service.pingCount();

    QVERIFY(service.sendText(QStringLiteral("behind the close")));
    QVERIFY(service.sendText(QStringLiteral("and another")));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, 5000);
    QCOMPARE(received.at(1).at(0).toString(), QStringLiteral("and another"));
    // Must be dropped without a frame, as nothing may follow a Close; the empty list of received
    // texts below checks it.
    messenger.onSendData(QStringLiteral("a reply too late"));
    // Still open while the service has not answered; a keep-alive still running would ping meanwhile.
    QVERIFY(!disconnected.wait(1500));

    if (serviceAnswers)
        service.closeConnection(1000);
    else
        service.dropConnection();
    QVERIFY(disconnected.wait(5000));
    QVERIFY(gone.count() == 1 || gone.wait(5000));
    QCOMPARE(service.receivedTexts(), QStringList());
    QCOMPARE(service.pingCount(), pings);
    QCOMPARE(closes.count(), 1);
    // Closing a TCP socket that still holds unread data makes the system send a reset. A count of
    // 0 therefore shows that the agent read everything before letting go.
    QCOMPARE(service.resetCount(), 0);
    QVERIFY(!disconnected.wait(500));
    QCOMPARE(disconnected.count(), 1);
}

void TestMessenger::reconnection_data()
{
    QTest::addColumn<QString>("end");
    QTest::addColumn<int>("pingInterval");

    QTest::newRow("service closes") << QStringLiteral("service closes") << 1;
    QTest::newRow("service drops the connection") << QStringLiteral("service drops") << 1;
    QTest::newRow("agent disconnects") << QStringLiteral("agent disconnects") << 1;
    // Its pong timeout of 1 s runs out only when shorter than the interval.
    QTest::newRow("agent's pong time-out") << QStringLiteral("pong time-out") << 2;
}

// After a disconnection and a new connection each keep-alive handler runs once per event.
void TestMessenger::reconnection()
{
    QFETCH(QString, end);
    QFETCH(int, pingInterval);

    ServiceDouble service;
    QVERIFY(service.listen());
    Messenger messenger(pingInterval, 1);
    QSignalSpy connected(&messenger, &Messenger::connected);
    QSignalSpy disconnected(&messenger, &Messenger::disconnected);
    QVERIFY(connectLink(messenger, service));

    const bool agentCloses = end == QLatin1String("agent disconnects") || end == QLatin1String("pong time-out");
    if (end == QLatin1String("service closes"))
        service.closeConnection(1000);
    else if (end == QLatin1String("service drops"))
        service.dropConnection();
    else if (end == QLatin1String("agent disconnects"))
        messenger.disconnectFromService();
    else
        service.setAnswerPings(false);
    // Some endings may already have been reported by now, and wait() would then time out, so the
    // count is tried first.
    QVERIFY(disconnected.count() == 1 || disconnected.wait(5000));
    // connectLink asks the double whether it has a client. With the old one still there it would
    // answer yes before the new connection has arrived.
    QTRY_VERIFY_WITH_TIMEOUT(!service.hasClient(), 2000);
    if (agentCloses) {
        QCOMPARE(service.lastCloseCode(), 1000);
        QCOMPARE(service.resetCount(), 0);
    }

    service.setAnswerPings(true);
    // Counters on both sides start from zero, so the figures below belong to the second connection
    // alone.
    service.clearRecords();
    LogRecorder::instance().clear();
    QList<qint64> pingTimes;
    QElapsedTimer clock;
    clock.start();
    connect(&service, &ServiceDouble::pingReceived, this, [&] { pingTimes << clock.elapsed(); });

    QVERIFY(connectLink(messenger, service));
    QTRY_COMPARE_WITH_TIMEOUT(service.pingCount(), 2, (2 * pingInterval + 3) * 1000);
    QTRY_COMPARE_WITH_TIMEOUT(LogRecorder::instance().count(kPong), 2, 2000);
    // Handlers connected again without dropping the old connection would log two lines for one
    // ping and give 4 here.
    QCOMPARE(LogRecorder::instance().count(kPing), 2);
    // A second ping timer left from the first connection would squeeze extra pings between the
    // regular ones. With an interval of 1 s, two pings have to be more than 500 ms apart.
    for (int i = 1; i < pingTimes.size(); ++i)
        QVERIFY2(pingTimes.at(i) - pingTimes.at(i - 1) > pingInterval * 500, "two pings in one interval");
    QCOMPARE(connected.count(), 2);
    QCOMPARE(disconnected.count(), 1);
}

// Texts read in the same pass as the service's Close are not handed on after the end, nor on the
// next connection.
void TestMessenger::nothingOfAConnectionOutlivesItsEnd()
{
    ServiceDouble service;
    QVERIFY(service.listen());
    Messenger messenger(60, 15);
    QVERIFY(connectLink(messenger, service));

    // One list for three signals keeps their relative order. They are connected after the first
    // opening, so its connected() is not in it.
    QStringList events;
    connect(&messenger, &Messenger::textMessageReceived, this, [&](const QString& text) { events << text; });
    connect(&messenger, &Messenger::connected, this, [&] { events << QStringLiteral("connected"); });
    connect(&messenger, &Messenger::disconnected, this, [&] { events << QStringLiteral("disconnected"); });
    QSignalSpy gone(&service, &ServiceDouble::clientDisconnected);
    // Written together, so that the agent reads them in one go.
    QVERIFY(service.sendText(QStringLiteral("read with the Close")));
    QVERIFY(service.sendText(QStringLiteral("this one too")));
    service.closeConnection(1000);
    QTRY_COMPARE_WITH_TIMEOUT(gone.count(), 1, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(events.contains(QStringLiteral("disconnected")), 5000);

    QVERIFY(connectLink(messenger, service));
    QVERIFY(service.sendText(QStringLiteral("on the next")));
    QTRY_VERIFY_WITH_TIMEOUT(events.contains(QStringLiteral("on the next")), 5000);
    // The two texts sent just before the Close are absent altogether. The extra parentheses keep
    // the preprocessor from splitting the macro's arguments at the commas in the braces.
    QCOMPARE(events, (QStringList { QStringLiteral("disconnected"), QStringLiteral("connected"), QStringLiteral("on the next") }));
}

void TestMessenger::destroyedWhileConnected()
{
    ServiceDouble service;
    QVERIFY(service.listen());
    QSignalSpy gone(&service, &ServiceDouble::clientDisconnected);
    {
        // The inner scope destroys the messenger while the link is up and the keep-alive is on. No
        // events are handled between that and the wait below, so the signal cannot slip by unseen.
        auto messenger = std::make_unique<Messenger>(1, 1);
        QVERIFY(connectLink(*messenger, service));
    }
    QVERIFY(gone.wait(5000));
    // The socket's last close frame still went out, masked by a live generator.
    QCOMPARE(service.lastCloseCode(), 1001);
}

// Non-zero masks, each one of the 32767 steps of the 32-bit range.
void TestMessenger::masks()
{
    MaskGenerator generator;
    // Seeding can fail, and masks are drawn only after it has succeeded.
    QVERIFY(generator.seed());
    QSet<quint32> seen;
    for (int i = 0; i < 5000; ++i) {
        const quint32 mask = generator.nextMask();
        QVERIFY(mask != 0);
        // Recovers the step from the mask and derives the mask from it again. Step 1 gives
        // 4294967295 / 32767 = 131076.00009, cut to 131076; dividing back gives just under 1,
        // which rounds to 1. Neighbouring steps lie about 131076 apart, so the part cut off cannot
        // lead to the wrong step.
        const int step = qRound(mask / 4294967295.0 * 32767.0);
        QCOMPARE(quint32(step / 32767.0 * 4294967295.0), mask);
        seen.insert(mask);
    }
    // 5000 even draws from 32767 values give roughly 4640 different ones, because some repeat by
    // chance. A generator that is stuck or has a short cycle falls far below 4000.
    QVERIFY(seen.size() > 4000);
}

// Runs with a QCoreApplication, so no display is needed. The moc file is included because classes
// with Q_OBJECT are defined in this source file itself.
QTEST_GUILESS_MAIN(TestMessenger)
#include "tst_messenger.moc"
