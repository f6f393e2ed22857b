// The wire form against protobuf's JSON utility (3.21), which it replaced: where the form and the
// utility agree, both must read and write alike; where the form departs from the utility, the
// table names the form's result and shows that the utility's differs.

#include "MessageWriter.h"
#include "WireForm.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <QtTest>

#include <functional>
#include <limits>
#include <memory>
#include <random>

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::util::Status;

using Request = std::shared_ptr<const agent::Service2Agent>;
// Lets the expected request travel in a test row. In this program a null pointer is a meaningful
// value: it marks a text that the form refuses.
Q_DECLARE_METATYPE(Request)

namespace {

// The outcome of one parse. The tests look at the message only after the status has turned out to
// be ok.
struct Reading
{
    Status status;
    agent::Service2Agent message;
};

// Passes pointer and length instead of a C string, so that texts with a NUL byte reach the reader
// whole.
Reading readByForm(const QByteArray& text)
{
    Reading reading;
    reading.status = WireForm::readRequest(text.constData(), size_t(text.size()), &reading.message);
    return reading;
}

Reading readByLibrary(const QByteArray& text)
{
    google::protobuf::util::JsonParseOptions options;
    // The form ignores undefined names, so the library has to be told to do the same; otherwise
    // each row with an undefined member would count as a difference.
    options.ignore_unknown_fields = true;
    Reading reading;
    reading.status = google::protobuf::util::JsonStringToMessage(text.toStdString(), &reading.message, options);
    return reading;
}

bool equal(const Message& a, const Message& b)
{
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// Puts either the error or the content of the message into one line, so that a failed comparison
// shows what both readers did.
QString describe(const Reading& reading)
{
    if (!reading.status.ok())
        return QString::fromStdString(reading.status.ToString());
    return QStringLiteral("OK ") + QString::fromStdString(reading.message.ShortDebugString());
}

// A failure comes back as the status in parentheses. That cannot be mistaken for a JSON object,
// and it makes the comparison with formText() fail visibly unless both sides report the same
// error.
std::string libraryText(const Message& message)
{
    std::string text;
    const Status status = google::protobuf::util::MessageToJsonString(message, &text);
    return status.ok() ? text : "(" + status.ToString() + ")";
}

// Uses MessageWriter directly because it takes a message of either envelope type. The tests can
// thus compare written requests as well as replies.
std::string formText(const Message& message)
{
    std::string text;
    const Status status = MessageWriter(&text).write(message);
    return status.ok() ? text : "(" + status.ToString() + ")";
}

// An empty callback gives a default message, which is not the same as a null Request: the one
// means "read as empty", the other "refused".
Request request(const std::function<void(agent::Service2Agent&)>& fill)
{
    auto message = std::make_shared<agent::Service2Agent>();
    fill(*message);
    return message;
}

// Wraps from the inside out. For count 2 and inner 1 the result is {"x":{"x":1}}; count 0 returns
// `inner` unchanged.
std::string objectsNested(int count, const std::string& inner)
{
    std::string text = inner;
    for (int i = 0; i < count; ++i)
        text = "{\"x\":" + text + "}";
    return text;
}

// For count 2 and inner 1 the result is [[1]]. `inner` may be empty, which makes the innermost
// list empty.
std::string arraysNested(int count, const std::string& inner)
{
    return std::string(size_t(count), '[') + inner + std::string(size_t(count), ']');
}

// Random envelopes of every family, through the descriptors: each oneof with one of its members
// or none, every other field set or not, values from the edges of their types.
class EnvelopeGenerator
{
public:
    // The seed fixes the sequence of draws, so a failure comes back on the next run with the same
    // standard library.
    explicit EnvelopeGenerator(uint32_t seed) : m_random(seed) {}

    // As the agent builds envelopes, through the generated accessors: a map so built lists its
    // entries in its own order, the order the library writes.
    template <typename T>
    T envelope()
    {
        // fillField() adds map entries one by one through reflection and may draw the same key
        // twice. Merging into a fresh message puts them into a real map, where a key occurs once,
        // so the result can be compared after a round trip.
        T built;
        fill(&built);
        T envelope;
        envelope.MergeFrom(built);
        return envelope;
    }

    // Fills one message and, through fillField(), the messages inside it; `depth` counts the
    // levels so that the recursion ends. The oneofs come first, then the remaining fields.
    void fill(Message* message, int depth = 0)
    {
        const Descriptor* type = message->GetDescriptor();
        for (int i = 0; i < type->real_oneof_decl_count(); ++i) {
            const auto* oneof = type->oneof_decl(i);
            // One more outcome than there are members, so that the oneof can stay empty. With 3
            // members the draw is 0 to 3, and 3 means none.
            const int pick = below(oneof->field_count() + 1);
            if (pick < oneof->field_count())
                fillField(message, oneof->field(pick), depth);
        }
        for (int i = 0; i < type->field_count(); ++i) {
            const FieldDescriptor* field = type->field(i);
            // Members of a oneof are skipped here, because setting a second one would clear the
            // member picked above. Each other field is set in two cases out of three.
            if (!field->real_containing_oneof() && below(3) > 0)
                fillField(message, field, depth);
        }
    }

private:
    // Returns 0 to bound - 1. The bound must be at least 1.
    int below(int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(m_random); }

    template <typename T>
    T pick(std::initializer_list<T> edges)
    {
        // One time in three the value is a random 64-bit number shifted right by 0 to 63 bits. The
        // shift makes short and long numbers both common; without it nearly all would be huge. The
        // cast then cuts the result to the target type. Otherwise one of the given edge values is
        // taken.
        if (below(3) == 0)
            return T(std::uniform_int_distribution<uint64_t>()(m_random) >> below(64));
        return *(edges.begin() + below(int(edges.size())));
    }

    std::string randomString()
    {
        // Pieces that tend to need care in JSON: quotes, control characters, invisible and
        // non-character code points, and words that look like numbers or names. Each is complete
        // UTF-8, so any joining of them is valid too. The NUL needs the constructor with a count,
        // since a literal would end at it.
        static const std::vector<std::string> pieces = {
            "a", "Z", "4242", "en-US", " ", "\"", "\\", "/", "<", ">", "&", "'", "\b", "\f", "\n", "\r", "\t",
            std::string(1, '\0'), "\x01", "\x1f", "\x7f", "\xc2\x80", "\xc2\x9f", "\xc2\xa0", "\xc2\xad",
            "\xc3\xa9", "\xd8\x80", "\xdb\x9d", "\xe2\x80\x8b", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x81\xa0",
            "\xef\xbb\xbf", "\xef\xbf\xbe", "\xef\xbf\xbf", "\xf0\x9f\x98\x80", "\xf0\x9d\x85\xb3", "\xf3\xa0\x80\x81",
            "\xf4\x8f\xbf\xbf", "https://example.invalid/p?q=1&r=2", "Q9_DEV", "POST", "-1", "1e400"};
        std::string text;
        // Between 0 and 5 pieces, so the empty string occurs too.
        const int count = below(6);
        for (int i = 0; i < count; ++i)
            text += pieces[size_t(below(int(pieces.size())))];
        return text;
    }

    // Sets one field to a random value by its type. A value drawn may equal the default, in which
    // case a plain scalar looks unset afterwards.
    void fillField(Message* message, const FieldDescriptor* field, int depth)
    {
        const Reflection* reflection = message->GetReflection();
        // Must come before the switch: a map field has the message type as its C++ type but is
        // repeated, so MutableMessage() would be wrong for it. Keys and values are set as strings,
        // so a map with other types would need its own code here.
        if (field->is_map()) {
            const int count = below(4);
            for (int i = 0; i < count; ++i) {
                Message* entry = reflection->AddMessage(message, field);
                entry->GetReflection()->SetString(entry, field->message_type()->map_key(), randomString());
                entry->GetReflection()->SetString(entry, field->message_type()->map_value(), randomString());
            }
            return;
        }
        switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_MESSAGE:
            // At depth 6 a message is created but left empty. This bounds the size and would also
            // end the recursion for a type that contains itself.
            if (depth < 6)
                fill(reflection->MutableMessage(message, field), depth + 1);
            else
                reflection->MutableMessage(message, field);
            break;
        case FieldDescriptor::CPPTYPE_INT32:
            reflection->SetInt32(message, field,
                                 pick<int32_t>({0, 1, -1, 12, std::numeric_limits<int32_t>::min(),
                                                std::numeric_limits<int32_t>::max()}));
            break;
        case FieldDescriptor::CPPTYPE_UINT32:
            reflection->SetUInt32(message, field, pick<uint32_t>({0, 1, 96, std::numeric_limits<uint32_t>::max()}));
            break;
        // 2^53 + 1 is the first whole number that a double cannot hold. A writer that went through
        // a double would turn 9007199254740993 into 9007199254740992.
        case FieldDescriptor::CPPTYPE_UINT64:
            reflection->SetUInt64(message, field,
                                  pick<uint64_t>({0, 1, 0xFFFFFFFFull, 1ull << 53, (1ull << 53) + 1,
                                                  std::numeric_limits<uint64_t>::max()}));
            break;
        case FieldDescriptor::CPPTYPE_BOOL:
            reflection->SetBool(message, field, below(2) == 1);
            break;
        case FieldDescriptor::CPPTYPE_ENUM: {
            const auto* type = field->enum_type();
            // One time in four the number need not belong to the enumeration, so that the spelling
            // as a bare number is tried as well. Otherwise one of the declared values is taken.
            if (below(4) == 0)
                reflection->SetEnumValue(message, field, pick<int>({7, -5, 100}));
            else
                reflection->SetEnumValue(message, field, type->value(below(type->value_count()))->number());
            break;
        }
        case FieldDescriptor::CPPTYPE_STRING:
            reflection->SetString(message, field, randomString());
            break;
        // A field type that has no case above fails the test, so that a new kind of field in the
        // schema is not left out unnoticed.
        default:
            QFAIL(qPrintable(QStringLiteral("no values for the type of ") + QString::fromStdString(field->full_name())));
        }
    }

    // Each draw moves this state on, so adding a draw or changing the order of draws changes the
    // envelopes that follow.
    std::mt19937 m_random;
};

// Writes a request in spellings that the form and protobuf's utility both read as the same
// message: either name of each field, numbers as strings or with a fraction, other spellings of
// true and false, enumerations by number, escapes for characters, blanks between the tokens,
// nulls and members the schema does not define.
class VariantWriter
{
public:
    // Has a random source of its own: changes to the spellings do not alter the envelopes that
    // EnvelopeGenerator makes.
    explicit VariantWriter(uint32_t seed) : m_random(seed) {}

