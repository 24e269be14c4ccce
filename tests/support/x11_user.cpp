/*
 * Imitates a user's input on an X display and reads back its clipboard and pixels. The constructor
 * sets m_ok last, and the public steps do nothing or return an empty result while it is false.
 * Text goes from type() to key() for each character and on to send_key() for each press and
 * release. Pointer and key steps end in settle(); a clipboard read polls instead, since the answer
 * may have to come from this same thread.
 */
#include "tests/support/x11_user.h"

#include <cstdint>
#include <thread>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "tests/support/message_pump.h"

namespace sonvia::test
{
// Without XTEST the connection stays open although ok() is false, so the destructor closes it
// whenever m_display is set.
x11_user_t::x11_user_t()
{
    m_display = XOpenDisplay(nullptr);
    if (m_display == nullptr)
    {
        m_error = "no X display";
        return;
    }
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(m_display, &event_base, &error_base, &major, &minor))
    {
        m_error = "the X display has no XTEST extension";
        return;
    }
    m_ok = true;
}

x11_user_t::~x11_user_t()
{
    if (m_display == nullptr)
        return;
    if (m_owner_window != 0)
        XDestroyWindow(m_display, m_owner_window);
    XCloseDisplay(m_display);
}

void x11_user_t::leave_focus_to_embedded(void* top_level_window)
{
    if (!m_ok || top_level_window == nullptr)
        return;
    const auto w = Window(reinterpret_cast<uintptr_t>(top_level_window));
    // XGetWMHints returns null when the window has no hints, and the change then starts from a
    // zeroed set. Existing hints are edited in place, as XSetWMHints replaces the whole property.
    XWMHints* hints = XGetWMHints(m_display, w);
    XWMHints none{};
    XWMHints& h = hints != nullptr ? *hints : none;
    h.flags |= InputHint;
    h.input = False;
    XSetWMHints(m_display, w, &h);
    if (hints != nullptr)
        XFree(hints);

    const Atom take_focus = XInternAtom(m_display, "WM_TAKE_FOCUS", False);
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(m_display, w, &protocols, &count))
    {
        // XSetWMProtocols writes the whole list anew, so the other protocols, such as
        // WM_DELETE_WINDOW, have to be carried over.
        std::vector<Atom> kept;
        for (int i = 0; i < count; ++i)
            if (protocols[i] != take_focus)
                kept.push_back(protocols[i]);
        XSetWMProtocols(m_display, w, kept.data(), int(kept.size()));
        XFree(protocols);
    }
    settle();
}

void x11_user_t::take_clipboard()
{
    if (!m_ok)
        return;
    // The owner window stays unmapped and is reused by later calls. Requests for the text get no
    // answer here, so clipboard_text() runs into its timeout while the ownership lasts.
    if (m_owner_window == 0)
        m_owner_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(m_display, XInternAtom(m_display, "CLIPBOARD", False), m_owner_window, CurrentTime);
    settle();
}

void x11_user_t::settle()
{
    // Waits until the server has processed the requests sent so far, so that the loop below runs
    // with the input already made; False keeps queued events.
    XSync(m_display, False);
    sonvia_test::pump_messages(settle_ms);
}

void x11_user_t::move_to(juce::Point<int> screen)
{
    if (!m_ok)
        return;
    // Screen -1 means the one the pointer is on. The last argument is a delay in milliseconds, and
    // CurrentTime is 0, so the event goes out at once.
    XTestFakeMotionEvent(m_display, -1, screen.x, screen.y, CurrentTime);
    settle();
}

void x11_user_t::click(juce::Point<int> screen)
{
    if (!m_ok)
        return;
    move_to(screen);
    XTestFakeButtonEvent(m_display, 1, True, CurrentTime);
    settle();
    XTestFakeButtonEvent(m_display, 1, False, CurrentTime);
    settle();
}

// Leaves the message loop alone, so a whole key combination reaches the server before key()
// settles once.
void x11_user_t::send_key(unsigned keycode, bool down)
{
    XTestFakeKeyEvent(m_display, keycode, down ? True : False, CurrentTime);
    XSync(m_display, False);
}

