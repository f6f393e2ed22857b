#pragma once

#include <google/protobuf/stubs/status.h>

#include <string>

namespace google {
namespace protobuf {
class FieldDescriptor;
class Message;
} // namespace protobuf
} // namespace google

// Writes a message as the text of the wire form (WireForm.h), straight from the message through
// its descriptors, byte for byte as protobuf's MessageToJsonString (3.21) with default options
// writes it: compact, lowerCamelCase names in field-number order, fields at their default left
// out, a set message written even when empty, 64-bit integers as decimal strings, enumerations
// by name or as a bare number without one, and nothing of the fields the schema does not define.
class MessageWriter
{
public:
    using Status = google::protobuf::util::Status;

    // The text is appended to `out`.
    explicit MessageWriter(std::string* out) : m_out(out) {}

    Status write(const google::protobuf::Message& message);

private:
    bool writeMessage(const google::protobuf::Message& message);
    bool writeMap(const google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field);
    void writeScalar(const google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field);
    bool isPresent(const google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field) const;

    std::string* m_out;
    const google::protobuf::FieldDescriptor* m_unsupported = nullptr;
};