    // Starts from an empty text, so one writer serves many messages, while the random state runs
    // on and gives each a different spelling.
    std::string write(const Message& message)
    {
        m_text.clear();
        writeMessage(message);
        return m_text;
    }

private:
    // True once in `oneIn` draws on average; chance(2) is an even choice.
    bool chance(int oneIn) { return std::uniform_int_distribution<int>(0, oneIn - 1)(m_random) == 0; }

    // Adds no blank in three cases out of four, sometimes several. The four characters are the
    // ones JSON allows between tokens.
    void blank()
    {
        static const char blanks[] = {' ', '\t', '\n', '\r'};
        while (chance(4))
            m_text += blanks[std::uniform_int_distribution<int>(0, 3)(m_random)];
    }

    // Blanks go around the text, not into it. A caller must therefore pass a number or a string as
    // one piece; blanks inside it would change the value or break the syntax.
    void token(const std::string& text)
    {
        blank();
        m_text += text;
        blank();
    }

    // Goes through the text character by character, not byte by byte, because an escape stands for
    // a whole character. The text must be valid UTF-8, which holds for the strings from
    // EnvelopeGenerator.
    void writeString(const std::string& text)
    {
        std::string out = "\"";
        for (size_t i = 0; i < text.size();) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            // The lead byte gives the length: below 0x80 one byte, below 0xE0 two, below 0xF0
            // three, otherwise four. For C3 A9 the lead C3 gives 2.
            size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            // Control characters, quotes and backslashes must be escaped to keep the JSON valid.
            // Of the others about one in eight is escaped although it need not be, to test the
            // decoding.
            if (c < 0x20 || c == '"' || c == '\\' || chance(8)) {
                out += escape(text.substr(i, length));
            } else {
                out += text.substr(i, length);
            }
            i += length;
        }
        token(out + '"');
    }

