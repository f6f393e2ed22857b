// The request reader on any bytes, against protobuf's JSON utility, which it replaced: its verdict
// and its message must be the utility's, but where the form departs from the utility by design,
// as a rule of its own says (DepartureRule.h). Besides, a text the reader accepts must come back
// unchanged: written and read again it gives the same message, and the utility writes and reads
// that message as the form does (the written text holds none of the departures). And the agent,
// which reads a QString's UTF-8 without checking it again, reads it as a reader that checks.

#include "DepartureRule.h"
#include "MessageWriter.h"
#include "WireForm.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition, const char* what, const std::string& text, const std::string& detail = {})
{
    if (condition)
        return;
    std::fprintf(stderr, "%s\ntext: %s\n%s\n", what, text.c_str(), detail.c_str());
    std::abort();
}

std::string describe(const google::protobuf::util::Status& status, const agent::Service2Agent& message)
{
    return status.ok() ? "OK " + message.ShortDebugString() : status.ToString();
}

bool equal(const agent::Service2Agent& a, const agent::Service2Agent& b)
{
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    {
        // The agent reads a QString's UTF-8 without checking it again.
        const QByteArray utf8 = QString::fromUtf8(input.data(), int(input.size())).toUtf8();
        agent::Service2Agent checked;
        agent::Service2Agent trusted;
        const auto checkedStatus = WireForm::readRequest(utf8.constData(), size_t(utf8.size()), &checked);
        const auto trustedStatus = WireForm::readRequest(utf8.constData(), size_t(utf8.size()), &trusted,
                                                         WireForm::Utf8::Trusted);
        check(checkedStatus.ok() == trustedStatus.ok() && checkedStatus.code() == trustedStatus.code()
                  && (!checkedStatus.ok() || equal(checked, trusted)),
              "a trusted text of UTF-8 reads otherwise than a checked one", utf8.toStdString());
    }
    agent::Service2Agent request;
    const google::protobuf::util::Status status = WireForm::readRequest(input.data(), input.size(), &request);

    const DepartureRule::Reading expected = DepartureRule::expected(input);
    const std::string both = "form: " + describe(status, request)
                             + "\nexpected: " + describe(expected.status, expected.message);
    check(status.ok() == expected.status.ok(), "the form's verdict is not the library's", input, both);
    if (!status.ok()) {
        check(status.code() == expected.status.code(), "the form refuses with another code", input, both);
        return 0;
    }
    check(equal(request, expected.message), "the form reads another request than the library", input, both);

    std::string text;
    check(MessageWriter(&text).write(request).ok(), "an accepted request does not write", input);

    agent::Service2Agent again;
    check(WireForm::readRequest(text, &again).ok(), "the written request does not read back", text);
    check(equal(request, again), "the request read back differs", text);

    std::string libraryText;
    check(google::protobuf::util::MessageToJsonString(request, &libraryText).ok(), "the library does not write", text);
    check(libraryText == text, "the library writes another text", libraryText);

    google::protobuf::util::JsonParseOptions options;
    options.ignore_unknown_fields = true;
    agent::Service2Agent byLibrary;
    check(google::protobuf::util::JsonStringToMessage(text, &byLibrary, options).ok(),
          "the library does not read the written request", text);
    check(equal(request, byLibrary), "the library reads another request", text);
    return 0;
}
