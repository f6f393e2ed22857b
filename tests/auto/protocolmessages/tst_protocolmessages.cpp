/*
 * Pins the binary and JSON forms of the agent's protobuf messages with table-driven Qt tests. A
 * _data slot streams rows of messages and hex bytes, and the slot it is named after fetches one
 * row at a time and checks it. Messages travel through the tables as shared pointers to the
 * protobuf base class, so one test body serves many message types, using a row's message as the
 * prototype for parsing. Protobuf's log output is redirected into a global string before the first
 * test, and the UTF-8 tests clear that string before they provoke an error and search it.
 */
#include "WireForm.h"
#include "agent_error.pb.h"
#include "agent_service.pb.h"
#include "io.pb.h"
#include "proxy.pb.h"
#include "ui.pb.h"
#include "utils.pb.h"
#include "vamo.pb.h"

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <QtTest>

#include <limits>
#include <memory>

using MessagePtr = std::shared_ptr<const google::protobuf::Message>;
// Lets Qt Test hold the pointer in its data tables. Without it, addColumn<MessagePtr> and QFETCH
// of a MessagePtr do not compile.
Q_DECLARE_METATYPE(MessagePtr)

namespace {

// Grows with each captured message until a test clears it, so a test that searches it must clear
// it first or it may match text left by an earlier row.
std::string g_protobufLog;

// Protobuf takes a plain function pointer as its log handler, which cannot carry state, so the
// text has to go to a global. Level, file and line number are dropped.
void captureProtobufLog(google::protobuf::LogLevel, const char*, int, const std::string& message)
{
    g_protobufLog += message;
    g_protobufLog += '\n';
}

// T is named by the caller and Fill is deduced from the lambda. The lambda sees the concrete type
// with its setters; the result is then converted to a pointer to const base, so rows cannot be
// altered after they are built.
template <typename T, typename Fill>
MessagePtr build(Fill fill)
{
    auto message = std::make_shared<T>();
    fill(*message);
    return message;
}

// A message with nothing set. It serves as the expected value where no field should appear, and as
// a bare prototype that tells the parser which type to create.
template <typename T>
MessagePtr empty()
{
    return std::make_shared<T>();
}

// The conversion from std::string goes by length, not by a terminator, so zero bytes such as the
// length in "42 00" are kept.
QByteArray serialised(const google::protobuf::Message& message)
{
    std::string bytes;
    message.SerializeToString(&bytes);
    return QByteArray::fromStdString(bytes);
}

// New() makes an empty message of the prototype's concrete type and leaves the prototype
// untouched. The message is returned even when parsing fails and may then be partly filled, so
// callers must check ok before using it.
std::unique_ptr<google::protobuf::Message> parsed(const google::protobuf::Message& prototype,
                                                  const QByteArray& bytes, bool* ok)
{
    std::unique_ptr<google::protobuf::Message> message(prototype.New());
    *ok = message->ParseFromString(bytes.toStdString());
    return message;
}

// Both messages must be of the same type. Presence counts: a sub-message that is set but empty
// differs from one that is absent.
bool equal(const google::protobuf::Message& a, const google::protobuf::Message& b)
{
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// The varint of 64 one bits: nine bytes carry seven bits each (63 in all) and the final 01 carries
// the last. Negative int32 values are sign-extended to 64 bits first, so they take ten bytes too.
const QByteArray minusOne = QByteArray::fromHex("FF FF FF FF FF FF FF FF FF 01");

} // namespace

// Qt Test finds the private slots by name through the meta-object: initTestCase runs first, and a
// slot ending in _data fills the table for the slot without that suffix. Renaming one of a pair
// breaks the link.
class TestProtocolMessages : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void encoding_data();
    void encoding();
    void parsing_data();
    void parsing();
    void invalidUtf8FailsParse_data();
    void invalidUtf8FailsParse();
    void invalidUtf8SerialisedUnchanged();
    void unknownFieldsKeptInBinaryAbsentFromJson_data();
    void unknownFieldsKeptInBinaryAbsentFromJson();
    void swappedFamilyResponseKeepsUnknownFields();
    void oneofMutableAccessor();
    void enumerationValidity_data();
    void enumerationValidity();
};