    // Takes one UTF-16 unit, at most 0xFFFF, which fills six characters and the closing NUL.
    static std::string hex4(unsigned unit)
    {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "\\u%04X", unit);
        return buffer;
    }

    // One UTF-8 character as \u escapes (a surrogate pair beyond U+FFFF).
    static std::string escape(const std::string& character)
    {
        if (character == "/")
            return "\\/";
        const unsigned char lead = static_cast<unsigned char>(character[0]);
        // The mask removes the length bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. For C3 A9 that leaves 3; the loop then gives 3 * 64 + 0x29 = 0xE9, the
        // code point of é.
        char32_t cp = character.size() == 1 ? lead : lead & (0xFF >> (character.size() + 1));
        for (size_t i = 1; i < character.size(); ++i)
            cp = (cp << 6) | (static_cast<unsigned char>(character[i]) & 0x3F);
        if (cp < 0x10000)
            return hex4(unsigned(cp));
        // Beyond U+FFFF the character is split into two units of ten bits each. U+1F600 minus
        // 0x10000 is 0xF600; its upper part 0x3D gives D83D and its lower part 0x200 gives DE00.
        cp -= 0x10000;
        return hex4(unsigned(0xD800 + (cp >> 10))) + hex4(unsigned(0xDC00 + (cp & 0x3FF)));
    }

    // Adds a member that both readers must skip. The values cover each JSON type and include an
    // httpMethod that would be refused in its real field.
    void writeUnknown()
    {
        static const char* values[] = {"1", "-2.5e3", "\"x\"", "true", "null", "[]", "{}", "[1,{\"a\":[null]}]",
                                       "{\"httpMethod\":\"PUT\",\"b\":{}}"};
        // The present length of the text makes the name unique within it, as the text has grown by
        // the time of the next call.
        token("\"extra" + std::to_string(m_text.size()) + '"');
        m_text += ':';
        token(values[std::uniform_int_distribution<int>(0, 8)(m_random)]);
    }

    // A string holding the number too, unless `quotable` is false: a string holding a number
    // that an enumeration does not name fails the text in the form, and is dropped by the
    // library.
    template <typename T>
    void writeInteger(T value, bool quotable = true)
    {
        // The same number can come out in four spellings: for 12 they are "12" in quotes, 12.0,
        // 12e0 and plain 12.
        const std::string digits = std::to_string(value);
        if (quotable && chance(3)) {
            token('"' + digits + '"');
        } else if (chance(3) && value < (T(1) << 40) && value > -(T(1) << 40)) {
            // Limited to values below 2^40 in size, well inside the range up to 2^53 in which a
            // double is exact, so a reader that goes through a double still gets the same integer.
            token(chance(2) ? digits + ".0" : digits + "e0");
        } else {
            token(digits);
        }
    }

    // Writes the value of one field that is not a message. It also serves the keys and values of
    // map entries, which are fields of the entry message.
    void writeScalar(const Message& message, const FieldDescriptor* field)
    {
        const Reflection* reflection = message.GetReflection();
        switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            writeInteger<int64_t>(reflection->GetInt32(message, field));
            break;
        // Widened to a signed 64-bit type, because writeInteger() compares with a negative bound
        // and shifts by 40, neither of which works in 32 unsigned bits.
        case FieldDescriptor::CPPTYPE_UINT32:
            writeInteger<int64_t>(reflection->GetUInt32(message, field));
            break;
        // Written as plain or quoted digits only. With a fraction or an exponent, a value such as
        // 2^53 + 1 could be rounded by a reader that uses a double.
        case FieldDescriptor::CPPTYPE_UINT64: {
            const std::string digits = std::to_string(reflection->GetUInt64(message, field));
            token(chance(2) ? '"' + digits + '"' : digits);
            break;
        }
        case FieldDescriptor::CPPTYPE_BOOL: {
            const bool value = reflection->GetBool(message, field);
            // Both lists must hold seven spellings, since the index below is drawn from 0 to 6 for
            // either of them.
            static const char* trues[] = {"true", "\"true\"", "\"TRUE\"", "\"yes\"", "\"Y\"", "\"1\"", "\"t\""};
            static const char* falses[] = {"false", "\"false\"", "\"False\"", "\"no\"", "\"N\"", "\"0\"", "\"f\""};
            token((value ? trues : falses)[std::uniform_int_distribution<int>(0, 6)(m_random)]);
            break;
        }
        case FieldDescriptor::CPPTYPE_ENUM: {
            const int number = reflection->GetEnumValue(message, field);
            // Null when the number has no name. In that case neither a name nor a quoted number
            // may be written, and writeInteger() is told so through its second argument.
            const auto* named = field->enum_type()->FindValueByNumber(number);
            if (named && chance(2))
                token('"' + named->name() + '"');
            else if (named && chance(2))
                token("\"" + std::to_string(number) + '"');
            else
                writeInteger<int64_t>(number, named != nullptr);
            break;
        }
        case FieldDescriptor::CPPTYPE_STRING: {
            // Storage that reflection may use when the field is not held as a std::string; it has
            // to live until writeString() returns.
            std::string scratch;
            writeString(reflection->GetStringReference(message, field, &scratch));
            break;
        }
        default:
            break;
        }
    }

    // Writes the fields in schema order as one object and calls itself for messages inside. The
    // parts are appended to m_text as they come, so the order of the calls is the order of the
    // text.
    void writeMessage(const Message& message)
    {
        const Reflection* reflection = message.GetReflection();
        const Descriptor* type = message.GetDescriptor();
        token("{");
        bool first = true;
        // Puts a comma before each member but the first. It must be called once before each member
        // written, including unknown ones and nulls, or the JSON is broken.
        auto separate = [&] {
            if (!first)
                token(",");
            first = false;
        };
        for (int i = 0; i < type->field_count(); ++i) {
            const FieldDescriptor* field = type->field(i);
            // HasField() cannot be used on repeated fields, and a map is one, so for those the
            // size decides. A plain scalar at its default counts as absent and is left out or
            // written as null.
            const bool present = field->is_repeated() ? reflection->FieldSize(message, field) > 0
                                                      : reflection->HasField(message, field);
            if (chance(6)) {
                separate();
                writeUnknown();
            }
            if (!present) {
                // Null for an absent field must read as absent. Members of a oneof are left out of
                // this, so the generated texts name no second member of a oneof, not even as null.
                if (!field->real_containing_oneof() && chance(5)) {
                    separate();
                    token('"' + field->json_name() + "\":null");
                }
                continue;
            }
            separate();
            // An even choice between the JSON name and the schema's name, for example sdkId or
            // sdk_id.
            token('"' + (chance(2) ? field->json_name() : field->name()) + '"');
            m_text += ':';
            // Tested before the message case, because a map field also reports the message type
            // but must be written as one object of keys and values, not as its entry messages.
            if (field->is_map()) {
                token("{");
                const int size = reflection->FieldSize(message, field);
                for (int j = 0; j < size; ++j) {
                    const Message& entry = reflection->GetRepeatedMessage(message, field, j);
                    if (j > 0)
                        token(",");
                    writeScalar(entry, field->message_type()->map_key());
                    m_text += ':';
                    writeScalar(entry, field->message_type()->map_value());
                }
                token("}");
            } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
                writeMessage(reflection->GetMessage(message, field));
            } else {
                writeScalar(message, field);
            }
        }
        token("}");
    }

    std::mt19937 m_random;
    // The text under construction, shared by the write functions. Its length also serves
    // writeUnknown() as a source of unique names.
    std::string m_text;
};