void x11_user_t::key(unsigned long keysym, bool control, bool shift)
{
    if (!m_ok)
        return;
    const unsigned code = XKeysymToKeycode(m_display, keysym);
    // No key carries this keysym: leave before a modifier goes down, or it would stay pressed.
    if (code == 0)
        return;
    const unsigned ctrl = XKeysymToKeycode(m_display, XK_Control_L);
    const unsigned shft = XKeysymToKeycode(m_display, XK_Shift_L);
    if (control)
        send_key(ctrl, true);
    if (shift)
        send_key(shft, true);
    send_key(code, true);
    send_key(code, false);
    if (shift)
        send_key(shft, false);
    if (control)
        send_key(ctrl, false);
    settle();
}

void x11_user_t::type(const juce::String& text)
{
    if (!m_ok)
        return;
    for (auto c : text)
    {
        // Latin-1 characters are their own keysyms.
        const KeySym sym = c == ' ' ? XK_space : KeySym(c);
        // A character without a key is skipped silently. 'A' and 'a' share a key whose first level
        // is 'a', so only 'A' is sent with Shift.
        const KeyCode code = XKeysymToKeycode(m_display, sym);
        if (code == 0)
            continue;
        // Shifted when the key's first level is another symbol.
        const bool shift = XkbKeycodeToKeysym(m_display, code, 0, 0) != sym;
        key(sym, false, shift);
    }
}

juce::Image x11_user_t::screenshot(juce::Rectangle<int> area)
{
    if (!m_ok || area.isEmpty())
        return {};
    XSync(m_display, False);
    // The area must lie within the screen, or the server answers with a BadMatch error.
    XImage* shot = XGetImage(m_display, DefaultRootWindow(m_display), area.getX(), area.getY(),
                             unsigned(area.getWidth()), unsigned(area.getHeight()), AllPlanes, ZPixmap);
    if (shot == nullptr)
        return {};
    juce::Image image(juce::Image::RGB, area.getWidth(), area.getHeight(), false);
    for (int y = 0; y < area.getHeight(); ++y)
        for (int x = 0; x < area.getWidth(); ++x)
        {
            // The fixed shifts rely on a 0xRRGGBB pixel layout: 0x336699 gives red 0x33, green
            // 0x66 and blue 0x99.
            const unsigned long p = XGetPixel(shot, x, y);
            image.setPixelAt(x, y,
                             juce::Colour(juce::uint8((p & shot->red_mask) >> 16),
                                          juce::uint8((p & shot->green_mask) >> 8), juce::uint8(p & shot->blue_mask)));
        }
    XDestroyImage(shot);
    return image;
}

bool x11_user_t::save_screenshot(juce::Rectangle<int> area, const juce::File& file)
{
    const auto image = screenshot(area);
    if (!image.isValid())
        return false;
    file.getParentDirectory().createDirectory();
    // juce::FileOutputStream appends to an existing file, so an old picture has to go first.
    file.deleteFile();
    juce::FileOutputStream out(file);
    return out.openedOk() && juce::PNGImageFormat().writeImageToStream(image, out);
}

bool x11_user_t::clipboard_text(std::string& text, std::chrono::milliseconds timeout)
{
    if (!m_ok)
        return false;
    // Each call asks through a window of its own, so a late answer to an earlier request that
    // timed out is not taken for this one.
    const Window window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(m_display, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(m_display, "UTF8_STRING", False);
    const Atom property = XInternAtom(m_display, "SONVIA_TEST_PASTE", False);
    XConvertSelection(m_display, clipboard, utf8, property, window, CurrentTime);
    XFlush(m_display);

    bool done = false, answered = false;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < until)
    {
        // The owner answers from its own event handling, which runs in this thread's loop.
        sonvia_test::pump_messages(5);
        XEvent event;
        while (XCheckTypedWindowEvent(m_display, window, SelectionNotify, &event))
        {
            done = true;
            // The owner refused, or nobody owns the selection: waiting ends early and the result
            // is false.
            if (event.xselection.property == None)
                break;
            Atom type = None;
            int format = 0;
            unsigned long count = 0, left = 0;
            unsigned char* data = nullptr;
            // The length counts 32-bit units, so up to 4 MiB are read; True deletes the property
            // once it is read to its end. `text` is changed only on success.
            if (XGetWindowProperty(m_display, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                                   &count, &left, &data) == Success &&
                data != nullptr)
            {
                text.assign(reinterpret_cast<const char*>(data), count);
                answered = true;
            }
            if (data != nullptr)
                XFree(data);
        }
    }
    XDestroyWindow(m_display, window);
    XFlush(m_display);
    return answered;
}
} // namespace sonvia::test