void TestProtocolMessages::initTestCase()
{
    // The handler stays installed for the rest of the run, so protobuf messages from any later
    // test land in the string instead of on stderr.
    google::protobuf::SetLogHandler(&captureProtobufLog);
}

// The bytes are both the expected output and the input for the way back. A field starts with a
// tag, its number times 8 plus the wire type: 0x42 is 8 * 8 + 2, field 8 with a length, and 0x08
// is field 1 as a varint.
void TestProtocolMessages::encoding_data()
{
    QTest::addColumn<MessagePtr>("message");
    QTest::addColumn<QByteArray>("bytes");

    using namespace agent;
    // Values must be streamed in the order in which the columns were added, and with exactly their
    // types, or Qt Test aborts on the row.
    auto row = [](const char* name, MessagePtr message, const QByteArray& bytes) {
        QTest::newRow(name) << message << bytes;
    };
    auto hex = [](const char* text) { return QByteArray::fromHex(text); };

    // Envelopes
    row("reply: empty exit member is present",
        build<Agent2Service>([](Agent2Service& m) { m.mutable_exit(); }), hex("42 00"));
    // Calling mutable_exit() is enough to select the member even though nothing is set in it: the
    // tag 42 is written with length 0.
    row("reply: id 12 and empty exit",
        build<Agent2Service>([](Agent2Service& m) { m.set_message_id(12); m.mutable_exit(); }),
        hex("08 0C 42 00"));
    row("reply: id -1 takes a ten-byte varint",
        build<Agent2Service>([](Agent2Service& m) { m.set_message_id(CMD_ID_PUSH_NOTIFICATION); }),
        hex("08") + minusOne);
    // The enumerations are open, so a number without a name is stored and written as it is. 10 is
    // field 2 as a varint.
    row("reply: status outside the enumeration",
        build<Agent2Service>([](Agent2Service& m) { m.set_status(AgentExecutionStatus(7)); }),
        hex("10 07"));
    // 1A is field 3 and 13 is its length in hex, 19 bytes: three strings of one character take 3
    // bytes each, and the version takes 2 bytes of header plus 8 characters.
    row("reply: register",
        build<Agent2Service>([](Agent2Service& m) {
            m.set_message_id(-1);
            // The generated accessor ends in an underscore because register is a C++ keyword.
            auto* r = m.mutable_register_();
            r->set_host_name("h");
            r->set_logon_user("u");
            r->set_pair_id("0");
            r->set_agent_version("5.3.2.13");
        }),
        hex("08") + minusOne + hex("1A 13 0A 01 68 12 01 75 1A 01 30 22 08") + "5.3.2.13");
    // sdk_id is a string, so 4242 travels as the four characters 34 32 34 32 and not as a varint.
    // The member's length 0D is 13: 6 bytes for the id and 7 for the locale.
    row("request: init with process id and locale",
        build<Service2Agent>([](Service2Agent& m) {
            m.set_message_id(12);
            m.mutable_init()->set_sdk_id("4242");
            m.mutable_init()->set_locale("en-US");
        }),
        hex("08 0C 5A 0D 0A 04 34 32 34 32 12 05 65 6E 2D 55 53"));
    // A map is a repeated nested message with the key as field 1 and the value as field 2. One
    // entry is used because the order in which several are written is not fixed, and a byte
    // comparison would then be unstable.
    row("request: one environment variable",
        build<Service2Agent>([](Service2Agent& m) {
            (*m.mutable_extend_env_vars()->mutable_variables())["A"] = "b";
        }),
        hex("42 08 0A 06 0A 01 41 12 01 62"));
    row("request: no member of Action", empty<Service2Agent>(), QByteArray());

    // Sign-in
    row("sign-in: sign_out in staging",
        build<VamoRequest>([](VamoRequest& m) { m.mutable_sign_out()->set_environment(Q9_STAGE); }),
        hex("12 02 08 01"));
    // Compare with the empty request below, which yields no bytes at all: tag and zero length are
    // what tell a chosen command from no command.
    row("sign-in: empty sign_in is present",
        build<VamoRequest>([](VamoRequest& m) { m.mutable_sign_in(); }), hex("0A 00"));
    row("sign-in: is_login_valid and silent",
        build<VamoRequest>([](VamoRequest& m) {
            m.mutable_is_login_valid();
            m.set_silent(true);
        }),
        hex("1A 00 28 01"));
    row("sign-in: silent without command",
        build<VamoRequest>([](VamoRequest& m) { m.set_silent(true); }), hex("28 01"));
    row("sign-in: empty request", empty<VamoRequest>(), QByteArray());
    row("sign-in: every field of sign_in",
        build<VamoRequest_SignIn>([](VamoRequest_SignIn& m) {
            m.set_environment(Q9_DEV);
            m.set_prod_locale("de");
            m.set_parent_handle(1);
            m.set_sdk_id("s");
        }),
        hex("08 02 12 02 64 65 18 01 22 01 73"));
    // The field is an unsigned 64-bit number, so its maximum has the same ten bytes as -1 in a
    // signed field.
    row("sign-in: largest parent handle",
        build<VamoRequest_SignIn>([](VamoRequest_SignIn& m) {
            m.set_parent_handle(std::numeric_limits<quint64>::max());
        }),
        hex("18") + minusOne);
    row("sign-in: environment 7 kept",
        build<VamoRequest_SignOut>([](VamoRequest_SignOut& m) { m.set_environment(VamoEnvironment(7)); }),
        hex("08 07"));
    row("sign-in: signed_out",
        build<VamoResponse>([](VamoResponse& m) { m.mutable_signed_out(); }), hex("1A 00"));
    row("sign-in: login valid",
        build<VamoResponse>([](VamoResponse& m) { m.mutable_login_valid()->set_is_login_valid(true); }),
        hex("22 02 08 01"));
    // A false bool is the default and is not written. The negative answer is therefore a present
    // but empty member, 22 00, and a reader must test for presence before reading the flag.
    row("sign-in: login not valid",
        build<VamoResponse>([](VamoResponse& m) { m.mutable_login_valid(); }), hex("22 00"));
    // Both members survive, so error can accompany a login result and does not replace it.
    row("sign-in: error code 5 with login not valid",
        build<VamoResponse>([](VamoResponse& m) {
            m.mutable_error()->set_code(5);
            m.mutable_login_valid();
        }),
        hex("0A 02 08 05 22 00"));
    row("sign-in: signed_in user",
        build<VamoResponse>([](VamoResponse& m) {
            auto* user = m.mutable_signed_in()->mutable_user();
            user->set_user_id("u");
            user->set_access_token("t");
            user->set_user_name("n");
        }),
        hex("12 0B 0A 09 0A 01 75 12 01 74 1A 01 6E"));

    // Window
    row("window: empty open_window is present",
        build<UiRequest>([](UiRequest& m) { m.mutable_open_window(); }), hex("0A 00"));
    // The handle has bits 0 and 32 set, which shows that it is not cut to 32 bits: 81 80 80 80 10
    // puts 16 in the fifth group of seven bits, and 16 shifted by 28 is bit 32. The width 800 is 6
    // * 128 + 32, hence A0 06. The outer length 15 is 21 bytes: 13 for window, 5 for content and 3
    // for sdk_id.
    row("window: open_window in full",
        build<UiRequest>([](UiRequest& m) {
            auto* open = m.mutable_open_window();
            open->mutable_window()->set_modal(true);
            open->mutable_window()->set_width(800);
            open->mutable_window()->set_parent_handle(0x100000001ull);
            open->mutable_content()->set_url("u");
            open->set_sdk_id("s");
        }),
        hex("0A 15 0A 0B 10 01 18 A0 06 38 81 80 80 80 10 12 03 0A 01 75 1A 01 73"));
    row("window: negative anchor takes ten bytes",
        build<UiRequest_GetWindowDpi>([](UiRequest_GetWindowDpi& m) { m.set_x_anchor(-1); }),
        hex("10") + minusOne);
    row("window: empty modal_close is present",
        build<UiResponse>([](UiResponse& m) { m.mutable_modal_close(); }), hex("12 00"));
    row("window: modal open failed",
        build<UiResponse>([](UiResponse& m) {
            m.mutable_modal_open()->set_result(UiResponse_ModalOpen_UIResult_UI_ERROR);
        }),
        hex("22 02 08 01"));
    row("window: modeless close",
        build<UiResponse>([](UiResponse& m) {
            m.mutable_modeless_close()->set_messageid(5);
            m.mutable_modeless_close()->set_sdk_id("s");
        }),
        hex("42 05 08 05 12 01 73"));
    row("window: dpi",
        build<UiResponse>([](UiResponse& m) { m.mutable_window_dpi()->set_logical_x(96); }),
        hex("4A 02 08 60"));

    // Purchase link
    row("utils: request without command", empty<UtilsRequest>(), QByteArray());
    row("utils: explore without url",
        build<UtilsRequest>([](UtilsRequest& m) { m.mutable_explore(); }), hex("0A 00"));
    row("utils: explore with url",
        build<UtilsRequest>([](UtilsRequest& m) { m.mutable_explore()->set_url("ab"); }),
        hex("0A 04 0A 02 61 62"));
    // Lengths above 127 need two bytes. 200 is 128 + 72, giving C8 01, and the outer length is
    // 203, giving CB 01, because the inner tag and its two length bytes are counted as well.
    row("utils: url of 200 bytes",
        build<UtilsRequest>([](UtilsRequest& m) { m.mutable_explore()->set_url(std::string(200, 'a')); }),
        hex("0A CB 01 0A C8 01") + QByteArray(200, 'a'));
    row("utils: response without update", empty<UtilsResponse>(), QByteArray());
    row("utils: response with explore",
        build<UtilsResponse>([](UtilsResponse& m) { m.mutable_explore(); }), hex("0A 00"));

    // HTTP
    row("http: request at defaults is present",
        build<IoRequest>([](IoRequest& m) { m.mutable_http_request(); }), hex("0A 00"));
    row("http: one header",
        build<IoRequest_Request>([](IoRequest_Request& m) { (*m.mutable_http_headers())["A"] = "1"; }),
        hex("0A 06 0A 01 41 12 01 31"));
    // A map entry writes its key and value even when they are empty, unlike an ordinary string
    // field, so the entry has 4 bytes and not 0.
    row("http: header with empty name and value",
        build<IoRequest_Request>([](IoRequest_Request& m) { (*m.mutable_http_headers())[""] = ""; }),
        hex("0A 04 0A 00 12 00"));
    row("http: request fields",
        build<IoRequest_Request>([](IoRequest_Request& m) {
            m.set_url("u");
            m.set_payload("p");
            m.set_http_method(IoRequest_Request_HttpMethod_POST);
            m.set_time_out(5);
            m.set_silent(true);
        }),
        hex("12 01 75 1A 01 70 20 01 28 05 30 01"));
    // The status 200 needs two varint bytes, C8 01, which brings the response to 8 bytes: 2 for
    // the result code, 3 for the payload and 3 for the status.
    row("http: response",
        build<IoResponse>([](IoResponse& m) {
            auto* response = m.mutable_http_response();
            response->set_result_code(IoResponse_Response_IoResult_IO_ERROR_CONNECTION);
            response->set_payload("x");
            response->set_http_status(200);
        }),
        hex("0A 08 08 02 12 01 78 18 C8 01"));
    row("http: response without update", empty<IoResponse>(), QByteArray());

    // Error record
    row("error: defaults", empty<AgentError>(), QByteArray());
    row("error: code -1", build<AgentError>([](AgentError& m) { m.set_code(-1); }), hex("08") + minusOne);
    // 300 is 2 * 128 + 44. The low seven bits go first with the continuation bit set, giving AC,
    // and then 02.
    row("error: code 300 and text",
        build<AgentError>([](AgentError& m) {
            m.set_code(300);
            m.set_text("e");
        }),
        hex("08 AC 02 12 01 65"));
    row("error: empty error member is present",
        build<VamoResponse>([](VamoResponse& m) { m.mutable_error(); }), hex("0A 00"));

    // Proxy
    row("proxy: request without command", empty<ProxyRequest>(), QByteArray());
    row("proxy: resolve at defaults",
        build<ProxyRequest>([](ProxyRequest& m) { m.mutable_resolve(); }), hex("0A 00"));
    row("proxy: only silent",
        build<ProxyRequest_Resolve>([](ProxyRequest_Resolve& m) { m.set_silent(true); }), hex("10 01"));
    row("proxy: resolve in full",
        build<ProxyRequest_Resolve>([](ProxyRequest_Resolve& m) {
            m.set_url("u");
            m.set_silent(true);
            m.set_username("n");
            m.set_password("p");
        }),
        hex("0A 01 75 10 01 1A 01 6E 22 01 70"));
    row("proxy: response at defaults", empty<ProxyResponse>(), QByteArray());
    // The port is a string: "1" is written as the character 31 with a length before it.
    row("proxy: response with status and port",
        build<ProxyResponse>([](ProxyResponse& m) {
            m.set_status("ok");
            m.mutable_proxy_info()->set_port("1");
        }),
        hex("0A 02 6F 6B 12 03 22 01 31"));
    row("proxy: proxy info in full",
        build<ProxyResponse_ProxyInfo>([](ProxyResponse_ProxyInfo& m) {
            m.set_proxy_server("h");
            m.set_username("u");
            m.set_password("p");
            m.set_port("80");
            m.set_auth_scheme("b");
        }),
        hex("0A 01 68 12 01 75 1A 01 70 22 02 38 30 2A 01 62"));
}

