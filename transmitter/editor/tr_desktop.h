#pragma once
// tr_desktop_t: what the transmitter window asks of the desktop.
//
// The window's controller puts text on the clipboard, opens web pages, shows the one alert it
// has (a missing typeface) and reads a millisecond clock only through this interface, so that
// tests drive the window without a real desktop and record what it asked for. The process has
// one current implementation; the default one uses JUCE's clipboard and message box, the kit's
// browser opener and JUCE's millisecond counter.
//
// Message thread only, except now_ms (any thread).

#include <cstdint>
#include <memory>
#include <string>

class tr_desktop_t
{
public:
    virtual ~tr_desktop_t() = default;

    /// Puts text on the system clipboard as plain text.
    virtual void copy_to_clipboard(const std::string& text) = 0;
    /// Opens an http or https address in the default browser; anything else is logged and
    /// refused (see shared::open_url_in_browser).
    virtual bool open_url(const std::string& url) = 0;
    /// Shows a warning box with one button and returns at once (never a modal loop).
    virtual void show_alert(const std::string& title, const std::string& text) = 0;
    /// JUCE's 32-bit millisecond counter, the clock the audio thread stamps MIDI events with.
    virtual uint32_t now_ms() const = 0;

    /// The current implementation (the default one until a test installs its own).
    static tr_desktop_t& get();
    /// Installs d as the current implementation; null restores the default. Returns the
    /// previous one (null for the default). Message thread only, with no window open.
    static std::shared_ptr<tr_desktop_t> install(std::shared_ptr<tr_desktop_t> d);
};
