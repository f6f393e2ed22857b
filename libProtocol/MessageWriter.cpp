/*
 * Serializes a message by walking its fields through reflection and appending to the caller's
 * string as it goes. writeMessage() calls itself for nested messages and hands maps and scalars to
 * their own methods. A field of an unsupported type stops the walk: its descriptor is kept in
 * m_unsupported, false passes up through every level, and write() turns it into a status.
 */
#include "MessageWriter.h"

#include "JsonEscaping.h"
#include "MessageFields.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <charconv>

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

template <typename T>
void appendNumber(std::string* out, T value, bool quoted)
{
    // Enough for any 64-bit integer: the longest, the lowest int64, takes 20 characters with its
    // sign. to_chars writes no terminating NUL, so the length comes from the end pointer.
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    if (quoted)
        *out += '"';
    out->append(digits, size_t(end - digits));
    if (quoted)
        *out += '"';
}

} // namespace

MessageWriter::Status MessageWriter::write(const Message& message)
{
    // On failure the text appended so far stays in the caller's string, so the string is usable
    // only when the status is OK.
    if (!writeMessage(message)) {
        return google::protobuf::util::UnimplementedError("the wire form does not handle the type of field "
                                                          + m_unsupported->full_name());
    }
    return Status();
}

bool MessageWriter::writeMessage(const Message& message)
{
    const Reflection* reflection = message.GetReflection();
    *m_out += '{';
    bool first = true;
    for (const FieldDescriptor* field : MessageFields::of(message.GetDescriptor()).byNumber()) {
        // Tested before support, so an unsupported field makes the message fail only when it is
        // present.
        if (!isPresent(message, field))
            continue;
        if (!MessageFields::isSupported(field)) {
            m_unsupported = field;
            return false;
        }
        if (!first)
            *m_out += ',';
        // Cleared only once a field is really written. The position in the list would not do: with
        // the first field absent, the second must get no comma.
        first = false;
        *m_out += '"';
        *m_out += field->json_name();
        *m_out += "\":";
        if (field->is_map()) {
            if (!writeMap(message, field))
                return false;
        } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            // A nested message without present fields still gives "{}", as the braces do not
            // depend on its fields.
            if (!writeMessage(reflection->GetMessage(message, field)))
                return false;
        } else {
            writeScalar(message, field);
        }
    }
    *m_out += '}';
    return true;
}

// The entries in the map's own order, as the binary encoding that protobuf's writer works from
// has them. Key and value are always written, the value also at its default.
bool MessageWriter::writeMap(const Message& message, const FieldDescriptor* field)
{
    const Reflection* reflection = message.GetReflection();
    const FieldDescriptor* keyField = field->message_type()->map_key();
    const FieldDescriptor* valueField = field->message_type()->map_value();
    std::string scratch;
    *m_out += '{';
    const int size = reflection->FieldSize(message, field);
    for (int i = 0; i < size; ++i) {
        // Reflection shows a map as a repeated field of entry messages, each with a key and a
        // value field.
        const Message& entry = reflection->GetRepeatedMessage(message, field, i);
        if (i > 0)
            *m_out += ',';
        JsonEscaping::append(m_out, entry.GetReflection()->GetStringReference(entry, keyField, &scratch));
        *m_out += ':';
        // Written without asking isPresent(), so an int32 value of 0 appears as 0. isSupported()
        // has let only scalar value types through, which is why nothing in this loop can fail.
        writeScalar(entry, valueField);
    }
    *m_out += '}';
    return true;
}

void MessageWriter::writeScalar(const Message& message, const FieldDescriptor* field)
{
    const Reflection* reflection = message.GetReflection();
    switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
        appendNumber(m_out, reflection->GetInt32(message, field), false);
        break;
    case FieldDescriptor::CPPTYPE_UINT32:
        appendNumber(m_out, reflection->GetUInt32(message, field), false);
        break;
    case FieldDescriptor::CPPTYPE_INT64:
        // Quoted because many JSON readers hold numbers as doubles, which are exact for integers
        // only up to 2^53: an int64 of 5 becomes "5", an int32 of 5 stays bare.
        appendNumber(m_out, reflection->GetInt64(message, field), true);
        break;
    case FieldDescriptor::CPPTYPE_UINT64:
        appendNumber(m_out, reflection->GetUInt64(message, field), true);
        break;
    case FieldDescriptor::CPPTYPE_BOOL:
        *m_out += reflection->GetBool(message, field) ? "true" : "false";
        break;
    case FieldDescriptor::CPPTYPE_ENUM: {
        const int number = reflection->GetEnumValue(message, field);
        // Proto3 enumerations are open, so a message can hold a number without a name; a 7 that
        // the enumeration lacks is written as a bare 7.
        if (const auto* value = field->enum_type()->FindValueByNumber(number)) {
            *m_out += '"';
            *m_out += value->name();
            *m_out += '"';
        } else {
            appendNumber(m_out, number, false);
        }
        break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        // The reference may point into the message or into scratch, so scratch must live until the
        // text is appended.
        JsonEscaping::append(m_out, reflection->GetStringReference(message, field, &scratch));
        break;
    }
    default:
        break; // refused by MessageFields::isSupported before
    }
}

// As the binary encoding has it: a message or a oneof member when set, a map when it has
// entries, any other field when not at its default.
bool MessageWriter::isPresent(const Message& message, const FieldDescriptor* field) const
{
    const Reflection* reflection = message.GetReflection();
    // Maps are repeated fields to reflection, and HasField() accepts only singular ones, so these
    // must be asked for their size.
    if (field->is_repeated())
        return reflection->FieldSize(message, field) > 0;
    return reflection->HasField(message, field);
}