// The bytes, and the way back: binary and JSON both return an equal message.
void TestProtocolMessages::encoding()
{
    QFETCH(MessagePtr, message);
    QFETCH(QByteArray, bytes);

    // Both sides are compared as spaced hex so that a failure prints readable bytes.
    QCOMPARE(serialised(*message).toHex(' '), bytes.toHex(' '));

    bool ok = false;
    // Parses the bytes from the table, not the ones just produced, so reading is checked
    // independently of writing.
    const auto fromBinary = parsed(*message, bytes, &ok);
    QVERIFY(ok);
    QVERIFY(equal(*fromBinary, *message));

    std::string json;
    QVERIFY(google::protobuf::util::MessageToJsonString(*message, &json).ok());
    std::unique_ptr<google::protobuf::Message> fromJson(message->New());
    // The JSON text is passed as the failure message. The round trip also covers values JSON
    // treats specially: an unnamed enumeration value is printed as a number, and 64-bit integers
    // as quoted decimals.
    QVERIFY2(google::protobuf::util::JsonStringToMessage(json, fromJson.get()).ok(), json.c_str());
    QVERIFY2(equal(*fromJson, *message), json.c_str());
}

// Covers how repeated or competing fields in the input are resolved, which the encoding table
// cannot show because a serialised message holds a single outcome. The bytes come first here and
// the message second.
void TestProtocolMessages::parsing_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<MessagePtr>("expected");

    using namespace agent;
    auto row = [](const char* name, const char* hex, MessagePtr expected) {
        QTest::newRow(name) << QByteArray::fromHex(hex) << expected;
    };

    // exit is field 6 (32) and init is field 11 (5A), both in one oneof. The member read last
    // wins; the next row swaps the order to show that position in the input decides, not the field
    // number.
    row("envelope: exit then init keeps init", "32 00 5A 00",
        build<Service2Agent>([](Service2Agent& m) { m.mutable_init(); }));
    row("envelope: init then exit keeps exit", "5A 00 32 00",
        build<Service2Agent>([](Service2Agent& m) { m.mutable_exit(); }));
    // The same member arriving twice is merged field by field: sdk_id comes from the first
    // occurrence and locale from the second, and neither erases the other.
    row("envelope: init twice is merged", "5A 03 0A 01 31 5A 04 12 02 65 6E",
        build<Service2Agent>([](Service2Agent& m) {
            m.mutable_init()->set_sdk_id("1");
            m.mutable_init()->set_locale("en");
        }));
    row("envelope: id twice keeps the last", "08 01 08 02",
        build<Service2Agent>([](Service2Agent& m) { m.set_message_id(2); }));
    // The two ui members are merged, but the commands inside them share a oneof, so 12 00
    // (get_window_dpi) displaces 0A 00 (open_window).
    row("envelope: ui twice replaces the command inside", "2A 02 0A 00 2A 02 12 00",
        build<Service2Agent>([](Service2Agent& m) { m.mutable_ui()->mutable_get_window_dpi(); }));
    // Entries with equal keys are not kept side by side; the later value replaces the earlier. The
    // length 10 is 16 bytes, two entries of 8 each.
    row("envelope: variable twice keeps the last value",
        "42 10 0A 06 0A 01 61 12 01 31 0A 06 0A 01 61 12 01 32",
        build<Service2Agent>([](Service2Agent& m) {
            (*m.mutable_extend_env_vars()->mutable_variables())["a"] = "2";
        }));
    row("reply: status 7 kept", "10 07",
        build<Agent2Service>([](Agent2Service& m) { m.set_status(AgentExecutionStatus(7)); }));
    row("sign-in: sign_in then sign_out keeps sign_out", "0A 00 12 02 08 01",
        build<VamoRequest>([](VamoRequest& m) { m.mutable_sign_out()->set_environment(Q9_STAGE); }));
    row("sign-in: no bytes", "", empty<VamoRequest>());
    row("sign-in: environment 7 kept", "08 07",
        build<VamoRequest_SignOut>([](VamoRequest_SignOut& m) { m.set_environment(VamoEnvironment(7)); }));
    row("window: open_window then get_window_dpi keeps get_window_dpi", "0A 00 12 00",
        build<UiRequest>([](UiRequest& m) { m.mutable_get_window_dpi(); }));
    row("window: no bytes", "", empty<UiRequest>());
    row("window: result 5 kept", "08 05",
        build<UiResponse_ModalClose>([](UiResponse_ModalClose& m) {
            m.set_result(UiResponse_ModalClose_UIResult(5));
        }));
    // Map keys are compared byte by byte, so "A" (41) and "a" (61) are separate entries. Code that
    // wants header names to match regardless of case has to do that itself.
    row("http: header names differing in case stay two", "0A 06 0A 01 41 12 01 31 0A 06 0A 01 61 12 01 32",
        build<IoRequest_Request>([](IoRequest_Request& m) {
            (*m.mutable_http_headers())["A"] = "1";
            (*m.mutable_http_headers())["a"] = "2";
        }));
    // Zero bytes parse successfully into a message with no member set, so a successful parse alone
    // does not prove that an answer was given.
    row("http: no answer bytes", "", empty<IoResponse>());
    row("utils: no answer bytes", "", empty<UtilsResponse>());
    // The second resolve carries just silent (10 01), and the url from the first one remains.
    row("proxy: resolve twice is merged", "0A 03 0A 01 75 0A 02 10 01",
        build<ProxyRequest>([](ProxyRequest& m) {
            m.mutable_resolve()->set_url("u");
            m.mutable_resolve()->set_silent(true);
        }));
    row("error: later code replaces the earlier", "08 01 08 05",
        build<AgentError>([](AgentError& m) { m.set_code(5); }));
}

