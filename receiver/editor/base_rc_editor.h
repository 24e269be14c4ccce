#pragma once
// base_rc_editor_t: the receiver window's controller.
//
// It is the window's listener towards the session core. The core calls the
// processor_recv_events_t operations from whatever thread the event happens on (a session
// client's network thread, the audio thread, the recorder's, the player's or the time-code
// thread); each call only copies its arguments into a job and queues it (exec_on_main_thread),
// and the message thread runs the jobs in order. mute_has_changed does nothing.
//
// The controller owns the window's status display (session name, connect button, status line,
// update link, password panel, the "connecting" dots on timer 0), the MIDI light (timer 1,
// 20 ms), the restore of the explanation of the time-code panel (timer 2), the click actions of
// the window's buttons with the connect flow, and the listener-name editor. It talks to the
// session core only through base_rc_processor_t and to the desktop only through rc_desktop_t.
//
// The window is bound to one session, its session number: 0 until the window takes the
// processor's current session, rewritten when a new link is accepted (on any window of the
// processor). Each binding also points the processor's time-code generator at that session.
//
// A queued job that throws is logged and skipped; the jobs behind it in the batch still run.
// Jobs still queued when the window goes are destroyed with it and never run: the window leaves
// the core's listener set before the controller is destroyed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <nlohmann/json.hpp>

#include "gui_components/editor/main_thread_jobs.h"
#include "gui_components/look_and_feel/lf_normal.h"
#include "gui_components/widgets/popup_menu.h"
#include "receiver/core/base_rc_processor.h"
#include "receiver/core/processor_recv_events.h"
#include "receiver/editor/base_rc_components.h"
#include "receiver/midi/mtc_settings.h"

/// The MIDI time code panel's own controls; built by build_mtc_window.
class mtc_panel_t;

/// The user's Documents folder / "Sonvia Recordings" (not made here: the recorder makes it).
juce::File get_recordings_folder();

