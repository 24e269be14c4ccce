// The session password, listener name and approval panels of the controller, and how the window
// follows the authorisation status the session core forwards.

#include "common/logger.h"
#include "gui_components/panels/message.h"
#include "receiver/editor/base_rc_editor.h"

namespace
{
/// The name of a listener who has not given one; treated as no name.
const juce::String c_unknown_name = "Unknown";
} // namespace

void base_rc_editor_t::show_auth_status(const nlohmann::json& message)
{
    // The core builds this message, but it carries a relay's answer: anything unexpected is
    // logged and dropped rather than thrown out of the message loop.
    if (!message.is_object())
    {
        lgr_err(lgr_area_ui, "base_rc_editor_t::show_auth_status - not an object, ignored");
        return;
    }
    const auto type = message.find("message_type");
    if (type == message.end() || !type->is_string() || type->get<std::string>() != "auth_status")
        return;

    auto& c = controls;
    const auto authorized = message.find("is_authorized");
    if (authorized == message.end())
        c.wait_approve.show();
    else if (authorized->is_boolean())
    {
        if (authorized->get<bool>())
            c.wait_approve.hide();
        else
            c.wait_approve.show();
    }
    else
        lgr_err(lgr_area_ui, "base_rc_editor_t::show_auth_status - \"is_authorized\" is not a boolean, ignored");

    const uint32_t s = session();
    const std::shared_ptr<sess_info_t> info = core.get_sess_info(s);
    if (!info || !info->for_authorization.load())
        return;
    if (juce::String::fromUTF8(core.get_user_name().c_str()) == c_unknown_name)
    {
        c.input_user_name.text_area.setText(c_unknown_name, true);
        c.input_user_name.show();
    }
    else
    {
        c.input_user_name.hide();
        core.send_b2s_chat_introduce(s);
    }
}

void base_rc_editor_t::apply_session_password()
{
    const juce::String password = controls.password_window.text_area.getText();
    controls.m_sess_password.setText(password, true);
    // The panel stays open: the next status refresh closes it once the relay accepts.
    core.set_sess_password(session(), password.toStdString());
}

void base_rc_editor_t::apply_listener_name(bool close_panel)
{
    auto& c = controls;
    auto& panel = c.input_user_name;
    const juce::String name = panel.text_area.getText();
    if (name.isEmpty() || name == c_unknown_name)
    {
        message_t::launch("enter your name", &panel, false, {0, -44}, juce::Colours::black);
        panel.text_area.grabKeyboardFocus();
        return;
    }
    if (close_panel)
        panel.hide();
    else
        panel.ok_button.grabKeyboardFocus(); // a second Return or a click closes it
    c.user_name.setText(name, false);
    core.set_user_name(name.toStdString(), true);
}

void base_rc_editor_t::cancel_approval()
{
    controls.wait_approve.hide();
    core.stop_connection(session());
}