void TestProtocolMessages::parsing()
{
    QFETCH(QByteArray, bytes);
    QFETCH(MessagePtr, expected);

    bool ok = false;
    // The expected message doubles as the prototype, which guarantees that both sides of the
    // comparison have the same type.
    const auto message = parsed(*expected, bytes, &ok);
    QVERIFY(ok);
    QVERIFY2(equal(*message, *expected), message->ShortDebugString().c_str());
}

// The byte FF cannot occur in valid UTF-8. The lengths and tags around it are well formed, so the
// string check is what makes the parse fail. The last column is the full field name looked for in
// the log.
void TestProtocolMessages::invalidUtf8FailsParse_data()
{
    QTest::addColumn<MessagePtr>("prototype");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("field");

    using namespace agent;
    auto row = [](const char* name, MessagePtr prototype, const char* hex, const char* field) {
        QTest::newRow(name) << prototype << QByteArray::fromHex(hex) << QString::fromLatin1(field);
    };

    row("init sdk_id", empty<Service2Agent>(), "5A 03 0A 01 FF", "agent.Service2Agent.InitRequest.sdk_id");
    // The entry type VariablesEntry is generated by protobuf for the map, so the log names its key
    // and not the map field. The value 31 is valid text, which leaves the key as the sole cause.
    row("variable name", empty<Service2Agent>(), "42 08 0A 06 0A 01 FF 12 01 31",
        "agent.Service2Agent.ExtendEnvVars.VariablesEntry.key");
    row("proxy url in an envelope", empty<Service2Agent>(), "12 05 0A 03 0A 01 FF",
        "agent.ProxyRequest.Resolve.url");
    // These are the same bytes as in the row above; the prototype alone decides that they now mean
    // a user id inside signed_in.
    row("sign-in user id", empty<VamoResponse>(), "12 05 0A 03 0A 01 FF", "agent.VamoUser.user_id");
    row("window url", empty<UiRequest>(), "0A 05 12 03 0A 01 FF", "agent.UiRequest.Content.url");
    row("modal open sdk_id", empty<UiResponse>(), "22 03 1A 01 FF", "agent.UiResponse.ModalOpen.sdk_id");
    row("purchase url", empty<UtilsRequest>(), "0A 03 0A 01 FF", "agent.UtilsRequest.ExplorePurchase.url");
    row("http answer payload", empty<IoResponse>(), "0A 03 12 01 FF", "agent.IoResponse.Response.payload");
    row("error text", empty<AgentError>(), "12 01 FF", "agent.AgentError.text");
}

