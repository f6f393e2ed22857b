// A received frame on its way to a request: base64, the cipher, the text, the request reader.
//
// The first byte chooses what the rest is:
// - even: a frame's text as the socket hands it over, to be decoded whatever it holds;
// - odd: a request text, which must come back unchanged through a frame of the codec's own
//   making before the reader takes it (random frames rarely decrypt to anything readable).

#include "FrameCodec.h"
#include "WireForm.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void readAsTheAgentDoes(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    agent::Service2Agent request;
    WireForm::readRequest(bytes.constData(), size_t(bytes.size()), &request);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // One codec for every input, as the link keeps one for its life.
    static FrameCodec codec;
    const QString rest = QString::fromUtf8(reinterpret_cast<const char*>(data) + 1, int(size - 1));

    if (data[0] % 2 == 0) {
        readAsTheAgentDoes(codec.decode(rest));
        return 0;
    }

    const QString frame = codec.encode(rest);
    const QString text = codec.decode(frame);
    if (text != rest) {
        std::fprintf(stderr, "a text does not come back through its frame\n");
        std::abort();
    }
    readAsTheAgentDoes(text);
    return 0;
}
