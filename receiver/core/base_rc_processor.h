#pragma once
// base_rc_processor_t: the receiver's session core.
//
// It keeps the sessions the receiver knows (one per accepted link, named by a
// process-wide session index), makes and drops each session's client, takes
// the clients' events and passes them to the open windows, carries the
// listener's chat identity and the saved session list (the GUI settings file)
// and reports the connected session to the talkback registry. It owns the
// MIDI time code generator, chooses the session that drives it
// (mtcg_session_id), runs it only while that session is connected, and keeps
// the external MIDI output the time code may go to. The receiver's plug-in
// object derives from it and supplies the host-facing parts (the generator's
// sink among them).
//
// Threads: the message thread (windows, start-up, host state, destruction),
// each client's network thread (its events) and the audio thread
// (hold_audio_session, set_mtc_time_for_next_audio_buffer).
//
// Locks: sessions_lock is taken shared for lookups and exclusively only to
// insert or erase, with no other lock and no join under it; a session's own
// `lock` is taken exclusively only while its client is made or dropped;
// listeners_lock is taken shared to call the windows. A client is never
// destroyed here: each reference given up goes to the releaser.
//
// The audio thread keeps its own copy of the session it plays (the session
// record and its client) under the audio_session_busy flag, which it only
// tries to take and holds for its block; every change to the sessions or to
// a session's client empties that copy afterwards (invalidate_audio_session,
// never under sessions_lock or a session's lock), so the audio thread looks a
// session up only after a change and never lets go of the last reference to
// anything.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <juce_core/juce_core.h>

#include "common/meter_info.h"
#include "common/ui_wake.h"
#include "receiver/client/ws_client_events_recv.h"
#include "receiver/client/ws_client_recv.h"
#include "receiver/core/processor_recv_events.h"
#include "receiver/core/rc_client_releaser.h"
#include "common/settings_changes.h"
#include "receiver/core/rc_gui_settings.h"
#include "receiver/core/rc_uistate.h"
#include "receiver/core/sess_info.h"
#include "receiver/midi/midi_devices.h"
#include "receiver/midi/mtc_ext_output.h"
#include "receiver/midi/mtc_generator.h"
#include "receiver/midi/received_midi.h"
#include "receiver/midi/wall_clock.h"
#include "receiver/recorder/audio_player.h"
#include "receiver/recorder/audio_recorder.h"
#include "transmitter/talkback/tb_plugin_id.h"
#include "transmitter/talkback/tb_session_reporter.h"

/// How the session core builds its clients and its reporter; tests point them
/// at their own CA, relay timings and talkback socket.
struct rc_core_options_t
{
    ws_client_recv_t::options_t client_options;
    std::string talkback_socket_path; ///< empty: the user's default socket
    /// The machine's MIDI (virtual port, external outputs); empty: JUCE on ALSA.
    std::shared_ptr<midi_devices_it> midi_devices;
    /// The wall clock received MIDI and the time code run on; empty: the system's.
    wall_clock_t midi_clock;
};

/// The session the audio thread plays, as it keeps it between changes.
struct audio_session_t
{
    uint32_t index = 0;
    std::shared_ptr<sess_info_t> info;        ///< null: no such session
    std::shared_ptr<ws_client_recv_t> client; ///< null: the session has no client
};

/// The sender time last reached by playback, left by the audio thread for the windows.
struct time_report_t
{
    uint32_t index = 0; ///< the session
    double seconds = 0;
};