void TestProtocolMessages::invalidUtf8FailsParse()
{
    QFETCH(MessagePtr, prototype);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, field);

    // Removes text from earlier rows, which could otherwise satisfy the search below.
    g_protobufLog.clear();
    // Starts as true so that the check for failure passes only if the parser has really reported
    // one.
    bool ok = true;
    parsed(*prototype, bytes, &ok);
    QVERIFY(!ok);
    QVERIFY2(QString::fromStdString(g_protobufLog).contains(field), g_protobufLog.c_str());
}

// Writing is more lenient than reading: the invalid byte is logged as an error but still goes out
// unchanged, so a sender can produce bytes that the receiving side refuses to parse.
void TestProtocolMessages::invalidUtf8SerialisedUnchanged()
{
    agent::Service2Agent_InitRequest init;
    init.set_sdk_id("\xff");

    g_protobufLog.clear();
    QCOMPARE(serialised(init), QByteArray::fromHex("0A 01 FF"));
    QVERIFY(QString::fromStdString(g_protobufLog).contains("agent.Service2Agent.InitRequest.sdk_id"));
}

// knownBytes is the same input without its unknown part; it supplies the JSON that the full input
// is expected to give.
void TestProtocolMessages::unknownFieldsKeptInBinaryAbsentFromJson_data()
{
    QTest::addColumn<MessagePtr>("prototype");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("knownBytes");

    using namespace agent;
    // Field 99 as a varint is 0x98 0x06; field 15 as length-delimited is 0x7A.
    QTest::newRow("request envelope") << empty<Service2Agent>()
                                      << QByteArray::fromHex("08 05 98 06 2A") << QByteArray::fromHex("08 05");
    QTest::newRow("window update") << empty<UiResponse>()
                                   << QByteArray::fromHex("12 00 7A 01 41") << QByteArray::fromHex("12 00");
    // Dropping the three unknown bytes reduces the member's length from 3 to 0, but 5A 00 stays
    // because the member itself is known and present.
    QTest::newRow("nested in an envelope member")
        << empty<Agent2Service>() << QByteArray::fromHex("08 03 5A 03 98 06 01")
        << QByteArray::fromHex("08 03 5A 00");
    // Field 1 is an enumeration and expects a varint, tag 08. Arriving as 0A with a length, it
    // cannot be read as that field and is kept among the unknown ones, so no known bytes remain.
    QTest::newRow("known number with a foreign wire type")
        << empty<VamoRequest_SignIn>() << QByteArray::fromHex("0A 01 41") << QByteArray();
}

