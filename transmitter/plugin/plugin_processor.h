#pragma once
// plugin_processor_t: the transmitter's plug-in object and session core.
//
// The host creates one per transmitter instance through the VST3 factory. The
// same class makes both deliverables; `plugin_processor_options_t::instrument`
// picks the build:
//
//   item                 instrument (Sonvia Instrument)   effect (Sonvia)
//   buses, in order      "Output" stereo, "Sidechain"      "Input" stereo, "Output"
//                        stereo input                      stereo
//   getName              "Sonvia Instrument"               "Sonvia"
//   acceptsMidi          true                              false
//   outputFlags          3                                 1
//   host MIDI            streamed as "p2s_midi"            ignored
//
// Start-up, in order: buses; the session core's start values; this class's
// members and the host type; "config.json" read again into g_config; a new log
// file for this instance (old ones deleted first), which becomes the target of
// the whole bundle; init_base (settings and credentials file, quality list,
// meters, talkback reporter); the DAW tag; the talkback plug-in id. Nothing
// touches the network while the object is built.
//
// Shut-down, in order: the log targets are flushed; the bundle's sender thread
// stops serving this instance;
// the session core's destructor unregisters from talkback, saves the settings
// file, releases the client, drops the registry keys and the talkback
// connection; then JUCE's processor goes.
//
// Audio thread: processBlock never allocates, never waits on a contended lock,
// never logs and never talks to the WebSocket library. It writes what is to be
// sent into `outbox` and stamps the block's end; the bundle's sender thread
// (tr_sender_t, one for every instance in the process) takes the records out,
// builds the JSON and hands messages to the client. The play-position
// text goes to `time_text` (a latest-value slot the window reads on its own
// timer) and to the listeners' `time_changed`. A window whose timers stopped
// because nothing it shows changed is woken by a new text or a block with MIDI
// (`window_wake`), and its meter by a block with signal (`meter_wake`).

#include <atomic>
#include "common/wire_constants.h"
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "common/ui_wake.h"
#include "transmitter/core/base_tr_processor.h"
#include "transmitter/plugin/tr_backlog_delay.h"
#include "transmitter/plugin/tr_outbox.h"
#include "transmitter/plugin/tr_send_gate.h"
#include "transmitter/plugin/tr_sender.h"
#include "transmitter/plugin/tr_stream_counter.h"
#include "transmitter/plugin/tr_time_text_slot.h"

/// The host as the processor sees it. Read once at construction; tests pass
/// their own to act as another host.
struct tr_host_info_t
{
    int type = 0;                        ///< juce::PluginHostType::HostType
    std::string path;                    ///< the host application's path
    std::string description = "Unknown"; ///< its name ("Unknown" when not recognised)

    /// What JUCE detects for the running host.
    static tr_host_info_t current();
};

/// What differs between the two builds, and the test-only settings.
struct plugin_processor_options_t
{
    bool instrument = false;
    /// The host; empty: detected.
    std::optional<tr_host_info_t> host;
    /// Socket of the talkback registry; empty: the user's default.
    std::string talkback_socket_path;
    /// Options of every session client (tests pass their CA and short delays).
    ws_client_options_t client_options;
    /// Size of the audio thread's outbox.
    size_t outbox_bytes = size_t(2) << 20;
    /// When a link too slow for the stream holds blocks back, and the clock it reads.
    tr_send_gate_t::options_t send_gate;
    tr_send_gate_t::clock::time_point (*steady_now)() = &tr_send_gate_t::clock::now;
};

class plugin_processor_t : public juce::AudioProcessor, public base_tr_processor_t
{
public:
    explicit plugin_processor_t(plugin_processor_options_t options);
    ~plugin_processor_t() override;

    // ---- juce::AudioProcessor ---------------------------------------------------
    const juce::String getName() const override;
    void prepareToPlay(double sample_rate, int samples_per_block) override;
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock; // the double-precision one stays JUCE's
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return instrument; }
    bool producesMidi() const override { return false; }
    /// The transmitter window (defined with the window: transmitter/editor).
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& dest) override;
    void setStateInformation(const void* data, int size) override;
    void updateTrackProperties(const TrackProperties&) override {}
    /// Accepted when the main output equals the main input and the input has
    /// at most 16 channels (2 under Ableton Live).
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // ---- Operations supplied to the session core --------------------------------
    /// The host's input channel count; at most 2 while channel_subset is on.
    int getTotalNumInputChannels() const override;
    /// Clears the clock reference when the client is gone, disconnected or not
    /// authorised, then runs the session core's handler.
    void connection_status_changed() override;
    /// 3 for the instrument, 1 for the effect.
    int outputFlags() const override
    {
        return int(instrument ? shared::c_output_flag_audio | shared::c_output_flag_midi : shared::c_output_flag_audio);
    }
    /// The rate the host gave to prepareToPlay (0 before it).
    double getSampleRate() const override { return juce::AudioProcessor::getSampleRate(); }
    /// One bit per channel type of the main input (bit t-1 for JUCE type t);
    /// 0 for a discrete layout.
    uint64_t get_channel_mask() const override;

    // ---- Members the window and the host state use -------------------------------
    const bool instrument;
    /// Records the window stores when it closes (panel name, x, y).
    std::vector<std::tuple<std::string, int32_t, int32_t>> window_rows;
    /// Millisecond counter of the last block that sent MIDI (the window's indicator).
    std::atomic<uint32_t> last_midi_ms{0};
    /// When on, at most 2 input channels are streamed.
    std::atomic<bool> channel_subset{false};
    /// The newest play-position text.
    tr_time_text_slot_t time_text;
    /// Wake a still window: a changed time text or MIDI; a meter state above the floor.
    ui_wake_t window_wake;
    ui_wake_t meter_wake;

    const std::string& get_daw_tag() const { return daw_tag; }
    const std::string& get_log_file_path() const { return log_file_path; }
    const tr_host_info_t& get_host() const { return host; }

    /// Bytes queued on the way to the relay: the outbox plus what the
    /// connection has not sent yet, in the WebSocket library (queued or in the
    /// write under way) and in the socket's kernel buffer (as last seen by the
    /// sender thread). From these, how long they have waited, how long the
    /// link queues what it carries and how much of what was sent the relay has
    /// acknowledged, `send_gate` decides whether a block goes out: a held block
    /// sends no clock, no sync and no audio (transport changes, their clock
    /// references and MIDI still go).
    virtual size_t queued_send_bytes() const;
    /// Above this many bytes waiting, blocks are held whatever their age.
    static constexpr size_t c_congestion_bytes = tr_send_gate_t::c_ceiling_bytes;
    /// The last block's stream was held back (for whoever plays the blocks).
    bool stream_held() const noexcept { return send_gate.holding(); }

    /// The counter that numbers generated log file names of this bundle.
    static std::atomic<uint64_t>& plugin_instance_counter();

