#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace google {
namespace protobuf {
class Descriptor;
class FieldDescriptor;
} // namespace protobuf
} // namespace google

// The fields of one message type as the wire form needs them: found by a member name of a text,
// and listed in field-number order for writing. Built once per type and kept for the life of the
// process, like the descriptors themselves.
class MessageFields
{
public:
    static const MessageFields& of(const google::protobuf::Descriptor* type);

    // As protobuf's JSON reader matches names: the lowerCamelCase JSON name first, then the name
    // declared in the schema. Any other name, the empty one included, finds nothing.
    const google::protobuf::FieldDescriptor* find(std::string_view name) const;

    const std::vector<const google::protobuf::FieldDescriptor*>& byNumber() const { return m_byNumber; }

    // Whether the wire form handles the field's type: integers of 32 and 64 bits, bool,
    // enumerations, strings, messages, and maps from strings to any of those but messages. The
    // schemas use no other (no floating point, bytes, lists or well-known types).
    static bool isSupported(const google::protobuf::FieldDescriptor* field);

private:
    explicit MessageFields(const google::protobuf::Descriptor* type);

    using Names = std::vector<std::pair<std::string, const google::protobuf::FieldDescriptor*>>;
    Names m_jsonNames;
    Names m_schemaNames;
    std::vector<const google::protobuf::FieldDescriptor*> m_byNumber;
};
