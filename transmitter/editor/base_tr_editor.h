#pragma once
// base_tr_editor_t: the transmitter window's controller.
//
// It is the window's listener towards the session core. The core calls the processor_events_t
// operations from whatever thread the event happens on (network, audio, host or message
// thread); each call only copies its arguments into a job and queues it (exec_on_main_thread),
// and the message thread runs the jobs in order. The one exception is credentials_changed, which
// the core calls on the message thread and which acts at once.
//
// The controller owns the window's status display: the sign-in status text and its colour,
// which fields are editable, the transmit button's state and caption, the listener count, the
// stream-format label, the level meter's start and stop, the "connecting" dots with the delayed
// session-name commit (timer 0, 500 ms) and the MIDI light (timer 1, 20 ms, started by the
// window). It talks to the session core only through base_tr_processor_t's public operations
// and to the desktop only through tr_desktop_t.
//
// A queued job that throws is logged and skipped; the jobs behind it in the batch still run.
// Jobs still queued when the window goes are destroyed with it and never run.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "gui_components/editor/main_thread_jobs.h"
#include "gui_components/look_and_feel/lf_normal.h"
#include "gui_components/widgets/popup_menu.h"
#include "transmitter/core/base_tr_processor.h"
#include "transmitter/core/processor_events.h"
#include "transmitter/editor/base_tr_components.h"

class base_tr_editor_t : public juce::Button::Listener,
                         public juce::MultiTimer,
                         public main_thread_jobs_t,
                         public juce::ComboBox::Listener,
                         public juce::TextEditor::Listener,
                         public juce::Label::Listener,
                         public juce::Slider::Listener,
                         public popup_menu_listener_t,
                         public processor_events_t
{
public:
    /// Transmission states of transmission_state().
    enum transmission_state_e : int
    {
        tx_connecting = 0,
        tx_ready = 1,
        tx_streaming = 2,
        tx_signed_out = 3,
    };

    /// Timer ids.
    static constexpr int status_timer_period_ms = 500;
    static constexpr int midi_timer_id = 1;
    static constexpr int midi_timer_period_ms = 20;
    /// A MIDI event at most this long ago lights the MIDI indicator.
    static constexpr uint32_t midi_light_ms = 500;

    explicit base_tr_editor_t(base_tr_processor_t& core);
    ~base_tr_editor_t() override;

    // ---- juce listeners -------------------------------------------------------------------
    void buttonClicked(juce::Button* button) override;
    void timerCallback(int timer_id) override;
    void comboBoxChanged(juce::ComboBox* box) override;
    void textEditorReturnKeyPressed(juce::TextEditor& editor) override;
    void labelTextChanged(juce::Label*) override {}
    void textEditorTextChanged(juce::TextEditor& editor) override;
    void textEditorFocusLost(juce::TextEditor& editor) override;
    void sliderValueChanged(juce::Slider*) override {}

    // ---- processor_events_t: each queues one job ----------------------------------------
    void audio_format_sent(const shared::audio_format& format) override;
    void connection_status_changed() override;
    void output_name_changed() override;
    void mute_state_changed() override;
    void latency_state_changed() override;
    void conn_clients_changed() override;
    void state_restored() override;
    /// Acts at once: the core calls it on the message thread.
    void credentials_changed(const shared::credentials_t& creds) override;
    void session_password_changed() override;
    void approve_listeners_changed() override;
    void disable_remote_recorder_changed() override;
    void clients_user_limit_changed() override;
    void quality_options_changed(const quality_options_set_t& previous, const quality_options_set_t& current) override;
    void auth_message_received(const nlohmann::json& message) override;

    /// The session-name menu.
    void item_selected(const popup_menu_t* menu, int index, const juce::String& text) override;
    /// The channel-subset drop-down; the window supplies it.
    virtual void setup_channel_subset_dropdown() {}
    /// Every 20 ms (timer 1): the window's MIDI light and play-position clock.
    virtual void fast_timer_tick() {}

    // ---- Status display (message thread) -----------------------------------------------
    /// Brings every status control in line with the session core.
    void refresh_connection_status();
    /// "conn_clients": the listener count and the limit that applies.
    void update_connected_clients_number();
    /// "stream_channes_label": the stream's rate and the output's channels.
    void update_sample_rate_label(const shared::audio_format& format);
    int transmission_state() const;
    juce::String text_for_transmission_state() const;

    // ---- Quality choices ------------------------------------------------------------------
    /// Appends one "quality" item per entry (ids 1, 2, ...); clears and selects nothing.
    void init_quality_dropdown(const quality_options_set_t& set);
    /// Refills "quality" from a new set, keeping the user's choice where the new set has it.
    void replace_quality_options(const quality_options_set_t& previous, const quality_options_set_t& current);

    // ---- Actions of the session controls (restore, approval switches, password) ----------
    /// The job of state_restored: every control from the session core.
    virtual void restore_controls();
    /// The job of approve_listeners_changed.
    virtual void show_approve_listeners();
    /// The job of disable_remote_recorder_changed.
    virtual void show_disable_remote_recorder();
    /// Applies the session password of the password controls to the session core.
    virtual void set_session_password();
    /// Enables and captions the password controls from the switch.
    virtual void update_password_controls();
    /// Commits the typed session name.
    virtual void set_session_name();
    /// Signs in with the typed user name and password (trimmed) and applies the chosen latency.
    virtual void login();
    /// "Session #" and a number from 0 to 9999, never equal to current.
    static std::string random_session_name(const std::string& current);

    /// The text a pure colour gets when made brighter by `amount` (each channel c becomes
    /// 255 - (255 - c) / (1 + amount), truncated; alpha kept).
    static juce::Colour brighter_by(juce::Colour colour, float amount);
    /// A number as the shortest decimal with at most six significant digits.
    static std::string shortest_decimal(double value);

    base_tr_components_t controls;
    lf_normal_t look;
    bool has_focus = false;
    base_tr_processor_t& core;

protected:
    /// Signs in with the given credentials and applies the chosen latency.
    void login_with(const std::string& user, const std::string& password);
    /// Refills "servers" from the session core's relay list and selects the chosen one.
    void fill_servers();

    int status_bits = 0;
    int dots = 0;
    double session_name_countdown = 0.0;
    int status_timer_id = 0;
};
