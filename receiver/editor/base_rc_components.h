#pragma once
// base_rc_components_t: every named control of the receiver window.
//
// The record only builds each control with its component name and the few initial texts or
// colours listed below. Their look is applied by the window's panels (extra_components_t) right
// after; the window places them; the controller changes captions, texts, states and visibility
// while the window lives. Controls are known by their component names (log lines, lookups by
// name); the member names below follow them. A few names are unusual on purpose and callers
// rely on them: "recorded_files " is built with a trailing blank (the styling renames it) and
// "delete record" has a blank, not an underscore.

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
#include "receiver/editor/waveform_view.h"

class base_rc_components_t
{
public:
    /// What password fields show instead of each typed character.
    static constexpr juce::juce_wchar c_password_char = 0x2A;

    /// Indexes of status_colours.
    enum status_colour_e : int
    {
        status_alert = 0, ///< the status line on error
        status_text = 1,  ///< the status line without error
    };

    base_rc_components_t();
    virtual ~base_rc_components_t();

    base_rc_components_t(const base_rc_components_t&) = delete;
    base_rc_components_t& operator=(const base_rc_components_t&) = delete;

    drawable_button_t info_icon{"info_icon"};
    child_window_t info_window{"info_window"};
    /// The version line of the information panel.
    label_t plugin_version{"", ""};
    text_editor_t user_name{"user_name"};
    image_t kestrova_logo{"kestrova_logo"};
    label_t session_name{"session_name", ""};
    popup_menu_t session_list{"session_list", juce::Colour(0xffffffff)};
    text_button_t connect{"connect", ""};
    child_window_t password_window{"password_window"};
    text_editor_t login_status{"login_status"};
    label_t quality{"quality", ""};
    label_t latency{"latency", ""};
    /// Transmission time, or MIDI time code while it is on.
    label_t play_head_position{"play_head_position", ""};
    switch_button_t mtc_on_off{"mtc_on_off"};
    child_window_t mtc_settings_window{"mtc_settings_window"};
    label_t mtc_play_head_position{"mtc_play_head_position", ""};
    /// True while the two time labels show MIDI time code (in green).
    bool mtc_recent = false;
    label_t midi_integrity_error_msg{"midi_integrity_error_msg", ""};
    hyper_link_t update{"update", juce::URL()};
    child_window_t input_user_name{"input_user_name"};
    child_window_t wait_approve{"wait_approve"};
    switch_button_t synchronization{"synchronization"};
    combobox_t enable_midi_out{"enable_midi_out"};
    label_t midi_port_name{"midi_port_name", ""};
    label_t midi_out_label{"midi_out_label", ""};
    text_button_t midi_activity{"midi_activity", ""};
    label_t midi_latency_label{"midi_latency_label", ""};
    combobox_t midi_latency{"midi_latency"};
    label_t midi_latency_value{"midi_latency_value", ""};
    label_t blocked_recorder{"blocked_recorder", ""};
    popup_menu_t record_menu{"record_menu", juce::Colour(0xff333333)};
    label_t sr_src{"sr_src", ""};
    label_t stream_label{"stream_label", ""};
    combobox_t stream{"stream"};
    label_t midi_stream_label{"midi_stream_label", ""};
    combobox_t midi_stream{"midi_stream"};
    meter_gui_t meter;
    /// Receives what the password panel applies. A session password is shown as password
    /// characters, never as typed text.
    text_editor_t m_sess_password{"m_sess_password", c_password_char};
    label_t num_channels{"num_channels", ""};
    text_button_t rec{"rec", ""};
    wave_form_t wave_form;
    /// Built with the others; the window neither places nor uses it.
    juce::Component spare_component;
    combobox_t recorded_files{"recorded_files "};
    image_t play_btn{"play_btn"};
    image_t rec_btn{"rec_btn"};
    image_t stop_btn{"stop_btn"};
    label_t session_link{"session_link", ""};
    text_button_t paste_link{"paste_link", ""};
    drawable_button_t delete_record{"delete record"};
    label_t m_sr_dst{"m_sr_dst", "Plug-in Sample Rate: "};
    label_t bytes_receiver{"bytes_receiver", "KiloBytes Received "};

    /// The status line's text colour on error and without error; set by the panels.
    std::array<juce::Colour, 2> status_colours{juce::Colour(0), juce::Colour(0)};
};
