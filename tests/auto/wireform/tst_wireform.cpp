/*
 * Checks the JSON text form of the agent's protobuf messages in both directions:
 * WireForm::readRequest turns text into a Service2Agent, and WireForm::writeReply turns an
 * Agent2Service into text. Three data-driven tests share the small builders at the top, which make
 * expected messages as const shared pointers and store them in the rows. The reading test compares
 * the parsed message, or the error's code and wording, with its row. The writing test compares the
 * exact text and then parses it with protobuf's own JSON reader. The third runs the other way:
 * protobuf writes a request and the form must read it back unchanged.
 */
#include "WireForm.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <QtTest>

#include <functional>
#include <limits>
#include <memory>

using Request = std::shared_ptr<const agent::Service2Agent>;
using Reply = std::shared_ptr<const agent::Agent2Service>;
// Qt Test keeps row values through the meta-type system, so both pointer types must be declared,
// at global scope, before they can be used with addColumn and QFETCH.
Q_DECLARE_METATYPE(Request)
Q_DECLARE_METATYPE(Reply)

namespace {

// Builds a message in place through the callback and hands it out as pointer to const, so rows and
// lambdas can share one message without changing it. Fields that the callback leaves alone stay at
// their defaults.
Request request(const std::function<void(agent::Service2Agent&)>& fill)
{
    auto message = std::make_shared<agent::Service2Agent>();
    fill(*message);
    return message;
}

Reply reply(const std::function<void(agent::Agent2Service&)>& fill)
{
    auto message = std::make_shared<agent::Agent2Service>();
    fill(*message);
    return message;
}

// Field by field, with map entries matched by key whatever their order. Presence of a sub-message
// counts: an empty `init` is not equal to an absent one. A plain scalar set to its default is
// equal to one that was not set.
bool equal(const google::protobuf::Message& a, const google::protobuf::Message& b)
{
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// The values must be streamed in the order in which readRequest_data() adds its columns: text,
// parses, expected, mentions. An accepted row has no error, hence the empty list.
void accepted(const char* name, const QByteArray& text, const Request& expected)
{
    QTest::newRow(name) << text << true << expected << QStringList();
}

// `mentions`: texts that the error message must hold, such as the field and the value.
void refused(const char* name, const QByteArray& text, const QStringList& mentions = {})
{
    // The expected message is a null pointer here. readRequest() must therefore look at `expected`
    // only when `parses` is true.
    QTest::newRow(name) << text << false << Request() << mentions;
}

} // namespace

// Qt Test pairs each test slot with the slot of the same name plus `_data`, and runs the test once
// for each row that the latter adds.
class TestWireForm : public QObject
{
    Q_OBJECT

private slots:
    void readRequest_data();
    void readRequest();
    void writeReply_data();
    void writeReply();
    void writtenRequestReadsBack_data();
    void writtenRequestReadsBack();
};

void TestWireForm::readRequest_data()
{
    // Column names are the keys for QFETCH in readRequest(), and the types must match exactly.
    // accepted() and refused() rely on this order.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("parses");
    QTest::addColumn<Request>("expected");
    QTest::addColumn<QStringList>("mentions");

    using namespace agent;
    // Shared by the first rows below, which differ in names or layout but must give the same
    // message.
    const Request initRequest = request([](Service2Agent& m) {
        m.set_message_id(12);
        m.mutable_init()->set_sdk_id("4242");
        m.mutable_init()->set_locale("en-US");
    });
    // Takes a plain int and casts it, so that a row can also expect a number that the enumeration
    // does not name, such as 7. With 0 the method is at its default, but `io` and its http request
    // are still present in the expected message.
    auto ioMethod = [](int method) {
        return request([method](Service2Agent& m) {
            m.set_message_id(5);
            m.mutable_io()->mutable_http_request()->set_http_method(IoRequest_Request_HttpMethod(method));
        });
    };
    // Selecting the sign-out command is part of the expectation: even with the default environment
    // the message holds `vamo` with `sign_out`.
    auto signOut = [](VamoEnvironment environment) {
        return request([environment](Service2Agent& m) {
            m.set_message_id(5);
            m.mutable_vamo()->mutable_sign_out()->set_environment(environment);
        });
    };

    // Names, layout, defaults
    accepted("worked example", R"({"messageId":12,"init":{"sdkId":"4242","locale":"en-US"}})", initRequest);
    accepted("worked example with the schema's names",
             R"({"message_id":12,"init":{"sdk_id":"4242","locale":"en-US"}})", initRequest);
    accepted("any whitespace", " {\n\t\"messageId\" : 12 ,\r\n \"init\" : { \"sdkId\" : \"4242\" ,"
                               " \"locale\":\"en-US\" } }\n",
             initRequest);
    // The text spells out values that equal the defaults, while the expected message sets none of
    // them. The row holds because Q9_PROD, handle "0", an empty id and false leave the message as
    // if they had been absent; what remains is the chosen command.
    accepted("fields at their default present",
             R"({"messageId":5,"vamo":{"silent":false,"signIn":{"environment":"Q9_PROD","parentHandle":"0","sdkId":""}}})",
             request([](Service2Agent& m) {
                 m.set_message_id(5);
                 m.mutable_vamo()->mutable_sign_in();
             }));
    // The schema's field is `timout`, so `timeout` is an undefined name. Its 30 is dropped, while
    // `exit` itself is still selected, with the number at 0.
    accepted("exit with timeout spelt with an e reads timout 0", R"({"messageId":5,"exit":{"timeout":30}})",
             request([](Service2Agent& m) {
                 m.set_message_id(5);
                 m.mutable_exit();
             }));
    accepted("exit timout as a string", R"({"messageId":5,"exit":{"timout":"-1"}})",
             request([](Service2Agent& m) {
                 m.set_message_id(5);
                 m.mutable_exit()->set_timout(-1);
             }));
    // The result has an id but no action. An undefined member is no error, so the caller receives
    // a request in which no member of Action is set.
    accepted("only a member no schema defines", R"({"messageId":15,"refresh":{"now":true}})",
             request([](Service2Agent& m) { m.set_message_id(15); }));
    // Undefined names sit beside defined ones at several levels, with a string, a list, an object
    // and a null as values. Dropping them must not disturb the neighbours: the width 640 is kept.
    accepted("undefined names at depth are ignored",
             R"({"messageId":5,"ui":{"openWindow":{"window":{"width":640,"colour":"red"},"extra":[1,{"a":null}]},"note":"x"},"trailer":{}})",
             request([](Service2Agent& m) {
                 m.set_message_id(5);
                 m.mutable_ui()->mutable_open_window()->mutable_window()->set_width(640);
             }));
    accepted("an empty name is undefined", R"({"messageId":23,"":1,"init":{"sdkId":"1"}})",
             request([](Service2Agent& m) {
                 m.set_message_id(23);
                 m.mutable_init()->set_sdk_id("1");
             }));
    // The `signIn` inside the member with the empty name must not be taken for a command of
    // `vamo`. Otherwise it would compete with `signOut`, which is the command expected.
    accepted("an empty name at depth is undefined", R"({"messageId":5,"vamo":{"":{"signIn":{}},"signOut":{"":[1]}}})",
             request([](Service2Agent& m) {
                 m.set_message_id(5);
                 m.mutable_vamo()->mutable_sign_out();
             }));
    // 1e400 lies beyond the largest double, about 1.8e308. Since the values belong to undefined
    // members, they need to be well formed but not representable.
    accepted("numbers beyond a double in undefined members",
             R"({"messageId":5,"junk":1e400,"more":[-1e400,{"a":1e99999}],"init":{"x":9e999}})",
             request([](Service2Agent& m) {
                 m.set_message_id(5);
                 m.mutable_init();
             }));
    // The same name and value in the real field fail the text, as the row "method the enumeration
    // lacks" shows. Inside `bogus` the name has no meaning, so PUT is not checked.
    accepted("enumeration inside an undefined member is not looked at",
             R"({"messageId":5,"bogus":{"httpMethod":"PUT"}})",
             request([](Service2Agent& m) { m.set_message_id(5); }));
    accepted("messageId as a string", R"({"messageId":"12","exit":{}})", request([](Service2Agent& m) {
                 m.set_message_id(12);
                 m.mutable_exit();
             }));
    // Id 0 is the default, so the expected message is the same as for an absent id two rows
    // further on. The parsed message cannot tell the two apart.
    accepted("messageId 0", R"({"messageId":0,"exit":{}})",
             request([](Service2Agent& m) { m.mutable_exit(); }));
    accepted("messageId -1", R"({"messageId":-1,"exit":{}})", request([](Service2Agent& m) {
                 m.set_message_id(-1);
                 m.mutable_exit();
             }));
    accepted("messageId absent", R"({"exit":{}})", request([](Service2Agent& m) { m.mutable_exit(); }));
    accepted("escapes in strings", R"({"messageId":5,"init":{"locale":"\u00e9\ud83d\ude00\/"}})",
             request([](Service2Agent& m) {
                 m.set_message_id(5);
                 m.mutable_init()->set_locale("\xc3\xa9\xf0\x9f\x98\x80/");
             }));

    // Oneofs: the last member named wins, at every depth
    accepted("two members of Action: the last wins",
             R"({"messageId":5,"init":{"sdkId":"1"},"exit":{"timout":3}})", request([](Service2Agent& m) {
                 m.set_message_id(5);
                 m.mutable_exit()->set_timout(3);
             }));
    // With the row before, this shows that the order in the text decides, not the order of the
    // fields in the schema.
    accepted("two members of Action the other way round",
             R"({"messageId":5,"exit":{"timout":3},"init":{"sdkId":"1"}})", request([](Service2Agent& m) {
                 m.set_message_id(5);
                 m.mutable_init()->set_sdk_id("1");
             }));
    // Another field standing between the members does not matter, and neither does the number of
    // members replaced: `init` gives way to `update`, which gives way to `exit`, while the id
    // stays.
    accepted("three members of Action and the id between them",
             R"({"init":{},"messageId":5,"update":{"prodName":"p"},"exit":{}})", request([](Service2Agent& m) {
                 m.set_message_id(5);
                 m.mutable_exit();
             }));
    // Naming the selected member again does not clear it. The second object changes `locale` from
    // fr to de, and `sdkId`, which it leaves out, keeps "1".
    accepted("the same member twice is merged",
             R"({"messageId":5,"init":{"sdkId":"1","locale":"fr"},"init":{"locale":"de"}})",
             request([](Service2Agent& m) {
                 m.set_message_id(5);
                 m.mutable_init()->set_sdk_id("1");
                 m.mutable_init()->set_locale("de");
             }));
    // Both spellings mean one field, so the maps are joined and hold A and B. Treating the second
    // spelling as a different member would lose A.
    accepted("the same member under both names is merged",
             R"({"messageId":5,"extendEnvVars":{"variables":{"A":"1"}},"extend_env_vars":{"variables":{"B":"2"}}})",
             request([](Service2Agent& m) {
                 m.set_message_id(5);
                 auto& variables = *m.mutable_extend_env_vars()->mutable_variables();
                 variables["A"] = "1";
                 variables["B"] = "2";
             }));
    // Here `exit` stands between the two `init` objects and replaces the first, with its `sdkId`.
    // The second `init` then begins empty, so only the locale is left; compare the merging row
    // above.
    accepted("a member named again after another starts afresh",
             R"({"messageId":5,"init":{"sdkId":"1"},"exit":{},"init":{"locale":"de"}})",
             request([](Service2Agent& m) {
                 m.set_message_id(5);
                 m.mutable_init()->set_locale("de");
             }));
    // If null selected the member, `exit` would replace `init`. It is treated as if it were not
    // written.
    accepted("a null member does not count", R"({"messageId":5,"init":{},"exit":null})",
             request([](Service2Agent& m) {
                 m.set_message_id(5);
                 m.mutable_init();
             }));
    accepted("window commands: the last wins",
             R"({"messageId":5,"ui":{"openWindow":{"sdkId":"s"},"getWindowDpi":{"modal":true}}})",
             request([](Service2Agent& m) {
                 m.set_message_id(5);
                 m.mutable_ui()->mutable_get_window_dpi()->set_modal(true);
             }));
    // `silent` is not one of the competing commands. It is read between them and must survive the
    // change from sign-in to sign-out.
    accepted("sign-in commands: the last wins, silent stays",
             R"({"messageId":5,"vamo":{"signIn":{},"silent":true,"signOut":{"environment":"Q9_DEV"}}})",
             request([](Service2Agent& m) {
                 m.set_message_id(5);
                 m.mutable_vamo()->mutable_sign_out()->set_environment(Q9_DEV);
                 m.mutable_vamo()->set_silent(true);
             }));
    // The two `ui` objects merge into one message, and only then do their commands meet. The later
    // `getWindowDpi` replaces `openWindow` just as it would inside a single object.
    accepted("ui twice: the commands of both meet as in one member",
             R"({"messageId":5,"ui":{"openWindow":{}},"ui":{"getWindowDpi":{}}})", request([](Service2Agent& m) {
                 m.set_message_id(5);
                 m.mutable_ui()->mutable_get_window_dpi();
             }));
    // Having two commands inside `ui` is no error, and the result of that inner choice is then
    // dropped, because `init` replaces `ui` as a whole.
    accepted("a replaced member with two commands of its own",
             R"({"messageId":5,"ui":{"openWindow":{},"getWindowDpi":{}},"init":{}})", request([](Service2Agent& m) {
                 m.set_message_id(5);
                 m.mutable_init();
             }));

    // Enumerations
    accepted("method by name", R"({"messageId":5,"io":{"httpRequest":{"httpMethod":"POST"}}})", ioMethod(1));
    // Letter case is ignored for the names of enumeration values: post, Post and POST all give
    // number 1.
    accepted("method in lower case", R"({"messageId":5,"io":{"httpRequest":{"httpMethod":"post"}}})",
             ioMethod(1));
    accepted("method in mixed case", R"({"messageId":5,"io":{"httpRequest":{"httpMethod":"Post"}}})",
             ioMethod(1));
    accepted("method by number", R"({"messageId":5,"io":{"httpRequest":{"httpMethod":1}}})", ioMethod(1));
    accepted("method by a number in a string", R"({"messageId":5,"io":{"httpRequest":{"httpMethod":"1"}}})",
             ioMethod(1));
    // As a bare number, 7 is stored although no name belongs to it. The same number in a string is
    // refused further down.
    accepted("method by a number it does not name", R"({"messageId":5,"io":{"httpRequest":{"httpMethod":7}}})",
             ioMethod(7));
    // Null leaves the method at its default, number 0, but the http request around it is still
    // present.
    accepted("method null", R"({"messageId":5,"io":{"httpRequest":{"httpMethod":null}}})", ioMethod(0));
    // Two spellings of one field: the later GET must overwrite the earlier post. As GET is number
    // 0, the row would catch a reader that skipped default values and so left 1 standing.
    accepted("the last of two methods", R"({"messageId":5,"io":{"httpRequest":{"httpMethod":"post","http_method":"GET"}}})",
             ioMethod(0));
    // Hyphens stand for underscores and letter case is ignored, so q9-stage is looked up as
    // Q9_STAGE.
    accepted("environment in lower case with hyphens",
             R"({"messageId":5,"vamo":{"signOut":{"environment":"q9-stage"}}})", signOut(Q9_STAGE));
    accepted("environment with hyphens", R"({"messageId":5,"vamo":{"signOut":{"environment":"Q9-DEV"}}})",
             signOut(Q9_DEV));
    accepted("environment escaped", R"({"messageId":5,"vamo":{"signOut":{"environment":"\u0051\u0039_DEV"}}})",
             signOut(Q9_DEV));

    // Numbers, strings, maps
    accepted("largest handle as a string and as a number",
             R"({"messageId":5,"ui":{"openWindow":{"window":{"parentHandle":"18446744073709551615","parentPid":18446744073709551615,"xAnchor":-100,"x2Anchor":"-7"}}}})",
             request([](Service2Agent& m) {
                 m.set_message_id(5);
                 auto* window = m.mutable_ui()->mutable_open_window()->mutable_window();
                 window->set_parent_handle(std::numeric_limits<quint64>::max());
                 window->set_parent_pid(std::numeric_limits<quint64>::max());
                 window->set_x_anchor(-100);
                 window->set_x2_anchor(-7);
             }));
    // Map keys are data, not field names. PATH and path stay apart, and the empty key is stored,
    // whereas an empty field name is ignored in the rows above.
    accepted("variable names are taken exactly",
             R"({"messageId":5,"extendEnvVars":{"variables":{"PATH":"/bin","path":"x","":""}}})",
             request([](Service2Agent& m) {
                 m.set_message_id(5);
                 auto& variables = *m.mutable_extend_env_vars()->mutable_variables();
                 variables["PATH"] = "/bin";
                 variables["path"] = "x";
                 variables[""] = "";
             }));
    accepted("http request in full",
             R"({"messageId":5,"io":{"httpRequest":{"httpHeaders":{"Accept":"*/*"},"url":"u","payload":"p","httpMethod":"POST","timeOut":"30","silent":true}}})",
             request([](Service2Agent& m) {
                 m.set_message_id(5);
                 auto* http = m.mutable_io()->mutable_http_request();
                 (*http->mutable_http_headers())["Accept"] = "*/*";
                 http->set_url("u");
                 http->set_payload("p");
                 http->set_http_method(IoRequest_Request_HttpMethod_POST);
                 http->set_time_out(30);
                 http->set_silent(true);
             }));

    // Refused
    refused("not JSON", "not json");
    // A comma after which the text ends: neither the next member nor the closing brace arrives, so
    // the id already read does not count.
    refused("cut short", R"({"messageId":5,)");
    refused("not an object", "[]");
    refused("text after the object", R"({"messageId":5} x)");
    // The library would take these, and read them without the mends.
    refused("raw line break in a string", "{\"messageId\":5,\"io\":{\"httpRequest\":{\"payload\":\"a\nb\",\"httpMethod\":\"PUT\"}}}");
    refused("trailing comma", R"({"messageId":5,"init":{},"exit":{},})");
    refused("single quotes", R"({'messageId':5,'io':{'httpRequest':{'httpMethod':'post'}}})");
    // 129 lists inside the outer object make 130 levels. The nesting sits in an undefined member,
    // so the depth limit holds for ignored values too.
    refused("arrays nested too deep", QByteArray(R"({"messageId":5,"x":)") + QByteArray(129, '[') + QByteArray(129, ']')
                                          + R"(,"io":{"httpRequest":{"httpMethod":"post"}}})");
    // The error names the field as the schema spells it, sdk_id, although the text says sdkId. The
    // mentions in these rows therefore use the schema's names.
    refused("number for a string", R"({"messageId":5,"init":{"sdkId":4242}})", {"sdk_id", "4242"});
    refused("number for a message", R"({"messageId":5,"init":5})", {"init"});
    // 2147483648 is 2^31, one more than a signed 32-bit id can hold. It must be refused, not
    // wrapped to a negative id.
    refused("id out of range", R"({"messageId":2147483648})", {"message_id"});
    // One more than the largest handle accepted above, that is 2^64.
    refused("handle out of range", R"({"messageId":5,"vamo":{"signIn":{"parentHandle":"18446744073709551616"}}})",
            {"parent_handle"});
    refused("negative width", R"({"messageId":5,"ui":{"openWindow":{"window":{"width":-1}}}})", {"width"});
    refused("escape without a character", R"({"messageId":5,"init":{"sdkId":"\ud800"}})");
    refused("bytes that are not UTF-8", "{\"messageId\":5,\"init\":{\"sdkId\":\"\xff\"}}");
    refused("method the enumeration lacks", R"({"messageId":5,"io":{"httpRequest":{"httpMethod":"PUT"}}})",
            {"http_method", "PUT"});
    // The message must quote the value as it was sent, put, and not the upper-case form used to
    // look it up. The check in readRequest() is case-sensitive.
    refused("method in lower case the enumeration lacks",
            R"({"messageId":5,"io":{"httpRequest":{"httpMethod":"put"}}})", {"http_method", "put"});
    // In a string, a number must name a value of the enumeration: "1" is accepted above and "7" is
    // not.
    refused("method as a string of a number it does not name",
            R"({"messageId":5,"io":{"httpRequest":{"httpMethod":"7"}}})", {"http_method", "7"});
    refused("method empty", R"({"messageId":5,"io":{"httpRequest":{"httpMethod":""}}})", {"http_method"});
    refused("environment the enumeration lacks", R"({"messageId":5,"vamo":{"signIn":{"environment":"q9-test"}}})",
            {"environment", "q9-test"});
    // `init` replaces `io`, yet the unknown method still fails the whole text. A replaced member
    // is checked like the one that remains.
    refused("unknown method in a replaced member",
            R"({"messageId":5,"io":{"httpRequest":{"httpMethod":"PUT"}},"init":{}})", {"http_method", "PUT"});
    refused("wrong type in a replaced member", R"({"messageId":5,"init":{"sdkId":1},"exit":{}})", {"sdk_id"});
    refused("wrong type in the last member", R"({"messageId":5,"init":{},"exit":5})", {"exit"});
    // The second `init` would merge into the first, but a list cannot, and the earlier valid
    // object does not excuse it.
    refused("the same member again, not as an object", R"({"messageId":5,"init":{},"init":[1]})", {"init"});
    // Repeating a key inside one object is an error. The same key in two objects that merge is a
    // different case, which the library comparison covers.
    refused("variable twice in one object",
            R"({"messageId":5,"extendEnvVars":{"variables":{"A":"1","A":"2"}}})", {"A"});

    // Numbers as spelt, in each place a number can stand: the id, a field deeper down, an
    // undefined member, and a list inside one. What JSON's grammar refuses is refused wherever
    // it stands; what it takes is read with its value.
    struct Place
    {
        // A row's text is `before`, the spelling and `after`, joined without blanks. `name` labels
        // the row and also tells spelt() where the value ends up in the expected message.
        QByteArray name;
        const char* before;
        const char* after;
    };
    // Something follows the number in each place, be it a comma, a list element or closing braces,
    // so a reader that stops too early or too late in the number trips over the rest.
    const Place places[] = {
        {"id", R"({"messageId":)", R"(,"init":{"sdkId":"1"}})"},
        {"anchor", R"({"messageId":1,"init":{"sdkId":"1"},"ui":{"openWindow":{"window":{"xAnchor":)", "}}}}"},
        {"undefined", R"({"messageId":1,"junk":)", R"(,"init":{"sdkId":"1"}})"},
        {"list in undefined", R"({"messageId":1,"junk":[0,)", R"(,{"a":[1]}],"init":{"sdkId":"1"}})"},
    };
    // The value shows in the result only for "id" and "anchor". In the two undefined places the
    // number is ignored, so the expected message is id 1 with `init`, whatever the spelling.
    auto spelt = [](const QByteArray& place, int value) {
        return request([place, value](Service2Agent& m) {
            m.set_message_id(place == "id" ? value : 1);
            m.mutable_init()->set_sdk_id("1");
            // The window request is the text's last member of Action: it replaces init.
            if (place == "anchor")
                m.mutable_ui()->mutable_open_window()->mutable_window()->set_x_anchor(value);
        });
    };
    // Fractions and exponents are accepted when the value is whole: 50e-1 is 50 / 10 = 5, and
    // 0.5e1 is 0.5 * 10 = 5. Negative zero reads as 0.
    const std::pair<const char*, int> proper[] = {
        {"5", 5}, {"5.0", 5}, {"5e0", 5}, {"5E+0", 5}, {"50e-1", 5}, {"0.5e1", 5}, {"500e-2", 5},
        {"\"5\"", 5}, {"-0", 0}, {"-0.0e5", 0}, {"-7", -7}, {"-7.00", -7}, {"0", 0},
    };
    // Several of these begin with a proper number, such as 1.2 in 1.2.3 or 5 in 5-. Reading that
    // prefix and leaving the rest would be wrong, so the whole token has to fit the grammar.
    const char* malformed[] = {
        "1.2.3", "0e1.5", "1.900027.3", "7.7.0", "--7", "-", "+5", "05", "00", "-01", "1.", ".5", "-.5", "5.e1",
        "1e", "1e+", "1E-", "1e5e5", "5ee1", "1..2", "1.5.", "1e5.", "5-", "5e-+1", "0x10", "NaN", "Infinity",
        "-Infinity", "5 5", "- 5", "1e400.1", "12a",
    };
    for (const Place& place : places) {
        for (const auto& [spelling, value] : proper) {
            // Wrapping the first part in a QByteArray makes both plus signs join text; two plain
            // character pointers cannot be added.
            const QByteArray text = QByteArray(place.before) + spelling + place.after;
            accepted(qPrintable(QStringLiteral("%1 spelt %2").arg(QString::fromLatin1(place.name), spelling)), text,
                     spelt(place.name, value));
        }
        for (const char* spelling : malformed) {
            const QByteArray text = QByteArray(place.before) + spelling + place.after;
            // No mentions are given, so these rows check the failure and its code but not the
            // wording.
            refused(qPrintable(QStringLiteral("%1 spelt %2").arg(QString::fromLatin1(place.name), spelling)), text);
        }
    }
}

