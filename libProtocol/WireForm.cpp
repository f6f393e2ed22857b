#include "WireForm.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <vector>

// The library's JSON reader (protobuf 3.21) departs from the form we promise the service in a few
// points: it rejects a text that names two members of one oneof, and with unknown fields ignored
// it silently drops enumeration names it cannot match, exactly or after case folding. So a request
// text first goes through a small pass, guided by the message descriptors, that resolves the
// oneofs and normalises the enumeration names; everything else stays the library's.

namespace WireForm {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::OneofDescriptor;
using google::protobuf::util::JsonParseOptions;
using google::protobuf::util::Status;

JsonParseOptions parseOptions()
{
    JsonParseOptions options;
    options.ignore_unknown_fields = true;
    return options;
}

// A JSON value that keeps the source text of its numbers and strings, so that they reach the
// library exactly as they came (no trip through double, members in their order).
struct JsonValue
{
    enum Kind { Null, Literal, String, Array, Object };
    struct Member;

    Kind kind = Null;
    std::string raw;  // Literal and String: the source text, quotes and escapes included
    std::string text; // String: the decoded characters
    std::vector<JsonValue> items;
    std::vector<Member> members;
};

struct JsonValue::Member
{
    JsonValue name;
    JsonValue value;
};

// Strict RFC 8259 reader. What it refuses is refused as a whole: the library tolerates some
// texts that are not JSON (raw control characters in strings, trailing commas, ...), and
// handing those over unmended would read them without the mends.
class JsonReader
{
public:
    explicit JsonReader(const std::string& text) : m_text(text) {}

    size_t position() const { return m_pos; }

    bool read(JsonValue* value)
    {
        skipSpace();
        if (!readValue(value, 0))
            return false;
        skipSpace();
        return m_pos == m_text.size();
    }

private:
    // Above the library's limit for objects (100), so that it has the last word on those; it
    // has none for arrays, and a text nested deeper than this is refused here.
    static constexpr int MaxDepth = 128;

    bool atEnd() const { return m_pos >= m_text.size(); }
    char peek() const { return m_text[m_pos]; }

    void skipSpace()
    {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++m_pos;
    }

    bool consume(char c)
    {
        skipSpace();
        if (atEnd() || peek() != c)
            return false;
        ++m_pos;
        return true;
    }

    bool readValue(JsonValue* value, int depth)
    {
        skipSpace();
        if (atEnd() || depth > MaxDepth)
            return false;
        switch (peek()) {
        case '{':
            return readObject(value, depth + 1);
        case '[':
            return readArray(value, depth + 1);
        case '"':
            return readString(value);
        default:
            return readLiteral(value);
        }
    }

    bool readObject(JsonValue* value, int depth)
    {
        value->kind = JsonValue::Object;
        ++m_pos;
        if (consume('}'))
            return true;
        do {
            JsonValue::Member member;
            skipSpace();
            if (atEnd() || peek() != '"' || !readString(&member.name) || !consume(':')
                || !readValue(&member.value, depth))
                return false;
            value->members.push_back(std::move(member));
        } while (consume(','));
        return consume('}');
    }

    bool readArray(JsonValue* value, int depth)
    {
        value->kind = JsonValue::Array;
        ++m_pos;
        if (consume(']'))
            return true;
        do {
            JsonValue item;
            if (!readValue(&item, depth))
                return false;
            value->items.push_back(std::move(item));
        } while (consume(','));
        return consume(']');
    }

