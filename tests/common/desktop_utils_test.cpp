#include "common/desktop_utils.h"

#include <cstdint>

// gtest before Xlib: Xlib's macros (None, Bool) break gtest's declarations.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace
{
void* handle(Window w)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(w));
}
} // namespace

TEST(desktop_utils, child_window_is_kept_above_its_parent)
{
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr)
        GTEST_SKIP() << "no X display";
    const Window root = DefaultRootWindow(d);
    const Window parent = XCreateSimpleWindow(d, root, 0, 0, 100, 100, 0, 0, 0);
    const Window embedded =
        XCreateSimpleWindow(d, parent, 0, 0, 50, 50, 0, 0, 0); // like an editor inside a host window
    const Window panel = XCreateSimpleWindow(d, root, 0, 0, 40, 40, 0, 0, 0);
    XSync(d, False);

    // The hint names the parent's top-level window.
    shared::attach_child_window(handle(embedded), handle(panel), false);
    Window hint = 0;
    ASSERT_TRUE(XGetTransientForHint(d, panel, &hint));
    EXPECT_EQ(hint, parent);

    // Vanished windows and null handles are ignored, never fatal.
    shared::attach_child_window(handle(0x7ffffff0), handle(panel), true);
    shared::attach_child_window(nullptr, handle(panel), false);

    XDestroyWindow(d, panel);
    XDestroyWindow(d, parent);
    XCloseDisplay(d);
}

TEST(desktop_utils, hint_names_the_client_window_inside_a_window_manager_frame)
{
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr)
        GTEST_SKIP() << "no X display";
    const Window root = DefaultRootWindow(d);
    // As a reparenting window manager leaves it: frame > client (with WM_STATE) > embedded editor.
    const Window frame = XCreateSimpleWindow(d, root, 0, 0, 120, 120, 0, 0, 0);
    const Window client = XCreateSimpleWindow(d, frame, 0, 20, 100, 100, 0, 0, 0);
    const Window embedded = XCreateSimpleWindow(d, client, 0, 0, 50, 50, 0, 0, 0);
    const Window panel = XCreateSimpleWindow(d, root, 0, 0, 40, 40, 0, 0, 0);
    const Atom wm_state = XInternAtom(d, "WM_STATE", False);
    const long state[2] = {1, 0};
    XChangeProperty(d, client, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(state),
                    2);
    XSync(d, False);

    shared::attach_child_window(handle(embedded), handle(panel), false);
    Window hint = 0;
    ASSERT_TRUE(XGetTransientForHint(d, panel, &hint));
    EXPECT_EQ(hint, client);

    XDestroyWindow(d, panel);
    XDestroyWindow(d, frame);
    XCloseDisplay(d);
}
