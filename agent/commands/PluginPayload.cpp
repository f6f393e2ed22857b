/*
 * Serializes the member that a request's action selects, and parses a plug-in's answer into the
 * matching member of a new reply. The plug-in type ties both directions together, so the two
 * switches must agree: a ui request goes to PluginBrowser, and an answer from PluginBrowser
 * returns in ui. Failures leave as exceptions.
 */
#include "PluginPayload.h"

#include <QString>

#include <stdexcept>
#include <string>

namespace {

// Being noreturn, it lets the default branch of packAction() end without a return value.
[[noreturn]] void fail(const QString& text)
{
    throw std::runtime_error(text.toStdString());
}

// Parses the bytes into a fresh message and swaps it into the member, so that every field,
// unknown ones included, changes place.
template<typename Response>
void unpack(const QByteArray& data, Response* member)
{
    Response response;
    if (!response.ParseFromString(data.toStdString()))
        fail(QStringLiteral("Unable to parse Action"));
    member->Swap(&response);
}

} // namespace

QByteArray pack(const google::protobuf::MessageLite& message)
{
    // The size is passed along because the encoding may contain zero bytes, at which a plain C
    // string would end.
    const std::string bytes = message.SerializeAsString();
    return QByteArray(bytes.data(), static_cast<int>(bytes.size()));
}

std::pair<PluginType, QByteArray> packAction(const agent::Service2Agent& request)
{
    switch (request.Action_case()) {
    case agent::Service2Agent::kVamo:
        return {PluginVamo, pack(request.vamo())};
    case agent::Service2Agent::kUi:
        return {PluginBrowser, pack(request.ui())};
    case agent::Service2Agent::kUtils:
        return {PluginUtils, pack(request.utils())};
    case agent::Service2Agent::kIo:
        return {PluginWirra, pack(request.io())};
    default:
        fail(QStringLiteral("Unsupported ActionCase requested: %1").arg(request.Action_case()));
    }
}

agent::Agent2Service unpackResponse(const QByteArray& data, PluginType type)
{
    agent::Agent2Service reply;
    switch (type) {
    case PluginVamo:
        unpack(data, reply.mutable_vamo());
        break;
    case PluginBrowser:
        unpack(data, reply.mutable_ui());
        break;
    case PluginWirra:
        unpack(data, reply.mutable_io());
        break;
    case PluginUtils:
        unpack(data, reply.mutable_utils());
        break;
    default:
        fail(QStringLiteral("Unsupported plugin type requested: %1").arg(static_cast<int>(type)));
    }
    return reply;
}