    bool readHex4(unsigned* code)
    {
        if (m_text.size() - m_pos < 4)
            return false;
        *code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_pos++];
            *code <<= 4;
            if (c >= '0' && c <= '9')
                *code |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                *code |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                *code |= unsigned(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    static void appendUtf8(unsigned code, std::string* out)
    {
        if (code < 0x80) {
            *out += char(code);
        } else if (code < 0x800) {
            *out += char(0xC0 | (code >> 6));
            *out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            *out += char(0xE0 | (code >> 12));
            *out += char(0x80 | ((code >> 6) & 0x3F));
            *out += char(0x80 | (code & 0x3F));
        } else {
            *out += char(0xF0 | (code >> 18));
            *out += char(0x80 | ((code >> 12) & 0x3F));
            *out += char(0x80 | ((code >> 6) & 0x3F));
            *out += char(0x80 | (code & 0x3F));
        }
    }

    bool readEscape(std::string* out)
    {
        if (atEnd())
            return false;
        const char c = m_text[m_pos++];
        switch (c) {
        case '"': *out += '"'; return true;
        case '\\': *out += '\\'; return true;
        case '/': *out += '/'; return true;
        case 'b': *out += '\b'; return true;
        case 'f': *out += '\f'; return true;
        case 'n': *out += '\n'; return true;
        case 'r': *out += '\r'; return true;
        case 't': *out += '\t'; return true;
        case 'u': break;
        default: return false;
        }
        unsigned code = 0;
        if (!readHex4(&code) || (code >= 0xDC00 && code <= 0xDFFF))
            return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            if (m_text.compare(m_pos, 2, "\\u") != 0)
                return false;
            m_pos += 2;
            if (!readHex4(&low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(code, out);
        return true;
    }

    bool readString(JsonValue* value)
    {
        value->kind = JsonValue::String;
        const size_t begin = m_pos++;
        while (!atEnd()) {
            const char c = m_text[m_pos++];
            if (c == '"') {
                value->raw = m_text.substr(begin, m_pos - begin);
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c == '\\') {
                if (!readEscape(&value->text))
                    return false;
            } else {
                value->text += c;
            }
        }
        return false;
    }

    bool readDigits()
    {
        const size_t begin = m_pos;
        while (!atEnd() && peek() >= '0' && peek() <= '9')
            ++m_pos;
        return m_pos > begin;
    }

    bool readLiteral(JsonValue* value)
    {
        for (const char* word : {"true", "false", "null"}) {
            if (m_text.compare(m_pos, std::char_traits<char>::length(word), word) == 0) {
                value->kind = word[0] == 'n' ? JsonValue::Null : JsonValue::Literal;
                value->raw = word;
                m_pos += value->raw.size();
                return true;
            }
        }
        const size_t begin = m_pos;
        if (!atEnd() && peek() == '-')
            ++m_pos;
        if (!atEnd() && peek() == '0')
            ++m_pos;
        else if (!readDigits())
            return false;
        if (!atEnd() && peek() == '.') {
            ++m_pos;
            if (!readDigits())
                return false;
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            ++m_pos;
            if (!atEnd() && (peek() == '+' || peek() == '-'))
                ++m_pos;
            if (!readDigits())
                return false;
        }
        value->kind = JsonValue::Literal;
        value->raw = m_text.substr(begin, m_pos - begin);
        return true;
    }

    const std::string& m_text;
    size_t m_pos = 0;
};

void writeJson(const JsonValue& value, std::string* out)
{
    switch (value.kind) {
    case JsonValue::Null:
        *out += "null";
        break;
    case JsonValue::Literal:
    case JsonValue::String:
        *out += value.raw;
        break;
    case JsonValue::Array:
        *out += '[';
        for (size_t i = 0; i < value.items.size(); ++i) {
            if (i > 0)
                *out += ',';
            writeJson(value.items[i], out);
        }
        *out += ']';
        break;
    case JsonValue::Object:
        *out += '{';
        for (size_t i = 0; i < value.members.size(); ++i) {
            if (i > 0)
                *out += ',';
            *out += value.members[i].name.raw;
            *out += ':';
            writeJson(value.members[i].value, out);
        }
        *out += '}';
        break;
    }
}

// As the library matches member names: the field's name or its lowerCamelCase JSON name.
const FieldDescriptor* findField(const Descriptor* type, const std::string& name)
{
    if (const FieldDescriptor* field = type->FindFieldByName(name))
        return field;
    for (int i = 0; i < type->field_count(); ++i) {
        if (type->field(i)->json_name() == name)
            return type->field(i);
    }
    return nullptr;
}

std::string childPath(const std::string& path, const std::string& name)
{
    return path.empty() ? name : path + '.' + name;
}

// Decimal int32 as the library takes it from a JSON string: optional sign, digits only.
bool readInt32(const std::string& text, int* number)
{
    size_t pos = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (pos == text.size())
        return false;
    long long value = 0;
    for (; pos < text.size(); ++pos) {
        if (text[pos] < '0' || text[pos] > '9')
            return false;
        value = value * 10 + (text[pos] - '0');
        if (value > 2147483648LL)
            return false;
    }
    if (text[0] == '-')
        value = -value;
    if (value > 2147483647LL)
        return false;
    *number = int(value);
    return true;
}

class RequestMender
{
public:
    bool changed() const { return m_changed; }

    Status mendMessage(JsonValue* object, const Descriptor* type, const std::string& path)
    {
        // Well-known types have JSON forms of their own; none of ours uses them.
        if (type->file()->name().rfind("google/protobuf/", 0) == 0)
            return Status();
        for (int i = 0; i < type->real_oneof_decl_count(); ++i) {
            const Status status = resolveOneof(object, type, type->oneof_decl(i), path);
            if (!status.ok())
                return status;
        }
        for (JsonValue::Member& member : object->members) {
            if (const FieldDescriptor* field = findField(type, member.name.text)) {
                const Status status = mendField(&member.value, field, childPath(path, field->name()));
                if (!status.ok())
                    return status;
            }
        }
        return Status();
    }

private:
    Status mendField(JsonValue* value, const FieldDescriptor* field, const std::string& path)
    {
        if (field->is_map()) {
            if (value->kind != JsonValue::Object)
                return Status();
            const FieldDescriptor* valueField = field->message_type()->map_value();
            for (size_t i = 0; i < value->members.size(); ++i) {
                const Status status = mendSingle(&value->members[i].value, valueField,
                                                 path + '[' + std::to_string(i) + "].value");
                if (!status.ok())
                    return status;
            }
            return Status();
        }
        if (field->is_repeated()) {
            if (value->kind != JsonValue::Array)
                return Status();
            for (size_t i = 0; i < value->items.size(); ++i) {
                const Status status =
                    mendSingle(&value->items[i], field, path + '[' + std::to_string(i) + ']');
                if (!status.ok())
                    return status;
            }
            return Status();
        }
        return mendSingle(value, field, path);
    }

    Status mendSingle(JsonValue* value, const FieldDescriptor* field, const std::string& path)
    {
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && value->kind == JsonValue::Object)
            return mendMessage(value, field->message_type(), path);
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM && value->kind == JsonValue::String)
            return mendEnum(value, field->enum_type(), path);
        return Status();
    }

    // Exact name; else the name in upper case with underscores for hyphens; else a number that
    // the enumeration names. Anything else fails the whole text, as an unknown name always did.
    Status mendEnum(JsonValue* value, const EnumDescriptor* type, const std::string& path)
    {
        if (type->full_name() == "google.protobuf.NullValue" || type->FindValueByName(value->text))
            return Status();
        std::string normalised = value->text;
        for (char& c : normalised)
            c = c == '-' ? '_' : (c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
        const EnumValueDescriptor* named = type->FindValueByName(normalised);
        int number = 0;
        if (!named && readInt32(value->text, &number))
            named = type->FindValueByNumber(number);
        if (!named) {
            return google::protobuf::util::InvalidArgumentError(
                "(" + path + "): invalid value " + value->raw + " for type type.googleapis.com/"
                + type->full_name());
        }
        value->text = named->name();
        value->raw = '"' + named->name() + '"';
        m_changed = true;
        return Status();
    }

    // The binary encoding's rule: a later member of a oneof replaces an earlier, different one,
    // and occurrences of the same member merge. A null contributes nothing. The replaced members
    // are still checked by the library on their own, since a fault in them failed the text.
    Status resolveOneof(JsonValue* object, const Descriptor* type, const OneofDescriptor* oneof,
                        const std::string& path)
    {
        std::vector<JsonValue::Member>& members = object->members;
        std::vector<size_t> present;
        for (size_t i = 0; i < members.size(); ++i) {
            const FieldDescriptor* field = findField(type, members[i].name.text);
            if (field && field->real_containing_oneof() == oneof
                && members[i].value.kind != JsonValue::Null)
                present.push_back(i);
        }
        if (present.size() < 2)
            return Status();

        const FieldDescriptor* last = findField(type, members[present.back()].name.text);
        size_t runStart = present.size() - 1;
        if (last->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            while (runStart > 0 && findField(type, members[present[runStart - 1]].name.text) == last)
                --runStart;
        }

        for (size_t i = 0; i < runStart; ++i) {
            JsonValue::Member& replaced = members[present[i]];
            const FieldDescriptor* field = findField(type, replaced.name.text);
            Status status = mendField(&replaced.value, field, childPath(path, field->name()));
            if (status.ok())
                status = checkAlone(type, replaced);
            if (!status.ok())
                return status;
        }

        size_t kept = present.back();
        bool mergeable = true;
        for (size_t i = runStart; i < present.size() && mergeable; ++i) {
            if (members[present[i]].value.kind != JsonValue::Object) {
                kept = present[i]; // left alone for the library to refuse
                mergeable = false;
            }
        }
        if (mergeable && present.size() - runStart > 1) {
            JsonValue merged;
            merged.kind = JsonValue::Object;
            for (size_t i = runStart; i < present.size(); ++i) {
                for (JsonValue::Member& inner : members[present[i]].value.members)
                    merged.members.push_back(std::move(inner));
            }
            members[kept].value = std::move(merged);
        }

        std::vector<JsonValue::Member> remaining;
        size_t next = 0;
        for (size_t i = 0; i < members.size(); ++i) {
            const bool isPresent = next < present.size() && present[next] == i;
            if (isPresent)
                ++next;
            if (!isPresent || i == kept)
                remaining.push_back(std::move(members[i]));
        }
        members = std::move(remaining);
        m_changed = true;
        return Status();
    }

    static Status checkAlone(const Descriptor* type, const JsonValue::Member& member)
    {
        const Message* prototype = MessageFactory::generated_factory()->GetPrototype(type);
        if (!prototype)
            return Status();
        std::unique_ptr<Message> probe(prototype->New());
        std::string text = "{" + member.name.raw + ':';
        writeJson(member.value, &text);
        text += '}';
        return google::protobuf::util::JsonStringToMessage(text, probe.get(), parseOptions());
    }

    bool m_changed = false;
};

} // namespace

Status readRequest(const std::string& text, agent::Service2Agent* request)
{
    JsonValue root;
    JsonReader reader(text);
    if (!reader.read(&root)) {
        return google::protobuf::util::InvalidArgumentError(
            "invalid JSON text near offset " + std::to_string(reader.position()));
    }
    if (root.kind == JsonValue::Object) {
        RequestMender mender;
        const Status status = mender.mendMessage(&root, request->GetDescriptor(), std::string());
        if (!status.ok())
            return status;
        if (mender.changed()) {
            std::string mended;
            writeJson(root, &mended);
            return google::protobuf::util::JsonStringToMessage(mended, request, parseOptions());
        }
    }
    return google::protobuf::util::JsonStringToMessage(text, request, parseOptions());
}

Status writeReply(const agent::Agent2Service& reply, std::string* text)
{
    return google::protobuf::util::MessageToJsonString(reply, text,
                                                       google::protobuf::util::JsonPrintOptions());
}

} // namespace WireForm