void TestProtocolMessages::unknownFieldsKeptInBinaryAbsentFromJson()
{
    QFETCH(MessagePtr, prototype);
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, knownBytes);

    bool ok = false;
    const auto message = parsed(*prototype, bytes, &ok);
    QVERIFY(ok);
    // Unknown fields are written after the known ones of their message. The rows place them last
    // for that reason; elsewhere in the input they would be kept but move, and this comparison
    // would fail.
    QCOMPARE(serialised(*message).toHex(' '), bytes.toHex(' '));

    const auto known = parsed(*prototype, knownBytes, &ok);
    QVERIFY(ok);
    std::string json;
    std::string knownJson;
    QVERIFY(google::protobuf::util::MessageToJsonString(*message, &json).ok());
    QVERIFY(google::protobuf::util::MessageToJsonString(*known, &knownJson).ok());
    // Comparing against the JSON of the known part shows that the unknown fields leave no trace,
    // without fixing the exact text.
    QCOMPARE(QString::fromStdString(json), QString::fromStdString(knownJson));
}

// The reply path moves a plug-in's parsed answer into the envelope by swapping.
void TestProtocolMessages::swappedFamilyResponseKeepsUnknownFields()
{
    agent::UiResponse answer;
    QVERIFY(answer.ParseFromString(QByteArray::fromHex("98 06 01").toStdString()));

    agent::Agent2Service reply;
    reply.set_message_id(3);
    // mutable_ui() creates an empty member and selects it, and Swap then exchanges the contents.
    // The unknown fields move along, and answer is left with the empty state.
    reply.mutable_ui()->Swap(&answer);

    // 2A is field 5, and its 3 bytes are the unknown field exactly as it was parsed. The text form
    // below shows the same member as an empty object.
    QCOMPARE(serialised(reply).toHex(' '), QByteArray::fromHex("08 03 2A 03 98 06 01").toHex(' '));
    std::string text;
    QVERIFY(WireForm::writeReply(reply, &text).ok());
    QCOMPARE(QString::fromStdString(text), QStringLiteral("{\"messageId\":3,\"ui\":{}}"));
}

