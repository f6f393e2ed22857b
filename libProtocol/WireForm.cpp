/*
 * Hands each text or message to a reader or writer made for that one call; the std::string
 * overload passes no Utf8 argument, so its text is always checked.
 */
#include "WireForm.h"

#include "MessageWriter.h"
#include "RequestReader.h"

namespace WireForm {

google::protobuf::util::Status readRequest(const std::string& text, agent::Service2Agent* request)
{
    return readRequest(text.data(), text.size(), request);
}

google::protobuf::util::Status readRequest(const char* text, size_t size, agent::Service2Agent* request, Utf8 utf8)
{
    return RequestReader(request).read(text, size, utf8 == Utf8::Check);
}

google::protobuf::util::Status writeReply(const agent::Agent2Service& reply, std::string* text)
{
    return MessageWriter(text).write(reply);
}

} // namespace WireForm
