#pragma once
// base_tr_components_t: every named control of the transmitter window.
//
// The record only builds each control with its component name and the few arguments its widget
// class takes. Their look is applied by the window's panels (extra_components_t) right after;
// the window registers listeners and places the controls; the controller changes captions,
// texts, states and visibility while the window lives. Controls are known by their component
// names (log lines, saved panels); the member names below follow them.

#include <array>

#include "gui_components/layout/component.h"
#include "gui_components/panels/child_window.h"
#include "gui_components/widgets/combobox.h"
#include "gui_components/widgets/drawable_button.h"
#include "gui_components/widgets/hyper_link.h"
#include "gui_components/widgets/image.h"
#include "gui_components/widgets/label.h"
#include "gui_components/widgets/meter_gui.h"
#include "gui_components/widgets/popup_menu.h"
#include "gui_components/widgets/switch_button.h"
#include "gui_components/widgets/text_button.h"
#include "gui_components/widgets/text_editor.h"
#include "transmitter/editor/user_list.h"

/// Fixed addresses of the service's web site, and the relay the window names before sign-in.
namespace tr
{
constexpr const char* c_account_page_url = "https://sonvia.kestrova.com/account/";
constexpr const char* c_password_reset_url = "https://sonvia.kestrova.com/account/password-reset/";
constexpr const char* c_default_relay_host = "relay.sonvia.kestrova.com";
/// The domain the relay servers are named under; "servers" shows their names without it.
constexpr const char* c_server_domain_suffix = ".sonvia.kestrova";
/// A relay's host name as "servers" shows it: cut at c_server_domain_suffix, else whole.
juce::String server_display_name(const std::string& host);
} // namespace tr

class base_tr_components_t
{
public:
    /// Indexes of status_colours.
    enum status_colour_e : int
    {
        status_alert = 0,
        status_text_unused = 1,
        status_text = 2,
        status_session_name = 3,
        status_password = 4,
    };

    base_tr_components_t();
    virtual ~base_tr_components_t();

    base_tr_components_t(const base_tr_components_t&) = delete;
    base_tr_components_t& operator=(const base_tr_components_t&) = delete;

    drawable_button_t info_icon{"info_icon"};
    image_t kestrova_logo{"kestrova_logo"};
    child_window_t info_window{"info_window"};
    label_t plugin_version{"plugin version", ""};
    combobox_t servers{"servers"};
    text_editor_t username{"username"};
    text_editor_t userpassword{"userpassword", 0x2A};
    text_button_t login{"login"};
    switch_button_t remember_me{"remember_me"};
    switch_button_t approve_listeners{"approve_listeners"};
    switch_button_t disable_remote_recorder{"disable_remote_recorder"};
    hyper_link_t my_account{"my account", juce::URL(tr::c_account_page_url)};
    hyper_link_t forgot{"forgot", juce::URL(tr::c_password_reset_url)};
    hyper_link_t update{"update", juce::URL()};
    text_editor_t login_status{"login_status"};
    label_t server_name{"server_name", tr::c_default_relay_host};
    text_editor_t session_name{"session_name"};
    popup_menu_t session_list{"session_list", juce::Colours::white};
    switch_button_t randomize_session_link{"randomize_session_link"};
    text_button_t open_password_window{"open_password_window"};
    child_window_t password_window{"password_window"};
    /// The session password: shown as password characters, never as typed text.
    text_editor_t reqpassword{"reqpassword", 0x2A};
    switch_button_t reqpassword_on{"reqpassword_on"};
    label_t m_midi_activity_label{"m_midi_activity_label", ""};
    text_button_t midi_activity{"midi_activity"};
    combobox_t latency{"latency"};
    combobox_t quality{"quality"};
    component_t auth_controls_holder{"auth_controls_holder"};
    label_t conn_clients{"conn_clients", ""};
    text_button_t allow_all{"allow_all"};
    user_list_t authorization_list{"authorization_list"};
    text_button_t copy_link{"copy_link"};
    popup_menu_t link_menu{"link_menu", juce::Colour(0xff333333)};
    combobox_t channel_subset{"channel subset"};
    meter_gui_t meter{"meter"};
    text_button_t thru_mute{"thru_mute"};
    /// The transmit button; its component name is its first caption.
    text_button_t transmit{"not logged in"};
    label_t stream_channes_label{"stream_channes_label", ""};
    switch_button_t transmit_midi_input{"transmit_midi_input"};
    text_button_t talk{"talk"};

    /// Alert, (unused), status text, session name, session password; set from the style record.
    std::array<juce::Colour, 5> status_colours{};
};