protected:
    /// Records of ended blocks the sender thread has not taken out yet.
    size_t outbox_records() const noexcept { return outbox.pending_records(); }

private:
    struct position_t;

    /// This instance as the sender thread sees it.
    class send_source_t final : public tr_sender_t::source_t
    {
    public:
        explicit send_source_t(plugin_processor_t& p) : processor(p) {}
        bool serve(tr_sender_t::clock::time_point now) override { return processor.serve_outbox(now); }
        bool has_records() const noexcept override { return processor.outbox.pending_records() != 0; }
        bool needs_looks() const override { return processor.send_needs_looks(); }

    private:
        plugin_processor_t& processor;
    };

    static BusesProperties make_buses(bool instrument);

    // processBlock steps (audio thread).
    bool format_check_locked(double rate);
    void read_position(position_t& pos) const;
    void notify_time_text(const position_t& pos);
    void clear_meters_to_floor();
    // A congested block's audio is dropped (and the owner warned now and then).
    void send_audio(ws_client_t& c, const float* const* channels, int available, int bs, uint32_t seq, bool congested);
    void send_midi(const juce::MidiBuffer& midi, int64_t counter, double rate, uint32_t seq, const void* tag);

    // Sender thread.
    bool serve_outbox(tr_sender_t::clock::time_point now);
    bool send_needs_looks() const;
    // What the connection holds unsent, how late it is, and the link's queue.
    void measure_backlog(tr_sender_t::clock::time_point now);
    void forget_backlog(); // no client
    void handle_record(const tr_outbox_t::record_t& r, const std::shared_ptr<ws_client_t>& c,
                       const ws_client_t::connection_hdl& hdl);

    // ---- this class's members (construction order matters) -------------------------
    int32_t last_time_second = 0;
    std::chrono::steady_clock::time_point last_time_text_at;
    const tr_host_info_t host;
    std::string log_file_path;
    tr_stream_counter_t stream_counter; // was_playing, loop state, expected position, stopped counter
    std::string daw_tag;
    int64_t clock_ref_counter = 0;
    int64_t clock_ref_sec = 0;
    int64_t clock_ref_nsec = 0;
    bool clock_rst_sent = false;
    std::atomic<bool> clock_ref_set{false};
    tr_send_gate_t send_gate;                                // audio thread
    tr_send_gate_t::clock::time_point (*const steady_now)(); // the gate's clock
    int64_t last_sync_position = 0;
    int32_t format_channels = 2; // channel count of the stream format, as the audio thread last saw it
    uint32_t block_seq = 0;      // audio thread: numbers the blocks' records

    tr_outbox_t outbox;
    // Bytes the connection held unsent (sender thread). Stored last and read first, with the
    // counts below at least as new: a drain seen here is covered by the bytes taken.
    std::atomic<size_t> backlog{0};
    // How late they are, how long the link queues (µs), and whether the connection is still
    // opening its window (sender thread).
    std::atomic<int64_t> backlog_delay_us{0};
    std::atomic<int64_t> link_queue_us{0};
    std::atomic<bool> window_growing{false}; // the connection is in its initial slow start
    // The connection's socket: bytes taken, and of those acknowledged (sender thread; tcp_path).
    std::atomic<uint64_t> link_taken{0};
    std::atomic<uint64_t> link_acked{0};
    std::atomic<int64_t> least_round_trip_us{0};

    // The sender thread's view of this instance (only that thread touches it).
    struct send_state_t
    {
        std::shared_ptr<ws_client_t> client; // its own copy, see serve_outbox
        ws_client_t::connection_hdl hdl;
        tr_sender_t::clock::time_point last_record{};
        tr_sender_t::clock::time_point last_refresh{};
        uint64_t refused_seen = 0;
        uint32_t failed_raw_seq = 0; // raw channels of this block stop at their first failed send
        bool failed_raw = false;
        tr_backlog_delay_t backlog_delay;        // dates what the connection holds unsent
        std::weak_ptr<ws_client_t> dated_client; // the client backlog_delay counts for
        ws_client_t::connection_hdl seen_hdl;    // the connection last measured, and since when
        tr_sender_t::clock::time_point seen_hdl_since{};
    } send_state;
    send_source_t send_source{*this};
    std::shared_ptr<tr_sender_t> sender;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(plugin_processor_t)
};
