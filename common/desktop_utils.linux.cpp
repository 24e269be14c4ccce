#include "common/desktop_utils.h"

#include <cstdint>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace shared
{
namespace
{
bool s_x_error = false;

int ignore_x_error(Display*, XErrorEvent*)
{
    s_x_error = true;
    return 0;
}

bool is_client_window(Display* d, Window w, Atom wm_state)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(d, w, wm_state, 0, 0, False, AnyPropertyType, &type, &format, &count, &after,
                                          &data) == Success &&
                       type != 0;
    if (data)
        XFree(data);
    return found;
}

// The top-level window of w: the first ancestor (or w itself) that the window manager manages as
// a client (it carries WM_STATE), else the ancestor that is a direct child of the root window.
// Under a reparenting window manager that one is the manager's frame, which a transient-for hint
// must not name.
Window top_level(Display* d, Window w)
{
    const Atom wm_state = XInternAtom(d, "WM_STATE", True);
    for (int depth = 0; depth < 64; ++depth)
    {
        if (wm_state != 0 && is_client_window(d, w, wm_state))
            return w;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &count))
            return w;
        if (children)
            XFree(children);
        if (parent == 0 || parent == root)
            return w;
        w = parent;
    }
    return w;
}
} // namespace

void attach_child_window(void* parent_view, void* child_view, bool)
{
    if (parent_view == nullptr || child_view == nullptr)
        return;
    // A connection of our own: the hint is a property on the server, so it
    // does not matter which client sets it.
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr)
        return;
    // A vanished window must not end the host: Xlib's default handler exits.
    s_x_error = false;
    auto* previous = XSetErrorHandler(ignore_x_error);

    const Window parent = top_level(d, static_cast<Window>(reinterpret_cast<uintptr_t>(parent_view)));
    const Window child = top_level(d, static_cast<Window>(reinterpret_cast<uintptr_t>(child_view)));
    Window current = 0;
    if (parent != child && !(XGetTransientForHint(d, child, &current) && current == parent))
        XSetTransientForHint(d, child, parent);
    XSync(d, False);

    XSetErrorHandler(previous);
    XCloseDisplay(d);
}
} // namespace shared
