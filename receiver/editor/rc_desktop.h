#pragma once
// rc_desktop_t: what the receiver window asks of the desktop.
//
// The window's controller reads a pasted session link from the clipboard, puts a recording's
// file URL there, opens the update page and the recordings folder, asks the one yes/no question
// it has (deleting a recording) and reads a millisecond clock only through this interface, so
// that tests drive the window without a real desktop and record what it asked for. The process
// has one current implementation; the default one uses JUCE's clipboard and message boxes and
// starts xdg-open with an argument list (never a shell).
//
// Message thread only, except now_ms (any thread).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace juce
{
class Component;
}

class rc_desktop_t
{
public:
    virtual ~rc_desktop_t() = default;

    /// The clipboard's plain text; empty when it holds none.
    virtual std::string clipboard_text() = 0;
    /// Replaces the clipboard's content by text.
    virtual void copy_to_clipboard(const std::string& text) = 0;
    /// Opens an http or https address in the default browser; anything else is logged and
    /// refused (see shared::open_url_in_browser).
    virtual bool open_url(const std::string& url) = 0;
    /// Opens an existing local folder (an absolute path) in the file manager; anything else is
    /// logged and refused.
    virtual bool open_folder(const std::string& path) = 0;
    /// Asks a yes/no question in a box owned by `owner` and returns at once (never a modal
    /// loop); done runs later on the message thread with the answer, unless owner is gone.
    virtual void ask_yes_no(const std::string& title, const std::string& text, juce::Component* owner,
                            std::function<void(bool yes)> done) = 0;
    /// JUCE's 32-bit millisecond counter, the clock the processor stamps received MIDI with.
    virtual uint32_t now_ms() const = 0;

    /// The current implementation (the default one until a test installs its own).
    static rc_desktop_t& get();
    /// Installs d as the current implementation; null restores the default. Returns the
    /// previous one (null for the default). Message thread only, with no window open.
    static std::shared_ptr<rc_desktop_t> install(std::shared_ptr<rc_desktop_t> d);

    /// True for an absolute path of an existing folder without control characters.
    static bool is_openable_folder(const std::string& path);
};
