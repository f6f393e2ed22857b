#include "RequestReader.h"

#include "JsonScalar.h"
#include "MessageFields.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstring>
#include <utility>

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

// Deeper texts are refused: a value may stand inside at most 128 objects and arrays together.
constexpr int MaxDepth = 128;
// protobuf's JSON reader refuses a text whose objects nest deeper than this, whether the schema
// defines them or not.
constexpr int MaxObjectDepth = 100;

constexpr unsigned TrustedUtf8Flags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
constexpr unsigned ParseFlags = TrustedUtf8Flags | rapidjson::kParseValidateEncodingFlag;

// As protobuf's JSON reader names the types in its messages.
std::string typeName(const FieldDescriptor* field)
{
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
        return "type.googleapis.com/" + field->message_type()->full_name();
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM)
        return "type.googleapis.com/" + field->enum_type()->full_name();
    std::string name = std::string("TYPE_") + FieldDescriptor::TypeName(field->type());
    for (char& c : name)
        c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    return name;
}

// Converts the scalar with `to` and sets the field with `set`; false when it does not convert.
template <typename T>
bool setConverted(Message* message, const FieldDescriptor* field, bool (JsonScalar::*to)(T*) const,
                  const JsonScalar& scalar, void (Reflection::*set)(Message*, const FieldDescriptor*, T) const)
{
    T value{};
    if (!(scalar.*to)(&value))
        return false;
    (message->GetReflection()->*set)(message, field, value);
    return true;
}

bool setScalar(Message* message, const FieldDescriptor* field, const JsonScalar& scalar)
{
    const Reflection* reflection = message->GetReflection();
    switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
        return setConverted(message, field, &JsonScalar::toInt32, scalar, &Reflection::SetInt32);
    case FieldDescriptor::CPPTYPE_INT64:
        return setConverted(message, field, &JsonScalar::toInt64, scalar, &Reflection::SetInt64);
    case FieldDescriptor::CPPTYPE_UINT32:
        return setConverted(message, field, &JsonScalar::toUint32, scalar, &Reflection::SetUInt32);
    case FieldDescriptor::CPPTYPE_UINT64:
        return setConverted(message, field, &JsonScalar::toUint64, scalar, &Reflection::SetUInt64);
    case FieldDescriptor::CPPTYPE_BOOL:
        return setConverted(message, field, &JsonScalar::toBool, scalar, &Reflection::SetBool);
    case FieldDescriptor::CPPTYPE_ENUM: {
        int value = 0;
        if (!scalar.toEnum(field->enum_type(), &value))
            return false;
        reflection->SetEnumValue(message, field, value);
        return true;
    }
    case FieldDescriptor::CPPTYPE_STRING:
        if (scalar.kind() != JsonScalar::Kind::String)
            return false;
        reflection->SetString(message, field, std::string(scalar.text()));
        return true;
    default:
        return false;
    }
}

// RapidJSON checks the UTF-8 of the text, but writes the \u escape of a lone low surrogate
// (\udc00 to \udfff) into a string as the three bytes ED B0..BF xx, which are not UTF-8. The
// text itself cannot hold those bytes: RapidJSON refuses them there.
bool holdsLoneSurrogate(std::string_view text)
{
    const char* p = text.data();
    const char* end = p + text.size();
    while ((p = static_cast<const char*>(std::memchr(p, '\xED', size_t(end - p)))) != nullptr) {
        if (end - p >= 2 && static_cast<unsigned char>(p[1]) >= 0xA0)
            return true;
        ++p;
    }
    return false;
}

} // namespace

RequestReader::RequestReader(Message* message) : m_root(message) {}

RequestReader::~RequestReader() = default;

RequestReader::Status RequestReader::read(const char* text, size_t size, bool checkUtf8)
{
    m_root->Clear();
    JsonTextStream stream(text, size);
    m_stream = &stream;
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = checkUtf8 ? reader.Parse<ParseFlags>(stream, *this)
                                                    : reader.Parse<TrustedUtf8Flags>(stream, *this);
    m_stream = nullptr;
    if (!m_error.ok())
        return m_error;
    // The parser stops at a NUL as at the end; the text must end there too.
    if (result.IsError() || !stream.atEnd()) {
        const size_t offset = result.IsError() ? result.Offset() : stream.Tell();
        return google::protobuf::util::InvalidArgumentError("invalid JSON text near offset "
                                                            + std::to_string(offset));
    }
    return Status();
}

