// The saved-sessions menu of the controller: choosing an entry connects to it, a Ctrl-click
// deletes it.

#include "receiver/editor/base_rc_editor.h"
#include "receiver/editor/rc_desktop.h"

namespace
{
/// How long after a choice the connect button is clicked, so that a connection stopped by the
/// first click has gone before the second one reads the clipboard.
constexpr int c_deferred_click_ms = 100;
} // namespace

void base_rc_editor_t::item_selected(const popup_menu_t*, int index, const juce::String& text)
{
    // Entries are found by name in the list as it is now: it may have changed while the menu
    // was open, so the menu's index says nothing about the list.
    const std::string name = text.toStdString();
    if (index == -1)
    {
        core.erase_saved_session(name);
        return;
    }

    auto& c = controls;
    rc_desktop_t::get().copy_to_clipboard(core.saved_session_link(name));

    const rc_uistate_t ui = core.uistate(session());
    if (ui.connected || ui.connecting)
    {
        if (c.session_name.getText() == text)
            return;               // the session already shown: only its link was copied
        c.connect.triggerClick(); // stops the current connection
    }
    // The click must not reach a window closed in the meantime.
    juce::Component::SafePointer<juce::Button> connect(&c.connect);
    juce::Timer::callAfterDelay(c_deferred_click_ms,
                                [connect]
                                {
                                    if (connect != nullptr)
                                        connect->triggerClick();
                                });
}
