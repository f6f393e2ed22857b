// The request reader on any bytes. Besides the sanitizers' findings, a text the reader accepts
// must come back unchanged: written and read again it gives the same message, and protobuf's
// JSON utility writes and reads that message as the form does (the written text holds none of
// the spellings where the form departs from the utility).

#include "MessageWriter.h"
#include "WireForm.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition, const char* what, const std::string& text)
{
    if (condition)
        return;
    std::fprintf(stderr, "%s\ntext: %s\n", what, text.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    agent::Service2Agent request;
    if (!WireForm::readRequest(reinterpret_cast<const char*>(data), size, &request).ok())
        return 0;

    std::string text;
    check(MessageWriter(&text).write(request).ok(), "an accepted request does not write", text);

    agent::Service2Agent again;
    check(WireForm::readRequest(text, &again).ok(), "the written request does not read back", text);
    check(google::protobuf::util::MessageDifferencer::Equals(request, again), "the request read back differs", text);

    std::string libraryText;
    check(google::protobuf::util::MessageToJsonString(request, &libraryText).ok(), "the library does not write", text);
    check(libraryText == text, "the library writes another text", libraryText);

    google::protobuf::util::JsonParseOptions options;
    options.ignore_unknown_fields = true;
    agent::Service2Agent byLibrary;
    check(google::protobuf::util::JsonStringToMessage(text, &byLibrary, options).ok(),
          "the library does not read the written request", text);
    check(google::protobuf::util::MessageDifferencer::Equals(request, byLibrary), "the library reads another request",
          text);
    return 0;
}
