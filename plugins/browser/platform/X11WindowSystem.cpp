#include "X11WindowSystem.h"

#include <QCoreApplication>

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
    atomWmState = internAtom(connection, "WM_STATE");
    // The root's property changes tell when the manager's active window changes.
    const quint32 propertyChanges[] = { XCB_EVENT_MASK_PROPERTY_CHANGE };
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, propertyChanges);
    flush();
    if (QCoreApplication* application = QCoreApplication::instance())
        application->installNativeEventFilter(this);
}

X11WindowSystem::~X11WindowSystem()
{
    if (QCoreApplication* application = QCoreApplication::instance())
        application->removeNativeEventFilter(this);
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

bool X11WindowSystem::isClient(quint32 window)
{
    // The manager marks the windows that it manages with WM_STATE; its frames around them have none.
    const auto cookie = xcb_get_property(connection, 0, window, atomWmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
    const bool client = reply && reply->type != XCB_ATOM_NONE;
    std::free(reply);
    return client;
}

quint32 X11WindowSystem::topLevelOf(quint32 window, bool stopAtClient)
{
    // A window's top-level is its ancestor whose parent is the root; deep trees are not expected,
    // the bound only guards against a tree that changes while it is walked.
    for (int depth = 0; window && depth < 64; ++depth) {
        if (stopAtClient && isClient(window))
            return window;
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

quint32 X11WindowSystem::focusWindow()
{
    const auto cookie = xcb_get_input_focus(connection);
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(connection, cookie, nullptr);
    const quint32 focus = reply ? reply->focus : quint32(XCB_WINDOW_NONE);
    std::free(reply);
    if (focus == XCB_INPUT_FOCUS_POINTER_ROOT || focus == root)
        return XCB_WINDOW_NONE;
    return focus;
}

WId X11WindowSystem::foregroundWindow()
{
    const bool managed = windowManagerRunning();
    if (managed) {
        if (const quint32 active = windowProperty(root, atomActiveWindow, XCB_ATOM_WINDOW))
            return active;
        // While the focus moves the manager names no window for a moment, having given the focus
        // already: the managed window that holds it is the foreground one.
    }
    return topLevelOf(focusWindow(), managed);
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
    if (!windowManagerRunning()) {
        raise(window);
        setFocus(window);
        return;
    }
    // Watched before its map state is read, so that a map in between is not missed.
    watch(quint32(window));
    if (!isMapped(quint32(window))) {
        activationOnMap = quint32(window);
        activationMapped = false;
        activeChangedSinceMap = false;
        return;
    }
    if (activationOnMap == quint32(window))
        activationOnMap = 0;
    requestActivation(quint32(window));
}

void X11WindowSystem::requestActivation(quint32 window)
{
    sendToRoot(window, atomActiveWindow, { sourcePager, XCB_CURRENT_TIME, 0, 0, 0 });
}

bool X11WindowSystem::isMapped(quint32 window)
{
    const auto cookie = xcb_get_window_attributes(connection, window);
    xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(connection, cookie, nullptr);
    const bool mapped = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return mapped;
}

void X11WindowSystem::watch(quint32 window)
{
    if (watched.contains(window))
        return;
    watched.insert(window);
    const quint32 events[] = { XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE };
    xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, events);
    flush();
}

void X11WindowSystem::noteForeground(WId window)
{
    if (!window)
        return;
    watch(quint32(window));
    readEvents();
    focused.remove(quint32(window));
    focusedBeforeManager.remove(quint32(window));
}

bool X11WindowSystem::hasBeenForeground(WId window)
{
    if (!window)
        return false;
    readEvents();
    return focused.contains(quint32(window)) || foregroundWindow() == window;
}

bool X11WindowSystem::nativeEventFilter(const QByteArray& eventType, void* message, long* result)
{
    Q_UNUSED(result)
    // Qt's connection reports the map of the window whose activation waits. This connection has
    // the map too, but perhaps not read yet: the server may not have written it, or it may wait
    // behind many other events. A round trip brings it in, with everything before it.
    if (!activationOnMap || eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY
        && reinterpret_cast<const xcb_map_notify_event_t*>(event)->window == activationOnMap) {
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        readEvents();
    }
    return false;
}

void X11WindowSystem::readEvents()
{
    // Errors of requests whose results are ignored (a window that has gone, or is not viewable
    // yet) arrive here too, and are dropped.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
        switch (event->response_type & 0x7f) {
        case XCB_MAP_NOTIFY:
            if (reinterpret_cast<xcb_map_notify_event_t*>(event)->window == activationOnMap)
                activationMapped = true;
            break;
        case XCB_DESTROY_NOTIFY: {
            const quint32 window = reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window;
            watched.remove(window);
            focused.remove(window);
            focusedBeforeManager.remove(window);
            if (window == activationOnMap)
                activationOnMap = 0;
            break;
        }
        case XCB_FOCUS_IN: {
            const auto* focus = reinterpret_cast<xcb_focus_in_event_t*>(event);
            // Details from the pointer's on are the focus of the pointer or of nobody.
            if (focus->detail < XCB_NOTIFY_DETAIL_POINTER) {
                // A manager names its active window only after it has given the focus: until
                // then the window is not the foreground one for whoever asks.
                if (windowManagerRunning())
                    focusedBeforeManager.insert(focus->event);
                else
                    focused.insert(focus->event);
                if (focus->event == activationOnMap)
                    activationOnMap = 0; // activated without being asked
            }
            break;
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto* property = reinterpret_cast<xcb_property_notify_event_t*>(event);
            if (property->window == root && property->atom == atomActiveWindow) {
                focused.unite(focusedBeforeManager);
                focusedBeforeManager.clear();
                if (activationMapped)
                    activeChangedSinceMap = true;
            }
            break;
        }
        default:
            break;
        }
        std::free(event);
    }

    if (!activationOnMap || !activationMapped)
        return;
    // A window that became active after the map may be the user's choice: it keeps the
    // foreground.
    const quint32 window = activationOnMap;
    activationOnMap = 0;
    if (!activeChangedSinceMap)
        requestActivation(window);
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
    readEvents();
}
