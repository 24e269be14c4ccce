#pragma once
// A user at the X display: moves and clicks the pointer and types on the keyboard through the
// XTEST extension, so the events reach whichever window is under the pointer or has the focus,
// as real input does, and reads the text on the clipboard as a pasting program would.
//
// It has a display connection of its own. Between events it runs the JUCE message loop of the
// calling thread (the test's message thread), which is also where a hosted bundle reads its
// X events, so each step has been handled before the next one is made.
//
// Message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <string>

struct _XDisplay;

namespace sonvia::test
{
class x11_user_t
{
public:
    /// Opens $DISPLAY; ok() tells whether the display and its XTEST extension are there.
    x11_user_t();
    ~x11_user_t();

    x11_user_t(const x11_user_t&) = delete;
    x11_user_t& operator=(const x11_user_t&) = delete;

    bool ok() const { return m_ok; }
    const juce::String& error() const { return m_error; }

    /// Moves the pointer to a point of the screen.
    void move_to(juce::Point<int> screen);
    /// Moves there, presses and releases the left button.
    void click(juce::Point<int> screen);
    /// Types text (printable ASCII), with Shift where the keyboard map needs it.
    void type(const juce::String& text);
    /// Presses and releases one key (an X keysym, e.g. XK_Return) with Control and/or Shift held.
    void key(unsigned long keysym, bool control = false, bool shift = false);

    /// The CLIPBOARD selection as UTF-8 text, asked of its owner while the message loop runs
    /// (the owner may be a window of this very thread). False when nobody answers in time.
    bool clipboard_text(std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    /// Tells the window manager never to give the keyboard focus to a top-level window (no input
    /// hint, no WM_TAKE_FOCUS), as a host frame that embeds another program's window can ask. A
    /// click into the embedded window then leaves the focus where the embedded program puts it;
    /// otherwise a click-to-focus manager first focuses the frame and races the embedded program.
    void leave_focus_to_embedded(void* top_level_window);

    /// Takes the CLIPBOARD selection and never hands its text out, so that a later
    /// clipboard_text() answers only when another program has copied something since.
    void take_clipboard();

    /// What the screen shows in `area` (screen coordinates), as the display has drawn it.
    juce::Image screenshot(juce::Rectangle<int> area);
    /// Saves screenshot(area) as a PNG file.
    bool save_screenshot(juce::Rectangle<int> area, const juce::File& file);

    /// Milliseconds of message loop run after each event.
    int settle_ms = 15;

private:
    void send_key(unsigned keycode, bool down);
    void settle();

    _XDisplay* m_display = nullptr;
    unsigned long m_owner_window = 0;
    bool m_ok = false;
    juce::String m_error;
};
} // namespace sonvia::test
