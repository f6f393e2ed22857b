#include "X11WindowSystem.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Source indication of the EWMH client messages: a pager, so that a window manager with
// focus-stealing prevention honours the request.
constexpr quint32 sourcePager = 2;
constexpr quint32 stackBelowDetail = XCB_STACK_MODE_BELOW; // detail of _NET_RESTACK_WINDOW

quint32 internAtom(xcb_connection_t* connection, const char* name)
{
    const auto cookie = xcb_intern_atom(connection, 0, quint16(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const quint32 atom = reply ? reply->atom : quint32(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

} // namespace

X11WindowSystem* X11WindowSystem::open()
{
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection)
            xcb_disconnect(connection);
        return nullptr;
    }
    return new X11WindowSystem(connection, screenNumber);
}

X11WindowSystem::X11WindowSystem(xcb_connection_t* connection, int screenNumber)
    : connection(connection)
{
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; it.rem && i < screenNumber; ++i)
        xcb_screen_next(&it);
    if (it.rem)
        root = it.data->root;
    atomActiveWindow = internAtom(connection, "_NET_ACTIVE_WINDOW");
    atomWmPid = internAtom(connection, "_NET_WM_PID");
    atomSupportingWmCheck = internAtom(connection, "_NET_SUPPORTING_WM_CHECK");
    atomRestackWindow = internAtom(connection, "_NET_RESTACK_WINDOW");
}

X11WindowSystem::~X11WindowSystem()
{
    xcb_disconnect(connection);
}

quint32 X11WindowSystem::windowProperty(quint32 window, quint32 property, quint32 type)
{
    if (!window || property == XCB_ATOM_NONE)
        return 0;
    const auto cookie = xcb_get_property(connection, 0, window, property, type, 0, 1);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
    quint32 value = 0;
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
        std::memcpy(&value, xcb_get_property_value(reply), sizeof value);
    std::free(reply);
    return value;
}

bool X11WindowSystem::windowManagerRunning()
{
    return windowProperty(root, atomSupportingWmCheck, XCB_ATOM_WINDOW) != 0;
}

quint32 X11WindowSystem::topLevelOf(quint32 window)
{
    // A window's top-level is its ancestor whose parent is the root; deep trees are not expected,
    // the bound only guards against a tree that changes while it is walked.
    for (int depth = 0; window && depth < 64; ++depth) {
        const auto cookie = xcb_query_tree(connection, window);
        xcb_query_tree_reply_t* reply = xcb_query_tree_reply(connection, cookie, nullptr);
        if (!reply)
            return 0;
        const quint32 parent = reply->parent;
        std::free(reply);
        if (parent == root || parent == XCB_WINDOW_NONE)
            return window;
        window = parent;
    }
    return 0;
}

WId X11WindowSystem::foregroundWindow()
{
    if (windowManagerRunning())
        return windowProperty(root, atomActiveWindow, XCB_ATOM_WINDOW);

    const auto cookie = xcb_get_input_focus(connection);
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(connection, cookie, nullptr);
    const quint32 focus = reply ? reply->focus : quint32(XCB_WINDOW_NONE);
    std::free(reply);
    if (focus == XCB_WINDOW_NONE || focus == XCB_INPUT_FOCUS_POINTER_ROOT || focus == root)
        return 0;
    return topLevelOf(focus);
}

WId X11WindowSystem::activeWindow()
{
    const WId window = foregroundWindow();
    return window && windowProcessId(window) == quint32(::getpid()) ? window : 0;
}

quint32 X11WindowSystem::windowProcessId(WId window)
{
    return windowProperty(quint32(window), atomWmPid, XCB_ATOM_CARDINAL);
}

void X11WindowSystem::allowSetForeground(quint32)
{
    // X has no foreground lock to lift.
}

void X11WindowSystem::attachInput(WId, bool)
{
    // X has no per-thread input state to share.
}

void X11WindowSystem::raise(WId window)
{
    if (!window)
        return;
    const quint32 values[] = { XCB_STACK_MODE_ABOVE };
    xcb_configure_window(connection, quint32(window), XCB_CONFIG_WINDOW_STACK_MODE, values);
    flush();
}

void X11WindowSystem::stackBelow(WId window, WId sibling)
{
    if (!window || !sibling)
        return;
    if (windowManagerRunning()) {
        // The manager's frames are the root's children, so only it can restack them.
        sendToRoot(quint32(window), atomRestackWindow, { sourcePager, quint32(sibling), stackBelowDetail, 0, 0 });
        return;
    }
    const quint32 values[] = { quint32(sibling), XCB_STACK_MODE_BELOW };
    xcb_configure_window(connection, quint32(window),
                         XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
    flush();
}

void X11WindowSystem::setForeground(WId window)
{
    if (!window)
        return;
    if (windowManagerRunning()) {
        sendToRoot(quint32(window), atomActiveWindow, { sourcePager, XCB_CURRENT_TIME, 0, 0, 0 });
        return;
    }
    raise(window);
    setFocus(window);
}

void X11WindowSystem::setFocus(WId window)
{
    if (!window)
        return;
    // A window that is not viewable yet refuses the focus with an error, which is dropped.
    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, quint32(window), XCB_CURRENT_TIME);
    flush();
}

void X11WindowSystem::setActive(WId)
{
    // X has one input focus, which setFocus has already given.
}

QVector<WId> X11WindowSystem::stackingOrder()
{
    QVector<WId> windows;
    const auto cookie = xcb_query_tree(connection, root);
    xcb_query_tree_reply_t* reply = xcb_query_tree_reply(connection, cookie, nullptr);
    if (!reply)
        return windows;
    const xcb_window_t* children = xcb_query_tree_children(reply);
    const int count = xcb_query_tree_children_length(reply);
    windows.reserve(count);
    for (int i = 0; i < count; ++i)
        windows.append(children[i]);
    std::free(reply);
    return windows;
}

void X11WindowSystem::sendToRoot(quint32 window, quint32 messageType, const quint32 (&data)[5])
{
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = messageType;
    std::memcpy(event.data.data32, data, sizeof event.data.data32);
    xcb_send_event(connection, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    flush();
}

void X11WindowSystem::flush()
{
    xcb_flush(connection);
    // The connection selects no events, so what is queued are errors of requests whose results
    // are ignored (a window that has gone, or is not viewable yet): drop them.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection))
        std::free(event);
}
