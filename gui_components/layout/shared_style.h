#pragma once
// What the two windows' style records have in common: one record shared by all open windows of
// a kind, made on first use and released with the last window, and the making of its fonts with
// the check that the window's main typeface is known.
//
// Each window keeps its own record type (its sizes, colours and fonts) and its own
// shared_style_t<Record>; nothing of one window's record is shared with the other's.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <juce_graphics/juce_graphics.h>

namespace gui
{
/// A font of family and style (UTF-8 names) made at height, then set to a point height.
juce::Font make_font(const std::string& family, const std::string& style, float height, float points);

/// The text of the missing-typeface box for a family name.
std::string font_error_text(const std::string& family);

/// Shows a box with a title and a text; never runs a modal loop.
using font_alert_fn = std::function<void(const std::string& title, const std::string& text)>;

/// When family is not among the known typefaces: logs it and calls alert with "Font error" and
/// font_error_text(family). Call it after the kit's fonts are registered.
void check_main_font(const std::string& family, const font_alert_fn& alert);

/// The one record of a window kind, shared by its open windows. The first reader makes it
/// (Record's default constructor), acquire/release count the windows, and the last release lets
/// it go; the next reader makes a new one. Every member may be called from any thread; the
/// record is made on the caller's thread (the message thread in practice).
template <typename Record>
class shared_style_t
{
public:
    /// The shared record, made now when there is none.
    std::shared_ptr<const Record> get()
    {
        std::lock_guard<std::mutex> lock(mx);
        return get_locked();
    }

    /// A window opens: counts it and returns the record it keeps.
    std::shared_ptr<const Record> acquire()
    {
        std::lock_guard<std::mutex> lock(mx);
        ++windows;
        return get_locked();
    }

    /// A window closes: when it was the last one, the shared record is dropped (the record itself
    /// goes when nothing keeps a copy any more).
    void release()
    {
        std::shared_ptr<const Record> released; // freed outside the lock
        {
            std::lock_guard<std::mutex> lock(mx);
            if (windows > 0 && --windows == 0)
                released = std::move(record);
        }
    }

    /// The number of open windows.
    int window_count() const
    {
        std::lock_guard<std::mutex> lock(mx);
        return windows;
    }

    /// Whether a record is held now.
    bool exists() const
    {
        std::lock_guard<std::mutex> lock(mx);
        return bool(record);
    }

private:
    std::shared_ptr<const Record> get_locked()
    {
        if (!record)
            record = std::make_shared<const Record>();
        return record;
    }

    // The record and the window count change together. Windows live on the message thread, but
    // a lock costs nothing here and keeps a stray reader on another thread from seeing a half
    // reset.
    mutable std::mutex mx;
    std::shared_ptr<const Record> record; // mx
    int windows = 0;                      // mx
};
} // namespace gui