// Runs one row: the verdict first, then either the message or the error. The status text goes into
// the failure output, so an unexpected refusal shows its reason.
void TestWireForm::readRequest()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, parses);
    QFETCH(Request, expected);
    QFETCH(QStringList, mentions);

    agent::Service2Agent message;
    const google::protobuf::util::Status status = WireForm::readRequest(text.toStdString(), &message);
    const QString error = QString::fromStdString(status.ToString());
    // Compares the verdicts both ways: a text wrongly accepted fails here just as one wrongly
    // refused does.
    QVERIFY2(status.ok() == parses, qPrintable(error));
    if (parses) {
        QVERIFY2(equal(message, *expected), message.ShortDebugString().c_str());
        // Needed because the checks below hold for refused texts only; a successful status would
        // fail the comparison of codes.
        return;
    }
    // Every refusal has the same code, whether the fault lies in the JSON, the type, the range or
    // an enumeration name.
    QCOMPARE(status.code(), google::protobuf::util::StatusCode::kInvalidArgument);
    for (const QString& mention : mentions)
        QVERIFY2(error.contains(mention), qPrintable(error));
}

// Pairs replies with the exact text they must produce, including the order of members, the absence
// of blanks and the omission of defaults.
void TestWireForm::writeReply_data()
{
    QTest::addColumn<Reply>("message");
    QTest::addColumn<QString>("text");

    using namespace agent;
    auto row = [](const char* name, const Reply& message, const char* text) {
        QTest::newRow(name) << message << QString::fromUtf8(text);
    };

    row("init reply", reply([](Agent2Service& m) {
            m.set_message_id(12);
            m.mutable_init();
        }),
        R"({"messageId":12,"init":{}})");
    // has_crashed is set to false, its default, and so is not written. The `exit` object remains,
    // because the member itself is selected.
    row("exit reply", reply([](Agent2Service& m) {
            m.set_message_id(7);
            m.mutable_exit()->set_has_crashed(false);
        }),
        R"({"messageId":7,"exit":{}})");
    // A status other than the default is written by its name, between the id and the answer. The
    // next row leaves the status alone, and there it does not appear.
    row("variables not all set", reply([](Agent2Service& m) {
            m.set_message_id(13);
            m.set_status(STATUS_COMMAND_EXECUTION_ERROR);
            m.mutable_extend_env_vars();
        }),
        R"({"messageId":13,"status":"STATUS_COMMAND_EXECUTION_ERROR","extendEnvVars":{}})");
    row("variables set", reply([](Agent2Service& m) {
            m.set_message_id(13);
            m.mutable_extend_env_vars();
        }),
        R"({"messageId":13,"extendEnvVars":{}})");
    // The accessor has a trailing underscore because `register` is a C++ keyword; the JSON name
    // has none. The row also fixes the number behind CMD_ID_PUSH_NOTIFICATION as -1 in the text.
    row("register", reply([](Agent2Service& m) {
            m.set_message_id(CMD_ID_PUSH_NOTIFICATION);
            auto* r = m.mutable_register_();
            r->set_host_name("host");
            r->set_logon_user("user");
            r->set_pair_id("0");
            r->set_agent_version("5.3.2.13");
        }),
        R"({"messageId":-1,"register":{"hostName":"host","logonUser":"user","pairId":"0","agentVersion":"5.3.2.13"}})");
    row("request text that does not convert", reply([](Agent2Service& m) {
            m.set_message_id(CMD_ID_PUSH_NOTIFICATION);
            m.set_status(STATUS_INVALID_REQUEST);
        }),
        R"({"messageId":-1,"status":"STATUS_INVALID_REQUEST"})");
    row("request without action", reply([](Agent2Service& m) {
            m.set_message_id(14);
            m.set_status(STATUS_COMMAND_EXECUTION_ERROR);
        }),
        R"({"messageId":14,"status":"STATUS_COMMAND_EXECUTION_ERROR"})");
    // A number without a name is written as a bare number, since there is no name to put in
    // quotes.
    row("status the enumeration does not name", reply([](Agent2Service& m) {
            m.set_message_id(3);
            m.set_status(AgentExecutionStatus(7));
        }),
        R"({"messageId":3,"status":7})");
    // 64-bit integers are written as strings, even when the value would fit in 32 bits: 0xFFFFFFFF
    // becomes "4294967295". The 32-bit messageId beside it stays a bare number.
    row("modal open with a 64-bit handle", reply([](Agent2Service& m) {
            m.set_message_id(-3);
            m.mutable_ui()->mutable_modal_open()->set_handle(0xFFFFFFFFull);
            m.mutable_ui()->mutable_modal_open()->set_sdk_id("s");
        }),
        R"({"messageId":-3,"ui":{"modalOpen":{"handle":"4294967295","sdkId":"s"}}})");
    row("modal open failed", reply([](Agent2Service& m) {
            m.set_message_id(-3);
            m.mutable_ui()->mutable_modal_open()->set_result(UiResponse_ModalOpen_UIResult_UI_ERROR);
        }),
        R"({"messageId":-3,"ui":{"modalOpen":{"result":"UI_ERROR"}}})");
    row("modal close at defaults", reply([](Agent2Service& m) {
            m.set_message_id(12);
            m.mutable_ui()->mutable_modal_close();
        }),
        R"({"messageId":12,"ui":{"modalClose":{}}})");
    // The generated accessor is all lower case, but the JSON name keeps its capital I. The inner
    // messageId 5 is separate from the envelope's -3.
    row("modeless close keeps messageId", reply([](Agent2Service& m) {
            m.set_message_id(-3);
            m.mutable_ui()->mutable_modeless_close()->set_messageid(5);
            m.mutable_ui()->mutable_modeless_close()->set_sdk_id("s");
        }),
        R"({"messageId":-3,"ui":{"modelessClose":{"messageId":5,"sdkId":"s"}}})");
    row("window dpi", reply([](Agent2Service& m) {
            m.set_message_id(8);
            m.mutable_ui()->mutable_window_dpi()->set_logical_x(144);
        }),
        R"({"messageId":8,"ui":{"windowDpi":{"logicalX":144}}})");
    row("utils answer, invalid request", reply([](Agent2Service& m) {
            m.set_message_id(9);
            m.set_status(STATUS_INVALID_REQUEST);
            m.mutable_utils();
        }),
        R"({"messageId":9,"status":"STATUS_INVALID_REQUEST","utils":{}})");
    row("io answer at defaults", reply([](Agent2Service& m) {
            m.set_message_id(4);
            m.mutable_io()->mutable_http_response();
        }),
        R"({"messageId":4,"io":{"httpResponse":{}}})");
    row("io answer", reply([](Agent2Service& m) {
            m.set_message_id(4);
            auto* response = m.mutable_io()->mutable_http_response();
            response->set_result_code(IoResponse_Response_IoResult_IO_ERROR);
            response->set_payload("body");
            response->set_http_status(404);
        }),
        R"({"messageId":4,"io":{"httpResponse":{"resultCode":"IO_ERROR","payload":"body","httpStatus":404}}})");
    // `error` and `loginValid` appear together, so setting the one must not clear the other. The
    // empty `loginValid` object is written although it holds nothing.
    row("sign-in notification", reply([](Agent2Service& m) {
            m.set_message_id(-2);
            m.mutable_vamo()->mutable_error()->set_code(-5);
            m.mutable_vamo()->mutable_error()->set_text("t");
            m.mutable_vamo()->mutable_login_valid();
        }),
        R"({"messageId":-2,"vamo":{"error":{"code":-5,"text":"t"},"loginValid":{}}})");
    row("signed in user", reply([](Agent2Service& m) {
            m.set_message_id(20);
            auto* user = m.mutable_vamo()->mutable_signed_in()->mutable_user();
            user->set_user_id("id");
            user->set_access_token("token");
            user->set_user_name("name");
        }),
        R"({"messageId":20,"vamo":{"signedIn":{"user":{"userId":"id","accessToken":"token","userName":"name"}}}})");
    row("proxy answer", reply([](Agent2Service& m) {
            m.set_message_id(2);
            m.mutable_proxy()->mutable_proxy_info()->set_auth_scheme("basic");
        }),
        R"({"messageId":2,"proxy":{"proxyInfo":{"authScheme":"basic"}}})");
    // The id is left out as well when it is 0, which leaves an empty object.
    row("nothing set", reply([](Agent2Service&) {}), "{}");
}

