// A received frame on its way to a request: base64, the cipher, the text, the request reader.
//
// The first byte chooses what the rest is:
// - even: a frame's text as the socket hands it over, to be decoded whatever it holds; the
//   codec must give exactly what the link gave before it decoded in one buffer (Qt's base64
//   reading of the frame's UTF-8, a decryption into a second buffer, the text read as UTF-8);
// - odd: a request text, which must come back unchanged through a frame of the codec's own
//   making before the reader takes it (random frames rarely decrypt to anything readable).
//
// Either way the agent reads the text's UTF-8 without checking it again; it must read it as a
// reader that checks it does.

#include "FrameCodec.h"
#include "WireForm.h"

#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The frame form as the link first decoded it: Qt's base64 of the frame's UTF-8, then a
// decryption into a second buffer.
QString decodedAsBefore(FrameCodec& codec, const QString& frame)
{
    return FrameCodec::textOf(codec.decrypt(QByteArray::fromBase64(frame.toUtf8())));
}

void readAsTheAgentDoes(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    agent::Service2Agent trusted;
    const auto status = WireForm::readRequest(bytes.constData(), size_t(bytes.size()), &trusted, WireForm::Utf8::Trusted);
    agent::Service2Agent checked;
    const auto checkedStatus = WireForm::readRequest(bytes.constData(), size_t(bytes.size()), &checked);
    if (status.ok() != checkedStatus.ok() || status.code() != checkedStatus.code()
        || (status.ok() && !google::protobuf::util::MessageDifferencer::Equals(trusted, checked)))
        fail("the agent reads a text's UTF-8 otherwise than a checking reader");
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
        const QString text = codec.decode(rest);
        if (text != decodedAsBefore(codec, rest))
            fail("a frame decodes otherwise than before");
        readAsTheAgentDoes(text);
        return 0;
    }

    const QString frame = codec.encode(rest);
    const QString text = codec.decode(frame);
    if (text != rest)
        fail("a text does not come back through its frame");
    readAsTheAgentDoes(text);
    return 0;
}
