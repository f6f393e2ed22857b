/*
 * Builds each request as a protobuf message and serializes it into a QByteArray; parse() does the
 * reverse for responses. The two anchor points travel as four separate coordinates.
 */
#include "UiRequests.h"

#include "ui.pb.h"

#include <string>

namespace UiRequests {

namespace {

QByteArray bytesOf(const google::protobuf::Message& message)
{
    const std::string bytes = message.SerializeAsString();
    // The length is passed explicitly because the binary form may contain zero bytes, which would
    // otherwise end the data early.
    return QByteArray(bytes.data(), int(bytes.size()));
}

} // namespace

QByteArray openWindow(const Window& window)
{
    agent::UiRequest request;
    // Taking the mutable submessage also marks it as present, which tells the receiver the kind of
    // request even where fields keep their defaults.
    agent::UiRequest_OpenWindow* open = request.mutable_open_window();
    open->set_sdk_id(window.sdkId.toStdString());
    open->mutable_content()->set_url(window.url.toStdString());
    agent::UiRequest_Window* placement = open->mutable_window();
    placement->set_modal(window.modal);
    placement->set_display(window.display);
    placement->set_width(quint32(window.size.width()));
    placement->set_height(quint32(window.size.height()));
    placement->set_x_anchor(window.pt1.x());
    placement->set_y_anchor(window.pt1.y());
    placement->set_x2_anchor(window.pt2.x());
    placement->set_y2_anchor(window.pt2.y());
    placement->set_parent_pid(window.parentPid);
    placement->set_parent_handle(window.parentHandle);
    return bytesOf(request);
}

QByteArray getWindowDpi(bool modal, const QPoint& pt1, const QPoint& pt2)
{
    agent::UiRequest request;
    agent::UiRequest_GetWindowDpi* dpi = request.mutable_get_window_dpi();
    dpi->set_modal(modal);
    dpi->set_x_anchor(pt1.x());
    dpi->set_y_anchor(pt1.y());
    dpi->set_x2_anchor(pt2.x());
    dpi->set_y2_anchor(pt2.y());
    return bytesOf(request);
}

bool parse(const QByteArray& bytes, agent::UiResponse* response)
{
    // Parsing replaces whatever the response held before, and gives false for malformed bytes.
    return response->ParseFromArray(bytes.constData(), bytes.size());
}

} // namespace UiRequests
