/*
 * Answers an HTTP request message without any network access: the request's url serves both as the
 * directive text and as the payload of a fixed success response.
 */
#include "WirraPlugin.h"

#include "io.pb.h"

namespace {

constexpr unsigned HttpOk = 200;

} // namespace

WirraPlugin::WirraPlugin(QObject* parent)
    : DoublePlugin(QStringLiteral("WIRRA"), parent)
{
}

bool WirraPlugin::answerRequest(const QByteArray& request, QString* directives, QByteArray* response) const
{
    agent::IoRequest ioRequest;
    // A message that parses but carries no http_request is refused too, before either output is
    // written.
    if (!ioRequest.ParseFromArray(request.constData(), request.size()) || !ioRequest.has_http_request())
        return false;

    const std::string& url = ioRequest.http_request().url();
    *directives = QString::fromStdString(url);

    agent::IoResponse ioResponse;
    agent::IoResponse_Response* http = ioResponse.mutable_http_response();
    http->set_result_code(agent::IoResponse_Response::IO_OK);
    http->set_http_status(HttpOk);
    http->set_payload(url);

    const std::string bytes = ioResponse.SerializeAsString();
    *response = QByteArray(bytes.data(), static_cast<int>(bytes.size()));
    return true;
}