// The exact text, and back through the library's reader to an equal message.
void TestWireForm::writeReply()
{
    QFETCH(Reply, message);
    QFETCH(QString, text);

    std::string written;
    QVERIFY(WireForm::writeReply(*message, &written).ok());
    // Compared as text, not as JSON, so a change in member order or spacing fails even when the
    // meaning stays the same.
    QCOMPARE(QString::fromStdString(written), text);

    agent::Agent2Service readBack;
    // Default options are used here, under which the library refuses names it does not know. A
    // misspelt member name would therefore fail at this point too.
    QVERIFY(google::protobuf::util::JsonStringToMessage(written, &readBack).ok());
    QVERIFY2(equal(readBack, *message), readBack.ShortDebugString().c_str());
}

// These requests have no expected text. The rows set fields across the families of requests, and
// the test itself produces the JSON.
void TestWireForm::writtenRequestReadsBack_data()
{
    QTest::addColumn<Request>("message");

    using namespace agent;
    QTest::newRow("nothing set") << request([](Service2Agent&) {});
    QTest::newRow("init") << request([](Service2Agent& m) {
        m.set_message_id(1);
        m.mutable_init()->set_sdk_id("4242");
        m.mutable_init()->set_locale("en-US");
    });
    QTest::newRow("exit") << request([](Service2Agent& m) {
        m.set_message_id(2);
        m.mutable_exit()->set_timout(-1);
    });
    QTest::newRow("update") << request([](Service2Agent& m) {
        m.set_message_id(3);
        auto* update = m.mutable_update();
        update->set_prod_name("p");
        update->set_prod_ver("1.0");
        update->set_lic_name("l");
        update->set_lic_serial_nr("s");
    });
    // An entry with an empty value must survive: b is present in the map although its value is the
    // default for a string.
    QTest::newRow("variables") << request([](Service2Agent& m) {
        m.set_message_id(4);
        (*m.mutable_extend_env_vars()->mutable_variables())["A"] = "1";
        (*m.mutable_extend_env_vars()->mutable_variables())["b"] = "";
    });
    QTest::newRow("sign-in") << request([](Service2Agent& m) {
        m.set_message_id(5);
        auto* signIn = m.mutable_vamo()->mutable_sign_in();
        signIn->set_environment(Q9_DEV);
        signIn->set_prod_locale("de-DE");
        signIn->set_parent_handle(std::numeric_limits<quint64>::max());
        signIn->set_sdk_id("s");
        m.mutable_vamo()->set_silent(true);
    });
    // 7 has no name in the enumeration. The library writes it as a bare number, which is the
    // spelling that the form accepts for such values.
    QTest::newRow("sign-in environment without a name") << request([](Service2Agent& m) {
        m.set_message_id(5);
        m.mutable_vamo()->mutable_get_user_info()->set_environment(VamoEnvironment(7));
    });
    // Fills the window with distinct values, negative anchors among them, so that two fields
    // swapped by the reader would show in the comparison.
    QTest::newRow("window") << request([](Service2Agent& m) {
        m.set_message_id(6);
        auto* open = m.mutable_ui()->mutable_open_window();
        auto* window = open->mutable_window();
        window->set_display(true);
        window->set_modal(true);
        window->set_width(800);
        window->set_height(600);
        window->set_x_anchor(-10);
        window->set_y_anchor(20);
        window->set_parent_handle(0x1234);
        window->set_parent_pid(4242);
        window->set_x2_anchor(-30);
        window->set_y2_anchor(40);
        open->mutable_content()->set_url("https://example.invalid/p?q=1");
        open->set_sdk_id("s");
    });
    QTest::newRow("window dpi") << request([](Service2Agent& m) {
        m.set_message_id(7);
        m.mutable_ui()->mutable_get_window_dpi()->set_y2_anchor(-1);
    });
    QTest::newRow("purchase link") << request([](Service2Agent& m) {
        m.set_message_id(8);
        m.mutable_utils()->mutable_explore()->set_url("https://example.invalid/buy");
    });
    QTest::newRow("http") << request([](Service2Agent& m) {
        m.set_message_id(9);
        auto* http = m.mutable_io()->mutable_http_request();
        (*http->mutable_http_headers())["Accept"] = "*/*";
        http->set_http_method(IoRequest_Request_HttpMethod_POST);
        http->set_time_out(30);
    });
    QTest::newRow("proxy") << request([](Service2Agent& m) {
        m.set_message_id(10);
        m.mutable_proxy()->mutable_resolve()->set_silent(true);
    });
}

// The text comes from protobuf, so this covers the spellings of a standard writer: camel-case
// names, 64-bit numbers in strings, enumerations by name.
void TestWireForm::writtenRequestReadsBack()
{
    QFETCH(Request, message);

    std::string text;
    QVERIFY(google::protobuf::util::MessageToJsonString(*message, &text).ok());
    agent::Service2Agent readBack;
    const google::protobuf::util::Status status = WireForm::readRequest(text, &readBack);
    QVERIFY2(status.ok(), status.ToString().c_str());
    // On a mismatch the JSON is printed, from which the request can be recognised.
    QVERIFY2(equal(readBack, *message), text.c_str());
}

// Supplies main() without creating an application object; these tests need no event loop.
QTEST_APPLESS_MAIN(TestWireForm)

#include "tst_wireform.moc"
