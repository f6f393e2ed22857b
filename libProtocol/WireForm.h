#pragma once

#include "agent_service.pb.h"

#include <google/protobuf/stubs/status.h>

#include <cstddef>
#include <string>

// The text form of the envelopes on the service link: protobuf's proto3 JSON mapping, UTF-8.
//
// Reading a request accepts member names in lowerCamelCase or as declared in the schema, ignores
// names the schema does not define (the empty name too) with their values, whatever those hold,
// at any depth; takes enumerations by name (exact, or in lower case and with hyphens for
// underscores), by number, or as a JSON string holding a number the enumeration names; an
// enumeration name it lacks fails the whole text. When one object names several members of a
// oneof, the last of them is the member (repeated occurrences of that last member are merged, as
// in the binary encoding); the members it replaces must still be valid. A text that is not strict
// JSON, or that nests more than 128 levels deep, is refused.
//
// Writing a reply gives compact text (no whitespace), lowerCamelCase names in field-number order,
// fields at their default left out, a set oneof member even when empty ("{}"), enumerations by
// name (a number without a name as a bare number), 64-bit integers as decimal strings, and
// nothing of the fields whose numbers the schema does not define.
//
// Both read and write the text in one pass, straight between text and message; the results are
// protobuf's JSON utility's (3.21, unknown fields ignored on reading), but for the points above
// where that utility departs from the form. Both return the protobuf library's status (log
// int(status.code()) and status.message()); after an error the message or the text is not to be
// used.
namespace WireForm {

// Whether reading checks that the text is UTF-8. A text known to be UTF-8 (a QString's, for one)
// need not be checked again; what the reader makes of any other is undefined.
enum class Utf8 { Check, Trusted };

google::protobuf::util::Status readRequest(const std::string& text, agent::Service2Agent* request);
google::protobuf::util::Status readRequest(const char* text, size_t size, agent::Service2Agent* request,
                                           Utf8 utf8 = Utf8::Check);
google::protobuf::util::Status writeReply(const agent::Agent2Service& reply, std::string* text);

} // namespace WireForm
