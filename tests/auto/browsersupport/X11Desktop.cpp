/*
 * Queries the X server over a connection of its own, where each query sends a request and waits
 * for its reply. A window that has vanished yields a null reply, which becomes an empty or zero
 * result. Public methods test the connection before using the private helpers, which rely on it
 * being there. Window lists come from the manager's root properties when one runs, and from the
 * root window's children otherwise.
 */
#include "X11Desktop.h"

#include <QDeadlineTimer>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <poll.h>

#include <cstdlib>
#include <cstring>

namespace {

// Passes 0 for "only if it exists", so the server creates a name it does not know yet; the result
// is 0 only when the request fails.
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
    // xcb_connect returns an object even on failure, so the error has to be asked for and the
    // object still released.
    if (xcb_connection_has_error(opened)) {
        xcb_disconnect(opened);
        return;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(opened));
    // Steps to the screen that the display name selects: ":0.1" gives screen number 1, hence one
    // step.
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    connection = opened;
    root = screens.data->root;
    atomNetWmName = atom(connection, "_NET_WM_NAME");
    atomUtf8String = atom(connection, "UTF8_STRING");
    atomSupportingWmCheck = atom(connection, "_NET_SUPPORTING_WM_CHECK");
    atomActiveWindow = atom(connection, "_NET_ACTIVE_WINDOW");
    atomClientListStacking = atom(connection, "_NET_CLIENT_LIST_STACKING");
}

X11Desktop::~X11Desktop()
{
    if (connection)
        xcb_disconnect(connection);
}

QString X11Desktop::title(quint32 window)
{
    // The length limit counts units of 4 bytes, so 1024 reads at most 4096 bytes of the title.
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, atomNetWmName, atomUtf8String, 0, 1024), nullptr);
    QString text;
    // A missing property comes back with format 0, which leaves the title empty.
    if (reply && reply->format == 8)
        text = QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(reply)),
                                 xcb_get_property_value_length(reply));
    free(reply);
    return text;
}

QList<quint32> X11Desktop::windowList(quint32 property)
{
    QList<quint32> windows;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, property, XCB_ATOM_WINDOW, 0, 4096), nullptr);
    if (reply && reply->format == 32) {
        const auto* values = static_cast<const quint32*>(xcb_get_property_value(reply));
        // The value length is in bytes: 12 bytes hold 3 window ids.
        for (int i = 0; i < xcb_get_property_value_length(reply) / 4; ++i)
            windows.append(values[i]);
    }
    free(reply);
    return windows;
}

QList<quint32> X11Desktop::rootChildren()
{
    QList<quint32> windows;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    if (!tree)
        return windows;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
        windows.append(children[i]);
    free(tree);
    return windows;
}

bool X11Desktop::isShown(quint32 window)
{
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr);
    // Viewable means that the window and all its ancestors are mapped; a mapped window inside an
    // unmapped parent does not count.
    const bool shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attributes);
    return shown;
}

// Climbs from parent to parent until the next one is the root. For a focused control inside a page
// window on the root, it returns the page window. The root itself, 0 and a window that vanishes on
// the way give 0.
quint32 X11Desktop::topLevelOf(quint32 window)
{
    while (window && window != root) {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr);
        if (!tree)
            return 0;
        const quint32 parent = tree->parent;
        free(tree);
        if (parent == root)
            return window;
        window = parent;
    }
    return 0;
}

bool X11Desktop::windowManagerRunning()
{
    return connection && windowList(atomSupportingWmCheck).value(0) != 0;
}

bool X11Desktop::waitForWindowManager(int timeoutMs)
{
    if (!connection)
        return false;
    const quint32 propertyChanges[] = { XCB_EVENT_MASK_PROPERTY_CHANGE };
    // The events are selected before the first check, so a manager that appears between the check
    // and the wait still wakes the poll.
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, propertyChanges);
    xcb_flush(connection);

    const QDeadlineTimer deadline(timeoutMs);
    bool running = false;
    while (!(running = windowManagerRunning())) {
        // A change read along with the last reply waits in the queue, not on the socket.
        bool changed = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
            changed = true;
            free(event);
        }
        // Check the property again before waiting, since the change just read may have been the
        // manager's arrival.
        if (changed)
            continue;
        if (deadline.hasExpired())
            break;
        // Sleeps until the server sends something or the remaining time is over.
        pollfd socket = { xcb_get_file_descriptor(connection), POLLIN, 0 };
        ::poll(&socket, 1, int(deadline.remainingTime()));
    }

    const quint32 none[] = { 0 };
    // Stop watching, or later root property changes would pile up unread on this connection.
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, none);
    xcb_flush(connection);
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection))
        free(event);
    return running;
}

QList<quint32> X11Desktop::shownWindowsTitled(const QString& text)
{
    QList<quint32> found;
    for (const quint32 window : stackingOrder()) {
        if (title(window).contains(text))
            found.append(window);
    }
    return found;
}

QList<quint32> X11Desktop::stackingOrder()
{
    QList<quint32> shown;
    if (!connection)
        return shown;
    // Both sources list windows from bottom to top, so filtering keeps the stacking order without
    // a sort.
    const QList<quint32> windows =
        windowManagerRunning() ? windowList(atomClientListStacking) : rootChildren();
    for (const quint32 window : windows) {
        if (isShown(window))
            shown.append(window);
    }
    return shown;
}

quint32 X11Desktop::activeWindow()
{
    if (!connection)
        return 0;
    if (windowManagerRunning())
        return windowList(atomActiveWindow).value(0);
    xcb_get_input_focus_reply_t* focus =
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    const quint32 window = focus ? focus->focus : 0;
    free(focus);
    // The focus can be the special value PointerRoot, which is no window, or a window nested
    // inside a top-level one.
    return window == XCB_INPUT_FOCUS_POINTER_ROOT ? 0 : topLevelOf(window);
}

QRect X11Desktop::geometry(quint32 window)
{
    if (!connection)
        return QRect();
    xcb_get_geometry_reply_t* reply = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
    QRect rect;
    if (reply) {
        // The reply's own position is relative to the parent, which may be a manager's frame, so
        // the window's origin is translated to root coordinates.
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
    // With the window at (100, 50) and the point (10, 20), the root position is (110, 70), while
    // the event position stays (10, 20).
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
        // The state describes the buttons just before the event: none at the press, the first one
        // at the release.
        event->state = type == XCB_BUTTON_RELEASE ? XCB_BUTTON_MASK_1 : 0;
        event->same_screen = 1;
        xcb_send_event(connection, 0, window,
                       type == XCB_BUTTON_PRESS ? XCB_EVENT_MASK_BUTTON_PRESS : XCB_EVENT_MASK_BUTTON_RELEASE, bytes);
    }
    xcb_flush(connection);
}

void X11Desktop::clickAsUser(quint32 window, const QPoint& at)
{
    if (!connection)
        return;
    const QPoint global = geometry(window).topLeft() + at;
    // The pointer has to move first, because the button events carry no position and act wherever
    // the pointer is. Detail 0 makes the coordinates absolute.
    xcb_test_fake_input(connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, int16_t(global.x()),
                        int16_t(global.y()), 0);
    xcb_test_fake_input(connection, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(connection, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(connection);
}

void X11Desktop::changeRootProperty(int times)
{
    if (!connection)
        return;
    const quint32 property = atom(connection, "KRVA_TEST_BUSY");
    // Each replacement causes its own property event for the clients watching the root window.
    for (quint32 value = 0; value < quint32(times); ++value)
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, root, property, XCB_ATOM_CARDINAL, 32, 1, &value);
    // Done once the server has made every change.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}