bool RequestReader::Null()
{
    if (!enterValue())
        return false;
    if (m_skipDepth > 0)
        return true;
    if (m_frames.empty())
        return fail(": Root element must be a message.");
    // A null member is as if absent: it sets nothing and does not count as a member of its
    // oneof. A map's null value gives its key with an empty value.
    if (std::exchange(m_target, Target::None) == Target::MapValue)
        return addMapEntry(nullptr);
    return true;
}

bool RequestReader::Bool(bool value)
{
    return readScalar(JsonScalar::boolean(value));
}

bool RequestReader::RawNumber(const Ch*, rapidjson::SizeType, bool)
{
    // The parser was shown the number's shape; the stream has it as written.
    return readScalar(JsonScalar::number(m_stream->takeNumber()));
}

bool RequestReader::String(const Ch* text, rapidjson::SizeType length, bool)
{
    m_stream->endString();
    const std::string_view value(text, length);
    return checkCharacters(value) && readScalar(JsonScalar::string(value));
}

bool RequestReader::StartObject()
{
    if (!enterValue())
        return false;
    ++m_depth;
    if (++m_objectDepth > MaxObjectDepth)
        return fail("Message too deep. Max recursion depth reached");
    if (m_skipDepth > 0 || m_target == Target::Ignored) {
        ++m_skipDepth;
        m_target = Target::None;
        return true;
    }
    if (m_frames.empty()) {
        Frame frame;
        frame.message = m_root;
        frame.fields = &MessageFields::of(m_root->GetDescriptor());
        m_frames.push_back(std::move(frame));
        return true;
    }
    if (std::exchange(m_target, Target::None) == Target::MapValue)
        return invalidValue(mapValuePath(), "{}", m_frames.back().field->message_type()->map_value());
    return enterMessage();
}

bool RequestReader::Key(const Ch* text, rapidjson::SizeType length, bool)
{
    m_stream->endString();
    const std::string_view name(text, length);
    if (!checkCharacters(name))
        return false;
    if (m_skipDepth > 0)
        return true;
    Frame& frame = m_frames.back();
    if (frame.isMap()) {
        if (frame.keys.count(name) > 0) {
            return fail("(" + path() + '[' + std::to_string(frame.entries) + "]) " + std::string(name)
                        + ": Repeated map key: '" + std::string(name) + "' is already set.");
        }
        m_mapKey.assign(name);
        m_target = Target::MapValue;
        return true;
    }
    m_field = frame.fields->find(name);
    m_target = m_field ? Target::Field : Target::Ignored;
    return true;
}

bool RequestReader::EndObject(rapidjson::SizeType)
{
    --m_depth;
    --m_objectDepth;
    if (m_skipDepth > 0) {
        --m_skipDepth;
        return true;
    }
    Frame& frame = m_frames.back();
    if (frame.isMap() && frame.entries > 0) {
        // A merge turns the owner's list of entries back into a map; with nothing staged, the
        // merge of an empty message does.
        if (!frame.staging)
            frame.staging.reset(frame.mapOwner->New());
        frame.mapOwner->MergeFrom(*frame.staging);
    }
    m_frames.pop_back();
    return true;
}

bool RequestReader::StartArray()
{
    if (!enterValue())
        return false;
    ++m_depth;
    if (m_skipDepth > 0 || m_target == Target::Ignored) {
        ++m_skipDepth;
        m_target = Target::None;
        return true;
    }
    if (m_frames.empty())
        return fail(": Root element must be a message.");
    // No field of the schemas is a list.
    if (std::exchange(m_target, Target::None) == Target::MapValue) {
        return fail("(" + mapValuePath() + "): invalid value Cannot have repeated items ('" + m_mapKey
                    + "') within a map. for type Map");
    }
    if (m_field->is_map()) {
        return fail(located(path()) + ": invalid value Cannot bind a list to map for field '"
                    + m_field->json_name() + "'. for type Map");
    }
    const std::string location = located(path());
    return fail(location + (location.empty() ? "" : " ") + m_field->json_name()
                + ": Proto field is not repeating, cannot start list.");
}