void silenceProtobufLog(google::protobuf::LogLevel, const char*, int, const std::string&) {}

} // namespace

// Two tables divide the cases: texts on which both readers must agree, and texts on which they
// must differ. Three further tests generate their input instead of listing it.
class TestWireFormOracle : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the first test.
    void initTestCase();

    void readsLikeTheLibrary_data();
    void readsLikeTheLibrary();
    void departsFromTheLibrary_data();
    void departsFromTheLibrary();
    void generatedEnvelopes();
    void everyCharacterEscapedLikeTheLibrary();
    void bytesThatAreNotUtf8WrittenLikeTheLibrary();
};

void TestWireFormOracle::initTestCase()
{
    // The library logs every string that is not UTF-8 when it serialises.
    google::protobuf::SetLogHandler(&silenceProtobufLog);
}

// Rows hold no expected result. It does not matter here whether a text is accepted or refused, as
// long as both readers do the same; a text on which they differ belongs in
// departsFromTheLibrary_data().
void TestWireFormOracle::readsLikeTheLibrary_data()
{
    QTest::addColumn<QByteArray>("text");

    auto row = [](const char* name, const QByteArray& text) { QTest::newRow(name) << text; };

    // Names and layout
    row("worked example", R"({"messageId":12,"init":{"sdkId":"4242","locale":"en-US"}})");
    row("schema names", R"({"message_id":12,"init":{"sdk_id":"4242"}})");
    row("field named twice keeps the last", R"({"messageId":1,"message_id":2})");
    row("null keeps the earlier value", R"({"messageId":1,"messageId":null})");
    row("name in other case is undefined", R"({"MessageId":1,"INIT":{}})");
    // The escapes spell ordinary letters, i and I, so the names are `init` and `sdkId` once
    // decoded. Names have to be matched after decoding, not as written.
    row("escaped name", R"({"in\u0069t":{"sdk\u0049d":"a"}})");
    // The decoded name is one character longer than `init`. A comparison that stopped at the NUL
    // would wrongly find the field.
    row("name with a NUL is undefined", R"({"init\u0000":{"sdkId":"a"}})");
    row("messageId of the window family", R"({"messageId":5,"ui":{"openWindow":{"sdkId":"s"}}})");
    row("every family", R"({"proxy":{"resolve":{"url":"u","silent":true,"username":"n","password":"p"}}})");
    row("sign-in", R"({"vamo":{"isLoginValid":{"environment":"Q9_STAGE"},"silent":true}})");
    row("purchase link", R"({"utils":{"explore":{"url":"https://example.invalid/buy"}}})");
    row("update", R"({"update":{"prodName":"p","prodVer":"1","licName":"l","licSerialNr":"s"}})");
    row("undefined members at every depth",
        R"({"a":1,"ui":{"b":[1,2,{"c":null}],"openWindow":{"window":{"d":{"e":"f"},"width":3}}},"g":"h"})");
    row("blanks", " \t\r\n{ \"messageId\" :\n1 , \"exit\" : { } }\r\n");
    row("empty object", "{}");

    // Root and structure
    row("empty text", "");
    row("only blanks", " \n");
    row("null", "null");
    row("number", "5");
    row("string", R"("x")");
    row("list", "[]");
    row("true", "true");
    row("two objects", "{}{}");
    row("cut short", R"({"init":{"sdkId":"a"})");
    // The length 12 counts the 11 characters of the object and the NUL. Without it the array would
    // end before the NUL and the row would test nothing new.
    row("NUL after the object", QByteArray("{\"init\":{}}\0", 12));
    row("byte order mark", "\xef\xbb\xbf{}");
    row("missing colon", R"({"messageId" 1})");
    row("leading zero", R"({"messageId":01})");
    row("plus sign", R"({"messageId":+1})");
    row("exponent without digits", R"({"messageId":1e})");
    row("hex", R"({"messageId":0x10})");
    row("NaN", R"({"messageId":NaN})");
    // The helper's count is the number of wrappers, and the innermost value makes one more level:
    // 99 wrappers around 1 are called 100 deep, 100 wrappers around {} 101.
    row("objects 100 deep", QByteArray::fromStdString(objectsNested(99, "1")));
    row("objects 101 deep", QByteArray::fromStdString(objectsNested(100, "1")));
    row("objects 101 deep, empty", QByteArray::fromStdString(objectsNested(100, "{}")));
    row("lists and objects 128 deep",
        QByteArray::fromStdString("{\"a\":" + arraysNested(60, objectsNested(60, "1")) + "}"));
    // The outer object makes this 128 levels of nesting. With one more list the readers part; that
    // text stands in the other table.
    row("lists 127 deep", QByteArray::fromStdString("{\"a\":" + arraysNested(127, "1") + "}"));

    // Integers
    for (const char* value : {"0", "-0", "12", "-1", "2147483647", "-2147483648", "2147483648", "-2147483649", "12.0",
                              "1e1", "1.2e1", "120e-1", "12.5", "-0.0", "1e-400", "0e400", "1E2", "1e+2",
                              "123456789012345678901234567890", "\"12\"", "\"+12\"", "\"-12\"", "\"012\"", "\"-0\"",
                              "\" 12\"", "\"12 \"", "\"1e1\"", "\"12.0\"", "\"\"", "\"-\"", "\"0x1\"",
                              "\"2147483648\"", "\"-2147483648\"", "true", "{}", "[]", "[1]", "\"\\u0031\""}) {
        // Each spelling is pasted in unquoted, so the quotes in the list are part of the JSON. The
        // list holds the limits of a signed 32-bit number and the first value beyond each. The
        // member behind it shows that reading goes on properly after the number.
        row(qPrintable(QStringLiteral("messageId ") + value),
            QByteArray(R"({"messageId":)") + value + R"(,"exit":{}})");
    }
    // The width is unsigned with 32 bits: 4294967295 is the largest value and 4294967296 the first
    // too large. 4294967295.0000000001 differs from the largest by less than a double can show.
    for (const char* value : {"0", "-0", "-0.0", "4294967295", "4294967296", "-1", "4294967295.0000000001",
                              "\"4294967295\"", "\"-0\"", "\"+7\"", "1e9", "1.5"}) {
        row(qPrintable(QStringLiteral("width ") + value),
            QByteArray(R"({"ui":{"openWindow":{"window":{"width":)") + value + "}}}}");
    }
    // The edges of 64 bits, once as digits, once in strings and once in spellings that go through
    // a double. 9007199254740993 is 2^53 + 1, which becomes 9007199254740992 as a double, so the
    // spelling with .0 shows whether both readers round alike.
    for (const char* value : {"18446744073709551615", "18446744073709551616", "\"18446744073709551615\"",
                              "\"18446744073709551616\"", "1e19", "1.8446744073709552e19", "18446744073709551615.0",
                              "9007199254740993", "9007199254740993.0", "-1", "\"-1\"", "\"+5\"", "-0"}) {
        row(qPrintable(QStringLiteral("parentHandle ") + value),
            QByteArray(R"({"vamo":{"signIn":{"parentHandle":)") + value + "}}}");
    }

    // Bools
    for (const char* value : {"true", "false", "\"true\"", "\"TRUE\"", "\"t\"", "\"yes\"", "\"Y\"", "\"1\"", "\"false\"",
                              "\"F\"", "\"no\"", "\"n\"", "\"0\"", "\" true\"", "\"2\"", "\"on\"", "\"\"", "1", "0",
                              "null", "{}"}) {
        // Covers the words and letters that stand for true and false in strings, near misses such
        // as " true" and "on", and bare numbers.
        row(qPrintable(QStringLiteral("display ") + value),
            QByteArray(R"({"ui":{"openWindow":{"window":{"display":)") + value + "}}}}");
    }

    // Strings
    for (const QByteArray& value :
         {QByteArray(R"("")"), QByteArray(R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")"), QByteArray(R"("\u0000")"),
          QByteArray(R"("\uFFFE\uffff")"), QByteArray(R"("\ud800")"), QByteArray(R"("\udc00")"),
          QByteArray(R"("\ud800\u0041")"), QByteArray(R"("\ud800\udbff")"), QByteArray(R"("\u12")"),
          QByteArray("\"\xc3\xa9\""), QByteArray("\"\x7f\""),
          QByteArray("\"\xef\xbf\xbe\""), QByteArray("\"\xf4\x8f\xbf\xbf\""), QByteArray("\"\xed\x9f\xbf\""),
          QByteArray("\"\xee\x80\x80\""), QByteArray("\"\xc0\x80\""), QByteArray("\"\xc1\xbf\""),
          QByteArray("\"\xed\xa0\x80\""), QByteArray("\"\xf4\x90\x80\x80\""), QByteArray("\"\xf5\x80\x80\x80\""),
          QByteArray("\"\x80\""), QByteArray("\"\xe2\x82\""), QByteArray("\"\xe0\x80\xaf\""),
          QByteArray("\"\xf0\x80\x80\x80\""), QByteArray("\"\xff\""), QByteArray("\"\xf8\x88\x80\x80\x80\""),
          QByteArray("1"), QByteArray("true"), QByteArray("{}"), QByteArray("[]")}) {
        // The row is named by the hexadecimal bytes, because many of these values are not valid
        // UTF-8 or not printable.
        row(qPrintable(QStringLiteral("sdkId ") + QString::fromLatin1(value.toHex())),
            R"({"init":{"sdkId":)" + value + "}}");
        // The same value once more in a member the schema lacks, to check that both readers
        // examine, or skip, the content of ignored strings alike.
        row(qPrintable(QStringLiteral("undefined ") + QString::fromLatin1(value.toHex())),
            R"({"init":{"junk":)" + value + "}}");
    }

    // Enumerations where the form and the library agree
    for (const char* value : {"\"POST\"", "\"GET\"", "1", "7", "-1", "1.0", "2147483648", "\"1\"", "\"+1\"", "\"01\"",
                              "true", "null", "{}", "[]", "1.5"}) {
        // Names in the schema's own spelling, numbers bare and quoted, and values of the wrong
        // type. Other letter case, hyphens and unknown names are in the other table, since the
        // readers differ there.
        row(qPrintable(QStringLiteral("httpMethod ") + value),
            QByteArray(R"({"io":{"httpRequest":{"httpMethod":)") + value + "}}}");
    }

    // Maps
    row("map", R"({"extendEnvVars":{"variables":{"A":"1","a":"2","":"","\u0000":"x"}}})");
    // Here `variables` is repeated inside one extendEnvVars, which is no second member of a oneof,
    // so the library takes part. Repeating extendEnvVars itself is a departure.
    row("map given twice", R"({"extendEnvVars":{"variables":{"A":"1","B":"1"},"variables":{"A":"2"}}})");
    row("map null value", R"({"io":{"httpRequest":{"httpHeaders":{"a":null}}}})");
    row("map null", R"({"io":{"httpRequest":{"httpHeaders":null}}})");
    // The key is repeated within a single object, which differs from the row above, where it comes
    // from two objects. The row after the next line's pattern checks the same with a null as the
    // first value.
    row("map key twice", R"({"io":{"httpRequest":{"httpHeaders":{"a":"1","a":"2"}}}})");
    row("map key twice after null", R"({"io":{"httpRequest":{"httpHeaders":{"a":null,"a":"2"}}}})");
    row("map number value", R"({"io":{"httpRequest":{"httpHeaders":{"a":1}}}})");
    row("map bool value", R"({"io":{"httpRequest":{"httpHeaders":{"a":true}}}})");
    row("map object value", R"({"io":{"httpRequest":{"httpHeaders":{"a":{}}}}})");
    row("map list value", R"({"io":{"httpRequest":{"httpHeaders":{"a":[]}}}})");
    row("map as a list", R"({"io":{"httpRequest":{"httpHeaders":[]}}})");
    row("map as a string", R"({"io":{"httpRequest":{"httpHeaders":"x"}}})");

    // Messages
    for (const char* value : {"{}", "null", "\"x\"", "5", "true", "[]", "[{}]"})
        row(qPrintable(QStringLiteral("init ") + value), QByteArray(R"({"messageId":3,"init":)") + value + "}");
    row("object for a string", R"({"init":{"sdkId":{}}})");
    row("list for a string", R"({"init":{"sdkId":["a"]}})");
    row("a null oneof member", R"({"init":{},"exit":null})");
    row("a null oneof member first", R"({"exit":null,"init":{"sdkId":"1"}})");
    // `window` is not a member of a oneof, so the library merges it as well, and both readers
    // should hold the width and the height.
    row("message field given twice merges", R"({"ui":{"openWindow":{"window":{"width":1},"window":{"height":2}}}})");
    // Both refuse, the library for the second member of a oneof, the form for the fault in the
    // member that the second replaces.
    row("a fault in a replaced member", R"({"ui":{"openWindow":{"window":{"width":-1}},"getWindowDpi":{}}})");
    row("a fault in a replaced member at the top", R"({"init":{"sdkId":1},"exit":{}})");
    row("the replacing member not an object", R"({"init":{},"exit":5})");
    row("a method the enumeration lacks in a replaced member",
        R"({"io":{"httpRequest":{"httpMethod":"PUT"}},"init":{}})");
}

// Parses the text with both readers and compares verdicts first, then messages or error codes. The
// wording of errors is not compared, as the two need not phrase them alike.
void TestWireFormOracle::readsLikeTheLibrary()
{
    QFETCH(QByteArray, text);

    const Reading form = readByForm(text);
    const Reading library = readByLibrary(text);
    const QString both = QStringLiteral("form: %1\nlibrary: %2").arg(describe(form), describe(library));
    QVERIFY2(form.status.ok() == library.status.ok(), qPrintable(both));
    if (form.status.ok())
        QVERIFY2(equal(form.message, library.message), qPrintable(both));
    else
        QCOMPARE(form.status.code(), library.status.code());
}

// Each row must show a real difference. departsFromTheLibrary() also checks the library's side, so
// a text that both treat alike fails in this table.
void TestWireFormOracle::departsFromTheLibrary_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Request>("expected"); // null: the form refuses the text

    using namespace agent;
    // A null pointer with a name, so that the rows say what they expect.
    const Request refused;
    auto row = [](const char* name, const QByteArray& text, const Request& expected) {
        QTest::newRow(name) << text << expected;
    };
    auto method = [](int number) {
        return request([number](Service2Agent& m) {
            m.mutable_io()->mutable_http_request()->set_http_method(IoRequest_Request_HttpMethod(number));
        });
    };

    // Only strict JSON; the library takes these.
    row("trailing comma", R"({"messageId":5,"exit":{},})", refused);
    row("single quotes", R"({'messageId':5})", refused);
    row("raw line break in a string", "{\"init\":{\"sdkId\":\"a\nb\"}}", refused);
    row("unquoted name", R"({messageId:1})", refused);
    row("point without digits", R"({"messageId":1.})", refused);
    // The length 24 is needed because of the NUL in the middle; without it the text would be cut
    // after the letter a.
    row("raw NUL in a string", QByteArray("{\"init\":{\"sdkId\":\"a\0b\"}}", 24), refused);
    row("unknown escape", R"({"init":{"sdkId":"\x"}})", refused);
    row("escape in upper case", R"({"init":{"sdkId":"\U0041"}})", refused);
    // Vertical tab and form feed are not among JSON's blanks (space, tab, line feed, carriage
    // return), so they count as text after the object.
    row("vertical tab after the object", "{\"messageId\":5}\x0b", refused);
    row("form feed after the object", "{\"messageId\":5}\x0c", refused);
    // With the outer object these are 129 levels, one more than the deepest row of lists in the
    // other table.
    row("lists 128 deep", QByteArray::fromStdString("{\"a\":" + arraysNested(128, "1") + "}"), refused);
    row("lists 130 deep, empty", QByteArray::fromStdString("{\"a\":" + arraysNested(129, "") + "}"), refused);
    // 1 outer object, 30 lists and 99 objects make 130 levels. The limit therefore applies to
    // lists and objects together, not to each kind alone.
    row("lists and objects 130 deep",
        QByteArray::fromStdString("{\"a\":" + arraysNested(30, objectsNested(99, "1")) + "}"), refused);

    // Oneofs: the last member wins; the library refuses a second member.
    row("two members of Action", R"({"messageId":5,"init":{"sdkId":"1"},"exit":{"timout":3}})",
        request([](Service2Agent& m) {
            m.set_message_id(5);
            m.mutable_exit()->set_timout(3);
        }));
    row("the same member twice is merged", R"({"init":{"sdkId":"1","locale":"fr"},"init":{"locale":"de"}})",
        request([](Service2Agent& m) {
            m.mutable_init()->set_sdk_id("1");
            m.mutable_init()->set_locale("de");
        }));
    // The second map is merged into the first: A is overwritten with "2", while B, which only the
    // first map has, stays.
    row("a map given in two members", R"({"extendEnvVars":{"variables":{"A":"1","B":"1"}},"extend_env_vars":{"variables":{"A":"2"}}})",
        request([](Service2Agent& m) {
            (*m.mutable_extend_env_vars()->mutable_variables())["A"] = "2";
            (*m.mutable_extend_env_vars()->mutable_variables())["B"] = "1";
        }));
    row("a member named again after another", R"({"init":{"sdkId":"1"},"exit":{},"init":{"locale":"de"}})",
        request([](Service2Agent& m) { m.mutable_init()->set_locale("de"); }));
    // The null does not clear the member, nor does it count as another member in between, so the
    // two objects still merge and `sdkId` survives.
    row("a null between the same member", R"({"init":{"sdkId":"1"},"init":null,"init":{"locale":"de"}})",
        request([](Service2Agent& m) {
            m.mutable_init()->set_sdk_id("1");
            m.mutable_init()->set_locale("de");
        }));
    row("commands of a window request", R"({"ui":{"openWindow":{"sdkId":"s"},"getWindowDpi":{"modal":true}}})",
        request([](Service2Agent& m) { m.mutable_ui()->mutable_get_window_dpi()->set_modal(true); }));

    // Enumerations: other letter case and hyphens; names the enumeration lacks fail the text.
    row("method in lower case", R"({"io":{"httpRequest":{"httpMethod":"post"}}})", method(1));
    row("method in mixed case", R"({"io":{"httpRequest":{"httpMethod":"pOsT"}}})", method(1));
    row("environment with hyphens", R"({"vamo":{"signOut":{"environment":"q9-stage"}}})",
        request([](Service2Agent& m) { m.mutable_vamo()->mutable_sign_out()->set_environment(Q9_STAGE); }));
    // The library takes this text when told to ignore unknown names, so the caller would not learn
    // that the method was lost. The form reports it instead.
    row("method the enumeration lacks", R"({"io":{"httpRequest":{"httpMethod":"PUT"}}})", refused);
    row("method empty", R"({"io":{"httpRequest":{"httpMethod":""}}})", refused);
    row("method as a string of a number it does not name", R"({"io":{"httpRequest":{"httpMethod":"7"}}})", refused);

    // A member whose name is empty is a name the schema does not define.
    row("empty name at the top", R"({"messageId":23,"":1,"init":{"sdkId":"1"}})", request([](Service2Agent& m) {
            m.set_message_id(23);
            m.mutable_init()->set_sdk_id("1");
        }));
    // If the object under the empty name were read as part of `init`, the id could come out as
    // "2".
    row("empty name in a member", R"({"init":{"":{"sdkId":"2"},"sdkId":"1"}})",
        request([](Service2Agent& m) { m.mutable_init()->set_sdk_id("1"); }));
    row("empty name deep down", R"({"vamo":{"signIn":{"":[null]},"":2}})",
        request([](Service2Agent& m) { m.mutable_vamo()->mutable_sign_in(); }));
    row("empty name beside a map", R"({"extendEnvVars":{"variables":{"A":"1"},"":{"x":1}}})",
        request([](Service2Agent& m) { (*m.mutable_extend_env_vars()->mutable_variables())["A"] = "1"; }));

    // The value of an undefined member is ignored whatever its numbers.
    row("number beyond a double", R"({"messageId":1,"junk":1e400})", request([](Service2Agent& m) { m.set_message_id(1); }));
    row("negative number beyond a double", R"({"junk":-1e400,"messageId":1})",
        request([](Service2Agent& m) { m.set_message_id(1); }));
    // The value of `k` is a 1 with 400 zeros, which exceeds a double by its digits alone, without
    // an exponent. The known members after it must still be read.
    row("numbers beyond a double deep down",
        QByteArray(R"({"messageId":3,"junk":[1e999,{"a":-1e999}],"k":1)") + QByteArray(400, '0') + R"(,"init":{"x":9e9999}})",
        request([](Service2Agent& m) {
            m.set_message_id(3);
            m.mutable_init();
        }));
}