// The case value of a oneof equals the number of the selected field, with 0 for none, so the
// numbers checked here are the field numbers on the wire.
void TestProtocolMessages::oneofMutableAccessor()
{
    agent::Agent2Service reply;
    QCOMPARE(reply.Update_case(), agent::Agent2Service::UPDATE_NOT_SET);
    QCOMPARE(reply.status(), agent::STATUS_OK);

    reply.mutable_register_()->set_host_name("h");
    QCOMPARE(int(reply.Update_case()), 3);
    // Selecting init clears register and destroys its contents, so a pointer obtained from
    // mutable_register_() must not be used after this call.
    agent::Agent2Service_InitResponse* init = reply.mutable_init();
    QCOMPARE(int(reply.Update_case()), 13);
    QVERIFY(!reply.has_register_());
    // When the member is already selected, the accessor returns the existing object and does not
    // reset it.
    QCOMPARE(reply.mutable_init(), init);
    // Reading a member that is not selected yields its defaults, so the host name set earlier is
    // gone and no error is raised.
    QCOMPARE(reply.register_().host_name(), std::string());

    agent::Service2Agent request;
    QCOMPARE(int(request.Action_case()), 0);
    request.mutable_update();
    QCOMPARE(int(request.Action_case()), 12);
}

// The validity functions run while the table is being built, and the test body just compares two
// bools. Setters and the parser do not apply this check, as the rows with status 7 show, so code
// that needs a named value has to ask for it.
void TestProtocolMessages::enumerationValidity_data()
{
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("expected");

    using namespace agent;
    QTest::newRow("status 2") << AgentExecutionStatus_IsValid(2) << true;
    QTest::newRow("status 3") << AgentExecutionStatus_IsValid(3) << false;
    QTest::newRow("status -1") << AgentExecutionStatus_IsValid(-1) << false;
    // -1 is a named value here but not in the status enumeration, so a number has to be checked
    // against its own type.
    QTest::newRow("special -1") << AgentSpecialMessages_IsValid(-1) << true;
    QTest::newRow("special 1") << AgentSpecialMessages_IsValid(1) << false;
    QTest::newRow("environment 2") << VamoEnvironment_IsValid(2) << true;
    QTest::newRow("environment 3") << VamoEnvironment_IsValid(3) << false;
    QTest::newRow("http method 2") << IoRequest_Request_HttpMethod_IsValid(2) << false;
    QTest::newRow("io result 2") << IoResponse_Response_IoResult_IsValid(2) << true;
    QTest::newRow("modal close result 1") << UiResponse_ModalClose_UIResult_IsValid(1) << true;
    QTest::newRow("modal open result 2") << UiResponse_ModalOpen_UIResult_IsValid(2) << false;
}

void TestProtocolMessages::enumerationValidity()
{
    QFETCH(bool, valid);
    QFETCH(bool, expected);
    QCOMPARE(valid, expected);
}

// Runs without an application object, as nothing here needs an event loop. The moc output is
// included after it because the class with Q_OBJECT is defined in a source file and not in a
// header.
QTEST_APPLESS_MAIN(TestProtocolMessages)

#include "tst_protocolmessages.moc"