bool RequestReader::EndArray(rapidjson::SizeType)
{
    --m_depth;
    if (m_skipDepth > 0) // outside a skipped value a list was refused when it began
        --m_skipDepth;
    return true;
}

bool RequestReader::enterValue()
{
    if (m_depth > MaxDepth)
        return fail("invalid JSON text: nested more than " + std::to_string(MaxDepth) + " levels deep");
    return true;
}

bool RequestReader::readScalar(const JsonScalar& scalar)
{
    if (!enterValue())
        return false;
    if (m_skipDepth > 0)
        return true;
    if (m_frames.empty())
        return fail(": Root element must be a message.");
    switch (std::exchange(m_target, Target::None)) {
    case Target::Field:
        return setField(scalar);
    case Target::MapValue:
        return addMapEntry(&scalar);
    case Target::Ignored:
    case Target::None:
        break;
    }
    return true;
}

bool RequestReader::setField(const JsonScalar& scalar)
{
    if (!MessageFields::isSupported(m_field))
        return unsupported(m_field);
    if (!setScalar(m_frames.back().message, m_field, scalar))
        return invalidValue(fieldPath(m_field), scalar.describe(), m_field);
    return true;
}

bool RequestReader::addMapEntry(const JsonScalar* value)
{
    Frame& frame = m_frames.back();
    Message* entry = frame.message->GetReflection()->AddMessage(frame.message, frame.field);
    const google::protobuf::Descriptor* entryType = frame.field->message_type();
    entry->GetReflection()->SetString(entry, entryType->map_key(), m_mapKey);
    frame.keys.insert(entry->GetReflection()->GetStringReference(*entry, entryType->map_key(), nullptr));
    if (value && !setScalar(entry, entryType->map_value(), *value))
        return invalidValue(mapValuePath(), value->describe(), entryType->map_value());
    ++frame.entries;
    return true;
}

// An object for the field named last: a message of its own, or the entries of a map.
bool RequestReader::enterMessage()
{
    if (!MessageFields::isSupported(m_field))
        return unsupported(m_field);
    Message* parent = m_frames.back().message;
    Frame frame;
    frame.field = m_field;
    if (m_field->is_map()) {
        frame.mapOwner = parent;
        frame.message = parent;
        if (parent->GetReflection()->FieldSize(*parent, m_field) > 0) {
            frame.staging.reset(parent->New());
            frame.message = frame.staging.get();
        }
    } else if (m_field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        // For a member of a oneof this replaces another member set before; the same member
        // again is merged into.
        frame.message = parent->GetReflection()->MutableMessage(parent, m_field);
        frame.fields = &MessageFields::of(frame.message->GetDescriptor());
    } else {
        return fail(located(path()) + ": invalid value Starting an object on a scalar field for type "
                    + m_field->name());
    }
    m_frames.push_back(std::move(frame));
    return true;
}

bool RequestReader::checkCharacters(std::string_view text)
{
    if (holdsLoneSurrogate(text))
        return fail("Invalid unicode code point.");
    return true;
}

bool RequestReader::fail(const std::string& message)
{
    m_error = google::protobuf::util::InvalidArgumentError(message);
    return false;
}

bool RequestReader::invalidValue(const std::string& path, const std::string& value, const FieldDescriptor* field)
{
    return fail("(" + path + "): invalid value " + value + " for type " + typeName(field));
}

bool RequestReader::unsupported(const FieldDescriptor* field)
{
    m_error = google::protobuf::util::UnimplementedError("the wire form does not handle the type of field "
                                                         + field->full_name());
    return false;
}

// As protobuf's JSON reader places its messages: "(path)", nothing at the top.
std::string RequestReader::located(const std::string& path)
{
    return path.empty() ? std::string() : '(' + path + ')';
}

std::string RequestReader::path() const
{
    std::string path;
    for (size_t i = 1; i < m_frames.size(); ++i) {
        if (!path.empty())
            path += '.';
        path += m_frames[i].field->name();
    }
    return path;
}

std::string RequestReader::fieldPath(const FieldDescriptor* field) const
{
    const std::string parent = path();
    return parent.empty() ? field->name() : parent + '.' + field->name();
}

std::string RequestReader::mapValuePath() const
{
    return path() + '[' + std::to_string(m_frames.back().entries) + "].value";
}