void TestWireFormOracle::departsFromTheLibrary()
{
    QFETCH(QByteArray, text);
    QFETCH(Request, expected);

    const Reading form = readByForm(text);
    const Reading library = readByLibrary(text);
    const QString both = QStringLiteral("form: %1\nlibrary: %2").arg(describe(form), describe(library));
    if (!expected) {
        QVERIFY2(!form.status.ok(), qPrintable(both));
        QCOMPARE(form.status.code(), google::protobuf::util::StatusCode::kInvalidArgument);
        // If the library refused the text too, there would be no departure to record.
        QVERIFY2(library.status.ok(), qPrintable(both));
        return;
    }
    QVERIFY2(form.status.ok(), qPrintable(both));
    QVERIFY2(equal(form.message, *expected), qPrintable(both));
    // The library must either refuse the text or read something else from it. Should it come to
    // give the expected message, the row has to move to the other table.
    QVERIFY2(!library.status.ok() || !equal(library.message, *expected), qPrintable(both));
}

// Envelopes of every family with random values (a fixed seed): the form writes each as the
// library writes it, reads back what either wrote, and reads other spellings of it as the
// library reads them.
void TestWireFormOracle::generatedEnvelopes()
{
    // Fixed seeds make the run repeatable. Both objects live outside the loop, so each round goes
    // on with new random values instead of repeating the first.
    EnvelopeGenerator generator(20240517);
    VariantWriter variants(7);
    for (int i = 0; i < 3000; ++i) {
        const auto reply = generator.envelope<agent::Agent2Service>();
        const std::string replyText = formText(reply);
        // Compared as text, so member order, number format and escaping must match to the byte.
        QVERIFY2(replyText == libraryText(reply), replyText.c_str());

        const auto request = generator.envelope<agent::Service2Agent>();
        const std::string text = formText(request);
        QVERIFY2(text == libraryText(request), text.c_str());

        // The check above has shown both writers' texts to be equal, so this one text stands for
        // both.
        const QByteArray written = QByteArray::fromStdString(text);
        // Reads the text once with each reader; each has to give back the request that it was
        // written from.
        for (const Reading& reading : {readByForm(written), readByLibrary(written)}) {
            QVERIFY2(reading.status.ok(), qPrintable(describe(reading) + '\n' + written));
            QVERIFY2(equal(reading.message, request), qPrintable(describe(reading) + '\n' + written));
        }

        // The variant spells the same request differently, with some members added that must be
        // ignored.
        const QByteArray variant = QByteArray::fromStdString(variants.write(request));
        const Reading form = readByForm(variant);
        const Reading library = readByLibrary(variant);
        const QString both = QStringLiteral("%1\nform: %2\nlibrary: %3\nwritten: %4")
                                 .arg(QString::fromUtf8(variant), describe(form), describe(library),
                                      QString::fromStdString(request.ShortDebugString()));
        QVERIFY2(form.status.ok() && library.status.ok(), qPrintable(both));
        // Both readings are compared with the request itself and not just with each other, so an
        // error that the two share would show as well.
        QVERIFY2(equal(form.message, request) && equal(library.message, request), qPrintable(both));
    }
}

