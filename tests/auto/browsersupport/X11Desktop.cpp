#include "X11Desktop.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace {

quint32 atom(xcb_connection_t* connection, const char* name)
{
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
    const quint32 value = reply ? reply->atom : 0;
    free(reply);
    return value;
}

} // namespace

X11Desktop::X11Desktop()
{
    int screenNumber = 0;
    xcb_connection_t* opened = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(opened)) {
        xcb_disconnect(opened);
        return;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(opened));
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    connection = opened;
    root = screens.data->root;
    atomNetWmName = atom(connection, "_NET_WM_NAME");
    atomUtf8String = atom(connection, "UTF8_STRING");
}

X11Desktop::~X11Desktop()
{
    if (connection)
        xcb_disconnect(connection);
}

QString X11Desktop::title(quint32 window)
{
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, atomNetWmName, atomUtf8String, 0, 1024), nullptr);
    QString text;
    if (reply && reply->format == 8)
        text = QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(reply)),
                                 xcb_get_property_value_length(reply));
    free(reply);
    return text;
}

QList<quint32> X11Desktop::shownWindowsTitled(const QString& text)
{
    QList<quint32> found;
    if (!connection)
        return found;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    if (!tree)
        return found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
            connection, xcb_get_window_attributes(connection, children[i]), nullptr);
        const bool shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        free(attributes);
        if (shown && title(children[i]).contains(text))
            found.append(children[i]);
    }
    free(tree);
    return found;
}

QRect X11Desktop::geometry(quint32 window)
{
    if (!connection)
        return QRect();
    xcb_get_geometry_reply_t* reply = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
    QRect rect;
    if (reply) {
        xcb_translate_coordinates_reply_t* onRoot = xcb_translate_coordinates_reply(
            connection, xcb_translate_coordinates(connection, window, root, 0, 0), nullptr);
        if (onRoot)
            rect = QRect(onRoot->dst_x, onRoot->dst_y, reply->width, reply->height);
        free(onRoot);
    }
    free(reply);
    return rect;
}

void X11Desktop::click(quint32 window, const QPoint& at)
{
    if (!connection)
        return;
    const QPoint global = geometry(window).topLeft() + at;
    for (const uint8_t type : {uint8_t(XCB_BUTTON_PRESS), uint8_t(XCB_BUTTON_RELEASE)}) {
        // The event structure is 32 bytes on the wire, larger than the press event itself.
        char bytes[32] = {};
        auto* event = reinterpret_cast<xcb_button_press_event_t*>(bytes);
        event->response_type = type;
        event->detail = 1;
        event->time = XCB_CURRENT_TIME;
        event->root = root;
        event->event = window;
        event->child = XCB_NONE;
        event->root_x = int16_t(global.x());
        event->root_y = int16_t(global.y());
        event->event_x = int16_t(at.x());
        event->event_y = int16_t(at.y());
        event->state = type == XCB_BUTTON_RELEASE ? XCB_BUTTON_MASK_1 : 0;
        event->same_screen = 1;
        xcb_send_event(connection, 0, window,
                       type == XCB_BUTTON_PRESS ? XCB_EVENT_MASK_BUTTON_PRESS : XCB_EVENT_MASK_BUTTON_RELEASE, bytes);
    }
    xcb_flush(connection);
}