class base_rc_editor_t : public juce::Button::Listener,
                         public juce::MultiTimer,
                         public main_thread_jobs_t,
                         public juce::ComboBox::Listener,
                         public juce::TextEditor::Listener,
                         public juce::Slider::Listener,
                         public popup_menu_listener_t,
                         public processor_recv_events_t
{
public:
    /// Timer ids and periods.
    static constexpr int connecting_timer_id = 0;
    static constexpr int connecting_timer_period_ms = 500;
    static constexpr int midi_timer_id = 1;
    static constexpr int midi_timer_period_ms = 20;
    static constexpr int mtc_message_timer_id = 2;
    static constexpr int mtc_message_timer_period_ms = 3500;
    /// While recording shows on, how often the window looks whether the recorder turned it off
    /// by itself (a disk that did not keep up ends the take on the audio thread, which tells
    /// nobody; the report of the take follows once the disk lets the recorder write it).
    static constexpr int record_timer_id = 3;
    static constexpr int record_timer_period_ms = 100;
    /// A MIDI message at most this long ago lights the MIDI indicator.
    static constexpr uint32_t midi_light_ms = 500;
    /// The delay of the listener-name prompt after a connect click.
    static constexpr int name_prompt_delay_ms = 1000;

    /// The time-code panel's explanation and its colour.
    static const char* const c_mtc_message;
    static const juce::Colour c_mtc_message_colour;

    /// Builds the controls and binds them; the window takes its session afterwards.
    explicit base_rc_editor_t(base_rc_processor_t& core);
    ~base_rc_editor_t() override;

    // ---- juce listeners -------------------------------------------------------------------
    void buttonClicked(juce::Button* button) override;
    void timerCallback(int timer_id) override;
    /// The drop-downs: stream, MIDI stream, recordings, MIDI output and MIDI latency choices.
    void comboBoxChanged(juce::ComboBox* box) override;
    void textEditorReturnKeyPressed(juce::TextEditor& editor) override;
    void textEditorTextChanged(juce::TextEditor&) override {}
    void textEditorFocusLost(juce::TextEditor& editor) override;
    void sliderValueChanged(juce::Slider*) override {}
    /// The saved-sessions menu: choose (index >= 0) or delete (index -1) an entry.
    void item_selected(const popup_menu_t* menu, int index, const juce::String& text) override;

    // ---- processor_recv_events_t: each queues one job ------------------------------------
    void midi_state_changed() override;
    void midi_error_state_changed() override;
    /// Time-code thread: keeps the latest frame and queues one display update at a time.
    void mtc_frame_changed(const shared::timecode_t& frame) override;
    void draw_wave_form(thumbnail_buffer_t buffer) override;
    void mtc_open_midi_device_error(const std::string& device_name) override;
    void time_changed(uint32_t index, const std::string& time_text) override;
    /// now: run at once (the caller is on the message thread), else queued.
    void recorder_player_state_changed(bool now) override;
    /// now: run at once (the caller is on the message thread), else queued.
    void update_records(const juce::String& file_name, bool now) override;
    void state_restored(uint32_t index) override;
    void disable_remote_recorder(uint32_t index) override;
    void connection_status_changed(uint32_t index) override;
    void mute_has_changed(uint32_t, bool) override {}
    void handle_auth_message(uint32_t index, const nlohmann::json& message) override;
    /// Writes "stream latency %g sec" into "latency"; the window replaces it.
    void latency_changed(uint32_t index, double seconds) override;
    void midi_output_changed(uint32_t index, const std::string& midi_output_id) override;
    void send_new_streams(uint32_t index, const std::vector<std::shared_ptr<shared::output_t>>& outputs) override;
    void output_changed(uint32_t index, const std::string& output_id,
                        const std::vector<std::pair<int, std::string>>& channel_names) override;
    /// A new link was accepted: the window now shows that session.
    void session_bound(uint32_t index) override;

    // ---- Session binding ------------------------------------------------------------------
    uint32_t session() const { return session_id.load(); }
    /// Binds the window to a session and points the time-code generator at it.
    void bind_session(uint32_t index);

    // ---- Status and restore work (message thread) -------------------------------------------
    /// The job of connection_status_changed: status line, buttons, panels, saved sessions.
    void refresh_connection_status();
    /// The job of state_restored: password, link label, recordings, switches.
    void restore_state();
    /// The connect button's action: disconnect, or connect to the link on the clipboard.
    void connect_flow();
    /// The text of "recorded_files" while an item is selected, else empty.
    juce::String get_current_sound_name() const;

    /// Whether a clipboard text is a session link: exactly five parts between '/' and the
    /// first part exactly "http:" or "https:".
    static bool is_session_link(const std::string& text);
    /// The session link label's text: the first 17 characters, "..." and the last 17 of a
    /// longer link; a link of 37 characters or fewer whole.
    static juce::String short_link(const juce::String& link);

    // ---- Stream and MIDI choices ----------------------------------------------------------
    virtual void choose_stream();
    virtual void choose_midi_stream();
    virtual void choose_midi_output();
    virtual void choose_midi_latency();
    virtual void show_new_streams(const std::vector<std::shared_ptr<shared::output_t>>& outputs);
    virtual void show_output(const std::string& output_id);
    virtual void show_midi_output(const std::string& midi_output_id);
    virtual void show_midi_state();
    virtual void show_midi_error_state();

    // ---- Recordings ---------------------------------------------------------------------------
    /// The recordings list, newest selected (or file_name when listed).
    virtual void show_records(const juce::String& file_name);
    /// The record / play / stop controls, meter and waveform from the recorder and player.
    virtual void show_recorder_player_state();
    /// The recording block when the transmitter forbids recording.
    virtual void show_disable_remote_recorder();
    /// The transmission time in "play_head_position".
    virtual void show_time(const std::string& time_text);
    /// A take's waveform.
    virtual void show_wave_form(const thumbnail_buffer_t& buffer);
    /// The recordings drop-down's choice: load and stop the player, or refresh a stale list.
    virtual void choose_recording();
    /// The record and play flow of "rec".
    virtual void record_or_play();
    /// The delete flow of "delete record".
    virtual void delete_recording();

    // ---- Password, listener name and approval ---------------------------------------------
    /// The password panel's confirm button and Return key.
    virtual void apply_session_password();
    /// The name panel: both buttons (close_panel true) and the Return key (false).
    virtual void apply_listener_name(bool close_panel);
    /// The approval panel's close button.
    virtual void cancel_approval();
    /// The job of handle_auth_message.
    virtual void show_auth_status(const nlohmann::json& message);

    // ---- MIDI time code ---------------------------------------------------------------------
    /// Builds the time-code panel's fonts and controls inside "mtc_settings_window" (once).
    virtual void build_mtc_window();
    /// Fills the time-code panel from the generator and binds its controls.
    virtual void setup_mtc_window_handlers();
    /// Fills box with the time-code outputs and selects the one of kind and device; the window
    /// supplies it.
    virtual void fill_mtc_window_devices(juce::ComboBox* box, mtc_output_t kind, const juce::MidiDeviceInfo& device);
    /// The job of mtc_open_midi_device_error: the warning in the panel (timer 2 restores it).
    virtual void show_mtc_device_error(const std::string& device_name);
    /// Puts the explanation text back into the time-code panel.
    void restore_mtc_explanation();
    /// Whether the processor's time-code generator is switched on; the window supplies it.
    virtual bool mtc_generator_on() const { return false; }
    /// The millisecond counter's value at the last received MIDI message, if any; the window
    /// supplies it.
    virtual std::optional<uint32_t> last_midi_ms() const { return std::nullopt; }
    /// The MIDI light's timer has stopped with the light off; the window arranges to be woken
    /// (start it again) by the next message.
    virtual void midi_light_resting() {}
    /// Whether the MIDI light is lit now.
    bool midi_lit() const;
    /// The core holds a sender time whose text differs from the one shown.
    bool time_report_pending() const;

    base_rc_components_t controls;
    lf_normal_t look;
    base_rc_processor_t& core;

    /// Item id of the time-code output drop-down -> (kind, device).
    std::map<int, std::pair<mtc_output_t, juce::MidiDeviceInfo>> m_mtc_midi_device_map;
    /// Keyboard focus was inside the window at the last global focus change.
    bool has_focus = false;

    /// Time code last received and whether a display update is queued (mtc_mutex).
    std::mutex mtc_mutex;
    bool mtc_update_queued = false;
    shared::timecode_t mtc_latest{};

    /// Fonts of the time-code panel.
    juce::Font extra_11_66, regular_12_88, bold_16_24, extra_11_1;
    /// The time-code panel's controls (kept with the window).
    std::shared_ptr<mtc_panel_t> mtc_panel;

protected:
    /// The window's session: written by the message thread (and by the core's accept_session_link
    /// on the message thread), read by any thread.
    std::atomic<uint32_t> session_id{0};

    uint32_t timer_flags = 0; ///< bit 0: connecting animation
    int dots = 0;
    bool last_connected = false;

private:
    void name_prompt();
    void name_editor_return(juce::TextEditor& editor);
    void name_editor_focus_lost(juce::TextEditor& editor);
    void connecting_animation();
    void midi_light();
    /// Shows the sender time playback reached, when the core has a newer one
    /// (the audio thread leaves it there; it never calls a window itself).
    /// Returns whether the text shown changed.
    bool show_time_report();

    uint64_t time_report_seen = 0;
    std::string time_report_shown;
};
