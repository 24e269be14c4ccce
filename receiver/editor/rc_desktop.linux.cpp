/*
 * Implements the desktop interface with JUCE's clipboard, message box and clock, passes browser
 * and folder requests to the shared openers, and decides which implementation callers get. install
 * stores a replacement in the pointer behind current(), and get returns that one or, when it is
 * empty, the built-in default. A reference from get should not be kept across an install, which
 * may free the object.
 */
#include "receiver/editor/rc_desktop.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include "gui_components/platform/url_opener.h"

namespace
{
class juce_desktop_t : public rc_desktop_t
{
public:
    std::string clipboard_text() override { return juce::SystemClipboard::getTextFromClipboard().toStdString(); }

    void copy_to_clipboard(const std::string& text) override
    {
        juce::SystemClipboard::copyTextToClipboard(juce::String::fromUTF8(text.c_str()));
    }

    bool open_url(const std::string& url) override { return shared::open_url_in_browser(url); }

    bool open_folder(const std::string& path) override { return shared::open_folder_in_file_manager(path); }

    void ask_yes_no(const std::string& title, const std::string& text, juce::Component* owner,
                    std::function<void(bool)> done) override
    {
        // Asynchronous: a plug-in must never run a modal loop inside the host. The answer is
        // dropped when the owner has gone in the meantime.
        juce::Component::SafePointer<juce::Component> safe(owner);
        // JUCE takes ownership of the callback and deletes it after the answer. had_owner is
        // captured because a null safe pointer alone cannot tell "no owner was given" from "the
        // owner has gone".
        auto* callback = juce::ModalCallbackFunction::create(
            [safe, had_owner = owner != nullptr, f = std::move(done)](int result)
            {
                if (f && (!had_owner || safe != nullptr))
                    f(result != 0);
            });
        juce::NativeMessageBox::showYesNoBox(juce::MessageBoxIconType::QuestionIcon,
                                             juce::String::fromUTF8(title.c_str()),
                                             juce::String::fromUTF8(text.c_str()), owner, callback);
    }

    uint32_t now_ms() const override { return juce::Time::getMillisecondCounter(); }
};

std::shared_ptr<rc_desktop_t>& current()
{
    // A local static is constructed on first use, so it is ready even for calls made during static
    // initialisation.
    static std::shared_ptr<rc_desktop_t> s_current;
    return s_current;
}
} // namespace

bool rc_desktop_t::is_openable_folder(const std::string& path)
{
    return shared::is_openable_folder(path);
}

rc_desktop_t& rc_desktop_t::get()
{
    // Stays alive while a replacement is installed, so restoring the default needs no new object.
    static juce_desktop_t s_default;
    const auto& c = current();
    return c ? *c : static_cast<rc_desktop_t&>(s_default);
}

std::shared_ptr<rc_desktop_t> rc_desktop_t::install(std::shared_ptr<rc_desktop_t> d)
{
    // Moved out before the slot is overwritten; passing the result back to install restores the
    // earlier state.
    auto previous = std::move(current());
    current() = std::move(d);
    return previous;
}