class base_rc_processor_t : public ws_client_events_recv_t,
                            public audio_recorder_helper_t,
                            public audio_player_helper_t,
                            public mtc_event_sink_it
{
public:
    explicit base_rc_processor_t(rc_core_options_t options = {});
    /// Withdraws the talkback record, saves the GUI settings and releases
    /// every session: their clients queue their close frames and join their
    /// loops on this thread, waiting for no closing handshake.
    ~base_rc_processor_t() override;

    base_rc_processor_t(const base_rc_processor_t&) = delete;
    base_rc_processor_t& operator=(const base_rc_processor_t&) = delete;

    // ---- Sessions ---------------------------------------------------------------------
    /// Makes a session from a pasted link (never fails: a text that is no
    /// link gives a session with empty fields) and returns its index. Does not connect.
    virtual uint32_t accept_session_link(const std::string& link, const std::string& midi_output_id);
    virtual double getSampleRate() const = 0;
    virtual bool is_video_capable() const { return false; }
    /// Forgets the session (its client goes to the releaser).
    virtual void remove_session(uint32_t index);
    /// Drops the session's client, removes the session and tells the windows.
    virtual void stop_connection(uint32_t index);
    /// Makes and starts the session's client.
    virtual void start_connection(uint32_t index);

    virtual mtr::meter_info_t* get_meter() const { return nullptr; }
    virtual audio_player_t* get_player() const { return nullptr; }
    virtual audio_recorder_t* get_recorder() const { return nullptr; }

    virtual void set_use_sync(bool /*on*/) {}
    virtual bool is_sync_used() const { return false; }

    virtual void set_midi_session_id(uint32_t index) { midi_session_id.store(index); }
    /// Chooses the session whose time drives the time code. The generator
    /// learns at once whether that session is connected, so switching to a
    /// session that is already playing starts the code without waiting for
    /// its next connection change.
    virtual void set_mtcg_session_id(uint32_t index);
    uint32_t get_mtcg_session_id() const { return mtcg_session_id.load(); }

    // ---- MIDI time code ---------------------------------------------------------------
    /// The generator; made at start-up by the plug-in object (null before).
    mtc_generator_t* get_mtc_generator() const { return mtc_generator.get(); }
    /// Opens the external output the settings name (by identifier, else by
    /// name, else the machine's first output) and returns the device in use;
    /// every window hears of each output of that name that fails to open.
    virtual juce::MidiDeviceInfo create_mtc_out_ext_device(const mtc_settings_t& settings);
    virtual void delete_mtc_out_ext_device();
    /// Wall-clock milliseconds of the last time-code frame sent (0: none yet).
    int64_t get_last_mtc_frame_ms() const { return last_mtc_frame_ms.load(); }
    /// The machine's MIDI as this processor sees it (the windows list its outputs).
    std::shared_ptr<midi_devices_it> get_midi_devices() const { return midi_devices; }
    void on_mtc_event(const unsigned char*, int) override {}
    void on_mtc_frame(const shared::timecode_t&) override {}

    /// Audio thread, once per block: takes audio_session_busy and returns the
    /// audio thread's copy of session `index`, looked up again only after a
    /// change. Null when a change holds the flag at this moment (the block
    /// plays nothing; nothing to release then). Until release_audio_session
    /// the copy stays as it is, and set_mtc_time_for_next_audio_buffer uses it,
    /// with `now_us` (steady_clock_us() as the block began) as the time of its
    /// reports.
    const audio_session_t* hold_audio_session(uint32_t index, uint64_t now_us);
    /// Audio thread: releases the copy a non-null hold_audio_session returned.
    void release_audio_session();

    /// Any thread but the audio thread: the newest sender time playback
    /// reached, when it changed since `seen` (which then moves on). The
    /// windows turn it into text with time_report_text.
    bool take_time_report(uint64_t& seen, time_report_t& report) const;
    /// The report's time code as the windows show it, in the session's frame
    /// rate (milliseconds without one).
    std::string time_report_text(const time_report_t& report) const;
    /// Woken by the audio thread when it leaves a different time: a window whose timer
    /// stopped while the time stood still arms it to start the timer again.
    ui_wake_t time_wake;

    std::shared_ptr<ws_client_recv_t> get_ws(uint32_t index) const;
    std::shared_ptr<sess_info_t> get_sess_info(uint32_t index) const;
    rc_uistate_t uistate(uint32_t index) const;
    /// Indices of every session, ascending.
    std::vector<uint32_t> session_indices() const;

    /// Adopts a reporter id unless another instance of the process uses it.
    void set_talkback_plugin_id(const std::string& id);

    // ---- Windows ----------------------------------------------------------------------
    void add_listener(processor_recv_events_t* listener);
    void remove_listener(processor_recv_events_t* listener);

    // ---- Accessors and setters --------------------------------------------------------
    std::string output_id(uint32_t index) const;
    std::string midi_output_id(uint32_t index) const;
    std::optional<shared::audio_format> audio_format(uint32_t index) const;
    std::string session_link(uint32_t index) const;
    std::string session_password(uint32_t index) const;
    void set_sess_password(uint32_t index, const std::string& password);
    void set_midi_out_global_enable(bool on);
    /// type 1: to the DAW; any other: the virtual port.
    void set_midi_out_type_enable(int type, bool on);
    /// Clamped to [0, 2] seconds; clears the late flag.
    void set_midi_latency(double seconds);
    double get_midi_latency() const { return midi_latency.load(); }
    /// The MIDI output switches as the windows show them: received MIDI at all, to the
    /// virtual port, to the host; and whether a message was already due when it arrived.
    bool is_midi_out_enabled() const { return midi_out_enabled.load(); }
    bool is_midi_out_virtual_enabled() const { return midi_out_virtual_enabled.load(); }
    bool is_midi_out_daw_enabled() const { return midi_out_daw_enabled.load(); }
    bool is_midi_late() const { return midi_late.load(); }

    // ---- Listener identity ------------------------------------------------------------
    void set_user_name(const std::string& name, bool introduce);
    std::string get_user_name() const;
    std::string get_user_id() const;
    void handle_auth_status(uint32_t index);
    void send_b2s_chat_introduce(uint32_t index);

    // ---- Saved sessions and the GUI settings file ----------------------------------------
    std::vector<std::pair<std::string, std::string>> get_session_list() const;
    /// The window's edit of the saved sessions: what it deleted, added or moved up reaches the
    /// file at the next write.
    void set_session_list(std::vector<std::pair<std::string, std::string>> list);
    /// The link of the first saved session with this name (byte for byte); empty when none.
    std::string saved_session_link(const std::string& name) const;
    /// Erases the first saved session with this name; false when there is none.
    bool erase_saved_session(const std::string& name);
    /// Writes this instance's changes into the file as it is now (the sessions saved and
    /// deleted here, an identity changed here), leaving what other instances saved; the whole
    /// of what it holds when there is no file. Never when the file was there but could not be
    /// read at start: this instance then holds defaults, not what the file stores.
    void save_gui_settings();
    void load_gui_settings();

    // ---- Client events ----------------------------------------------------------------
    void connection_status_changed(uint32_t index) override;
    void push_error(uint32_t index, const std::string& text) override;
    void send_new_streams(uint32_t index, const std::vector<std::shared_ptr<shared::output_t>>& outputs) override;
    void mute_has_changed(uint32_t index, bool muted) override;
    void stream_has_changed(uint32_t index, const std::string& output_id,
                            const rc_channel_names_t& channel_names) override;
    void midi_stream_has_changed(uint32_t index, const std::string& midi_output_id) override;
    void request_password(uint32_t index) override;
    void latency_has_changed(uint32_t index, double seconds) override;
    void set_transmission_time(uint32_t index, double seconds,
                               const std::optional<shared::timecode_frame_rate_t>& rate) override;
    void received_auth_message(uint32_t index, nlohmann::json message) override;
    void disable_remote_recorder(uint32_t index, bool value) override;
    void channel_names_changed(uint32_t, const rc_channel_names_t&) override {}
    void received_midi_data(uint32_t, const shared::midi_bytes_timed_t&, const clock_rst_t&, long double) override {}
    void video_packet_arrived(uint32_t) override {}
    void samples_arrived(uint32_t, size_t) override {}
    void set_mtc_time_for_next_audio_buffer(uint32_t index, double position, double block_time) override;
    bool schedule_mtc_event(uint32_t index, bool reset, bool playing, double position, double block_time,
                            double offset) override;

    // ---- Recorder and player ----------------------------------------------------------
    void update_records(const juce::String& file_name) override;
    juce::File get_record_file() override;
    void update_playhead(const std::string&) override {}
    void draw_audio_thumbnails(thumbnail_buffer_t* buffer) override;
    void recorder_player_state_changed() override;

protected:
    /// Makes a session's client; tests replace it to watch the lifecycle.
    virtual std::shared_ptr<ws_client_recv_t> make_client(uint32_t index, const ws_client_recv_t::session_t& session,
                                                          const ws_client_recv_t::options_t& options);

    /// Calls f on every window under listeners_lock taken shared.
    template <typename F>
    void for_each_listener(F&& f)
    {
        std::shared_lock<std::shared_mutex> lock(listeners_lock);
        for (processor_recv_events_t* l : listeners)
            f(*l);
    }

    std::set<processor_recv_events_t*> listeners;
    mutable std::shared_mutex listeners_lock;

    std::shared_ptr<mtr::meter_info_t> meter;
    std::shared_ptr<audio_player_t> player;
    std::shared_ptr<audio_recorder_t> recorder;

    mutable std::mutex session_list_lock;
    std::vector<std::pair<std::string, std::string>> session_list;
    /// What this instance did to the saved sessions since the file last took it (session_list_lock).
    saved_list_edits_t<std::pair<std::string, std::string>, entry_name_is_key_t> session_edits;

    std::atomic<bool> midi_out_enabled{true};
    std::atomic<bool> midi_out_virtual_enabled{false};
    std::atomic<bool> midi_out_daw_enabled{true};

    std::map<uint32_t, std::shared_ptr<sess_info_t>> sessions;
    mutable std::shared_mutex sessions_lock;

    std::atomic<uint32_t> midi_session_id{0};
    std::atomic<uint32_t> mtcg_session_id{0};

    /// The machine's MIDI and the clock of received MIDI and time code (from the options).
    std::shared_ptr<midi_devices_it> midi_devices;
    wall_clock_t midi_clock;
    /// Made by the plug-in object at start-up with itself as the sink; the
    /// plug-in object stops it before its own members go.
    std::shared_ptr<mtc_generator_t> mtc_generator;
    std::atomic<int64_t> last_mtc_frame_ms{0};
    std::unique_ptr<mtc_ext_output_t> mtc_ext_output;
    /// Received MIDI: the virtual port with its send thread and the queue for
    /// the host, which the plug-in object fills and empties. Kept here so it
    /// outlives the session clients, whose network threads deliver MIDI until
    /// this core's destructor has joined them.
    std::unique_ptr<received_midi_t> received_midi;

    /// Guards user_id and user_name (network and message threads write them).
    mutable std::mutex identity_mx;
    std::string user_id;
    std::string user_name = "Unknown";
    /// This instance changed them since the file last took them.
    setting_change_t user_id_change, user_name_change;
    /// The GUI settings file could not be read at start: this instance never writes it.
    std::atomic<bool> gui_settings_unread{false};

    tb_plugin_id_t talkback_plugin_id;
    std::atomic<bool> midi_late{false};
    bool talkback_registered = false; ///< guarded by talkback_mx
    std::mutex talkback_mx;
    std::atomic<double> midi_latency{0.1};

    /// Forgets every session and lets go of their clients, returning once each
    /// client's loop has stopped (no closing handshake is waited for): from
    /// then on no network thread calls this object's events. The plug-in
    /// object calls it first in its destructor, while the members its event
    /// overrides use are still there; the core's own destructor calls it again.
    void release_sessions();

    /// Empties the audio thread's copy of its session (waiting for its block
    /// to end); the copy's client goes to the releaser unless its session
    /// still holds it. After every change to the sessions, a session's client
    /// or the session played.
    void invalidate_audio_session();

    rc_core_options_t core_options;
    std::unique_ptr<tb_session_reporter_t> reporter; ///< reset under talkback_mx
    rc_client_releaser_t releaser;

private:
    /// Tells the generator whether its source session is connected now.
    void update_mtc_source(uint32_t index);
    /// Audio thread: leaves session `index`'s sender time for the windows when
    /// due (at most 30 times a second, or at once after a jump of over a second
    /// or for another session); `now_us` is steady_clock_us().
    void report_transmission_time(uint32_t index, double seconds, uint64_t now_us);

    // What an ordinary block reads and writes here, together: two cache lines
    // rather than one per field, which a block starting with cold caches
    // would each wait for.
    /// Set while the audio thread holds its copy, or while a change empties it
    /// (waiting, by yielding, for the block that holds it to end).
    alignas(64) std::atomic<bool> audio_session_busy{false};
    bool audio_session_valid = false; ///< guarded by audio_session_busy
    audio_session_t audio_session;    ///< guarded by audio_session_busy
    /// The copy the audio thread holds during its block; null between blocks.
    std::atomic<const audio_session_t*> block_session{nullptr};
    std::atomic<uint64_t> block_now_us{0}; ///< the held block's time (steady_clock_us)
    /// The windows' time report: written by the audio thread only; `seq` is
    /// odd while it is written.
    std::atomic<uint64_t> time_report_seq{0};
    std::atomic<uint32_t> time_report_index{0};
    std::atomic<double> time_report_seconds{0};
    uint64_t time_report_at_us = 0; ///< audio thread: when the last timed report was left
    /// Takes the session's client out (under its lock) for the releaser.
    void drop_client(sess_info_t& info);
};
