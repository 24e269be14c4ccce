/*
 * Hands the window's requests straight to JUCE and the kit, and keeps the replaceable
 * implementation in one static pointer. While that pointer is empty, get() falls back to a default
 * object that lives as long as the process, so callers always receive a usable reference.
 */
#include "transmitter/editor/tr_desktop.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include "gui_components/platform/alert_box.h"
#include "gui_components/platform/url_opener.h"

namespace
{
class juce_desktop_t : public tr_desktop_t
{
public:
    void copy_to_clipboard(const std::string& text) override
    {
        juce::SystemClipboard::copyTextToClipboard(juce::String::fromUTF8(text.c_str()));
    }

    bool open_url(const std::string& url) override { return shared::open_url_in_browser(url); }

    void show_alert(const std::string& title, const std::string& text) override { gui::show_alert_later(title, text); }

    uint32_t now_ms() const override { return juce::Time::getMillisecondCounter(); }
};

std::shared_ptr<tr_desktop_t>& current()
{
    static std::shared_ptr<tr_desktop_t> s_current;
    return s_current;
}
} // namespace

tr_desktop_t& tr_desktop_t::get()
{
    static juce_desktop_t s_default;
    const auto& c = current();
    return c ? *c : static_cast<tr_desktop_t&>(s_default);
}

std::shared_ptr<tr_desktop_t> tr_desktop_t::install(std::shared_ptr<tr_desktop_t> d)
{
    // Moving out leaves the slot empty, and the caller becomes the holder of the earlier object.
    // Passing that result back to install() restores it.
    auto previous = std::move(current());
    current() = std::move(d);
    return previous;
}
