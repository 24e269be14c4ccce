// The controller's jobs that bring the session controls in line with the session core (host
// state restore, the relay's listener settings, the session password controls) and the commit
// the status timer makes. The user's own actions (clicks, typing, drop-down choices, the
// session-name menu) arrive here too; apart from logging them the window does not act on them
// yet.

#include "transmitter/editor/base_tr_editor.h"

#include "common/logger.h"

namespace
{
void set_caption(juce::Button& button, const juce::String& caption)
{
    if (button.getButtonText() == caption)
        return;
    button.setButtonText(caption);
    button.repaint();
}

void set_switch_caption(switch_button_t& button, const juce::String& caption)
{
    if (button.caption)
        button.caption->setText(caption, juce::dontSendNotification);
}

juce::String approval_caption(bool on)
{
    return on ? "Listeners approval enabled" : "Listeners approval disabled";
}
} // namespace

// ---- User actions -------------------------------------------------------------------------

void base_tr_editor_t::buttonClicked(juce::Button* button)
{
    lgr_dbg(lgr_area_ui, ">>>>>>>>>>base_tr_editor_t::buttonClicked - button name: %s", button->getName().toRawUTF8());
}

void base_tr_editor_t::comboBoxChanged(juce::ComboBox* box)
{
    lgr_dbg(lgr_area_ui, ">>>>>>>>>>base_tr_editor_t::comboBoxChanged - name: %s, value: %s",
            box->getName().toRawUTF8(), box->getText().toRawUTF8());
}

void base_tr_editor_t::textEditorReturnKeyPressed(juce::TextEditor&) {}

void base_tr_editor_t::textEditorTextChanged(juce::TextEditor&) {}

void base_tr_editor_t::textEditorFocusLost(juce::TextEditor&) {}

void base_tr_editor_t::item_selected(const popup_menu_t*, int, const juce::String&) {}

// ---- Commits ------------------------------------------------------------------------------

void base_tr_editor_t::set_session_name()
{
    core.set_session_name(controls.session_name.getText().trim().toStdString());
    // The password proof depends on the session.
    set_session_password();
}

void base_tr_editor_t::set_session_password()
{
    update_password_controls();
    core.set_req_password(controls.reqpassword.getText().toStdString(), controls.reqpassword_on.getToggleState());
}

void base_tr_editor_t::update_password_controls()
{
    auto& c = controls;
    const auto client = core.client();
    const bool streaming = core.is_sending_enabled() && client && client->connected.load();
    c.reqpassword_on.setEnabled(!streaming);

    const bool on = c.reqpassword_on.getToggleState();
    juce::String caption = "session password set";
    if (!on)
    {
        caption = "set session password";
        if (c.reqpassword.getText().toStdString() == core.password_mask)
            c.reqpassword.setText({}, false);
    }
    set_caption(c.open_password_window, caption);
    c.open_password_window.setToggleState(on, juce::dontSendNotification);

    c.reqpassword.setColour(juce::TextEditor::backgroundColourId, on ? juce::Colours::white : juce::Colour(0xff9c9c9c));
    c.reqpassword.setEnabled(on);
}

// ---- Jobs ---------------------------------------------------------------------------------

void base_tr_editor_t::restore_controls()
{
    auto& c = controls;
    c.randomize_session_link.setToggleState(core.randomize_session_link.load(), juce::dontSendNotification);
    c.session_name.setText(juce::String::fromUTF8(core.session_name().c_str()), false);

    // The quality whose name is the current stream format's.
    const shared::audio_format f = core.audio_format();
    const quality_options current{f.codec, f.bit_depth, f.bitrate};
    const std::string name = current.gen_name();
    if (const auto set = core.quality_set)
        for (size_t i = 0; i < set->size(); ++i)
            if ((*set)[i].gen_name() == name)
            {
                c.quality.setSelectedId(int(i) + 1, juce::dontSendNotification);
                c.quality.make_current_submenu_sequence_ticked();
                break;
            }

    // Once with an asynchronous notification, so that the choice is applied, then quietly.
    const int latency_id = int(core.latency() * 1000);
    c.latency.setSelectedId(latency_id, juce::sendNotificationAsync);
    c.latency.make_current_submenu_sequence_ticked();
    c.latency.setSelectedId(latency_id, juce::dontSendNotification);
    c.latency.make_current_submenu_sequence_ticked();

    const auto [pwd_text, pwd_on] = core.req_password();
    c.reqpassword.setText(juce::String::fromUTF8(pwd_text.c_str()), false);
    if (!pwd_text.empty())
        c.reqpassword_on.setToggleState(pwd_on, juce::dontSendNotification);
    set_session_password();

    if (core.thru_mute.load())
        c.thru_mute.triggerClick();

    const bool approval = core.chat_auth_state().second;
    c.approve_listeners.setToggleState(approval, juce::dontSendNotification);
    set_switch_caption(c.approve_listeners, approval_caption(approval));
    c.disable_remote_recorder.setToggleState(core.is_remote_recorder_disabled(), juce::dontSendNotification);

    connection_status_changed();
}

void base_tr_editor_t::show_approve_listeners()
{
    auto& c = controls;
    const bool approval = core.chat_auth_state().second;
    c.approve_listeners.setToggleState(approval, juce::dontSendNotification);
    set_switch_caption(c.approve_listeners, approval_caption(approval));
    const auto client = core.client();
    c.allow_all.setVisible(approval && client && client->connected.load());
    c.authorization_list.setVisible(approval);
}

void base_tr_editor_t::show_disable_remote_recorder()
{
    controls.disable_remote_recorder.setToggleState(core.is_remote_recorder_disabled(), juce::dontSendNotification);
}
