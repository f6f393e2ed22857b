// The reply writer on any reply a plug-in could hand over: bytes that parse as a binary
// agent::Agent2Service (unknown fields, enumeration numbers without a name and all) are written
// byte for byte as protobuf's JSON utility writes them, which the writer replaced; where the
// utility fails, the writer fails too.

#include "MessageWriter.h"

#include "agent_service.pb.h"

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The runtime logs every string that is not UTF-8; such bytes are refused, and that is all.
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    agent::Agent2Service reply;
    if (!reply.ParseFromArray(data, int(size)))
        return 0;

    std::string text;
    const google::protobuf::util::Status status = MessageWriter(&text).write(reply);
    std::string libraryText;
    const google::protobuf::util::Status libraryStatus = google::protobuf::util::MessageToJsonString(reply, &libraryText);
    if (status.ok() != libraryStatus.ok() || (status.ok() && text != libraryText)) {
        std::fprintf(stderr, "the writer departs from the library\nreply: %s\nwriter: %s\nlibrary: %s\n",
                     reply.ShortDebugString().c_str(), status.ok() ? text.c_str() : status.ToString().c_str(),
                     libraryStatus.ok() ? libraryText.c_str() : libraryStatus.ToString().c_str());
        std::abort();
    }
    return 0;
}