void TestWireFormOracle::everyCharacterEscapedLikeTheLibrary()
{
    // In strings of a few thousand characters, so that a difference is easy to find.
    for (char32_t first = 0; first <= 0x10FFFF; first += 0x1000) {
        // One string per block of 0x1000 code points, which makes 272 blocks up to U+10FFFF. When
        // one fails, the block's first code point is in the message.
        QString text;
        for (char32_t cp = first; cp < first + 0x1000 && cp <= 0x10FFFF; ++cp) {
            // The surrogates U+D800 to U+DFFF are not characters and have no valid UTF-8 form, so
            // they are left out.
            if (cp < 0xD800 || cp > 0xDFFF)
                text += QString::fromUcs4(&cp, 1);
        }
        agent::Agent2Service reply;
        reply.mutable_register_()->set_host_name(text.toStdString());
        const std::string written = formText(reply);
        QVERIFY2(written == libraryText(reply), qPrintable(QStringLiteral("from U+%1").arg(uint(first), 0, 16)));
    }
}

// The agent writes only UTF-8, but the form still writes whatever it holds as the library did.
void TestWireFormOracle::bytesThatAreNotUtf8WrittenLikeTheLibrary()
{
    std::mt19937 random(99);
    // Cut-off sequences, overlong forms, encoded surrogates and stray continuation bytes, mixed
    // with valid text. Neighbours can also combine into valid characters: C3 followed by 80 is
    // U+00C0.
    const std::vector<std::string> pieces = {"a", "\xff", "\xc3", "\xc3\xa9", "\xe2\x80", "\xe2\x80\xa8", "\xed\xa0\x80",
                                             "\xc0\x80", "\xc1\xbf", "\xe0\x80\xaf", "\xf0\x80\x80\x80",
                                             "\xf4\x90\x80\x80", "\xf7\xbf\xbf\xbf", "\xf8\x88\x80\x80\x80", "\x80",
                                             "\xbf", "\"", "<", "\x01", "\xf0\x9f\x98"};
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        const int count = std::uniform_int_distribution<int>(1, 8)(random);
        for (int j = 0; j < count; ++j)
            text += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(random)];
        agent::Agent2Service reply;
        // The same bytes go into two string fields, one nested deeper than the other, and both end
        // up in the text compared below.
        reply.mutable_ui()->mutable_modal_open()->set_sdk_id(text);
        (*reply.mutable_ui()->mutable_status()) = text;
        const std::string written = formText(reply);
        // The input is reported in hexadecimal, because the bytes themselves may not be printable.
        QVERIFY2(written == libraryText(reply), QByteArray::fromStdString(text).toHex().constData());
    }
}

// Supplies main() without an application object, which these comparisons do not need.
QTEST_APPLESS_MAIN(TestWireFormOracle)

#include "tst_wireformoracle.moc"
