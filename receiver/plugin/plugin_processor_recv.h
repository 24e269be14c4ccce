#pragma once
// plugin_processor_recv_t: the receiver's plug-in object ("Sonvia Receiver")
// and, through its base, its session core.
//
// It plays one session, the current one (cur_session_id, replaced by each
// accepted link), or a recording into the host's outputs; feeds the recorder
// and the meters; and hands due received MIDI to the host. It schedules
// received MIDI into the session core's MIDI output (the virtual MIDI port
// with its send thread, and the queue for the host), makes the port, and is
// the MIDI time code generator's sink.
//
// Buses: stereo "Input" and "Output", both left for the host to activate, and
// MIDI output. A layout without input, or with a main input of up to 16
// channels (2 in Ableton Live) whose output equals it, is accepted.
//
// Threads: construction, destruction, prepareToPlay, the host-state calls and
// accept_session_link run on the message thread; processBlock on the audio
// thread, where nothing allocates, waits on a contended lock or does I/O once
// prepareToPlay has sized the scratch buffers.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "common/ui_wake.h"
#include "receiver/core/base_rc_processor.h"
#include "receiver/sync/play_clock.h"

struct rc_host_state_t;

/// What the processor needs of its host and of the tests.
struct rc_processor_options_t
{
    rc_core_options_t core;
    int host_type = -1;           ///< juce::PluginHostType::HostType; -1: detect
    std::string host_path;        ///< with host_type
    std::string host_description; ///< with host_type; "Unknown" when empty
    /// Wall clock in whole seconds since 1970, for the host state's save time
    /// and reconnection rule; empty: the system clock. Tests inject their own.
    std::function<int64_t()> wall_clock_s;
};

class plugin_processor_recv_t : public juce::AudioProcessor, public base_rc_processor_t
{
public:
    /// The most channels a block plays: host outputs plus stream or file
    /// channels beyond them (a recording may have any count; the rest is dropped).
    static constexpr int c_max_channels = 64;

    explicit plugin_processor_recv_t(rc_processor_options_t options = {});
    ~plugin_processor_recv_t() override;

    // ---- juce::AudioProcessor ---------------------------------------------------------
    const juce::String getName() const override { return "Sonvia Receiver"; }
    void prepareToPlay(double sample_rate, int samples_per_block) override;
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return true; }

    // The window: made by the receiver's editor where the binary carries it (the bundle, the
    // window tests); elsewhere there is none.
    bool hasEditor() const override;
    juce::AudioProcessorEditor* createEditor() override;

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}

    // Host state (plugin_processor_recv_state.cpp): message thread.
    void getStateInformation(juce::MemoryBlock& dest) override;
    void setStateInformation(const void* data, int size) override;

    // ---- The session core's operations ------------------------------------------------------
    uint32_t accept_session_link(const std::string& link, const std::string& midi_output_id) override;
    void set_use_sync(bool on) override;
    bool is_sync_used() const override { return use_sync.load(); }
    double getSampleRate() const override { return juce::AudioProcessor::getSampleRate(); }
    mtr::meter_info_t* get_meter() const override { return meter.get(); }
    audio_player_t* get_player() const override { return player.get(); }
    audio_recorder_t* get_recorder() const override { return recorder.get(); }
    void latency_has_changed(uint32_t index, double seconds) override;

    // ---- Received MIDI and the time code's sink (plugin_processor_recv_midi.cpp) --------
    /// A session client's network thread: schedules the message for the
    /// virtual port and the host as the switches say; the first message late
    /// on arrival after a latency change raises the windows' MIDI error state.
    void received_midi_data(uint32_t index, const shared::midi_bytes_timed_t& midi, const clock_rst_t& clock,
                            long double network_latency) override;
    /// Message thread: makes the virtual MIDI port again, with that number when it is free.
    void create_midi_output_device(int wanted, bool recreate);
    /// The number after "Sonvia MIDI Port " of the port in use; -1 without one.
    int get_midi_port_num() const { return received_midi->port_num(); }
    juce::MidiDeviceInfo get_midi_port_info() const { return received_midi->port_info(); }
    /// JUCE millisecond counter of the last scheduled message (the window's MIDI light).
    uint32_t get_last_midi_ms() const { return received_midi->last_midi_ms(); }
    /// Wake a still window: a received MIDI message (its light); a meter state above the
    /// floor (its meter and waveform).
    ui_wake_t midi_wake;
    ui_wake_t meter_wake;
    /// Host-queue entries not yet handed to the host.
    size_t queued_daw_midi() const { return received_midi->daw_queued(); }
    void on_mtc_event(const unsigned char* bytes, int length) override;
    void on_mtc_frame(const shared::timecode_t& time) override;

    uint32_t current_session() const { return cur_session_id.load(); }
    const std::string& get_daw_tag() const { return daw_tag; }
    const std::string& get_log_file_path() const { return log_file_path; }
    std::string get_talkback_plugin_id() const { return talkback_plugin_id.get(); }

    /// Window records kept for the window while it is closed.
    std::vector<std::tuple<std::string, int32_t, int32_t>> window_rows;

protected:
    static std::atomic<uint64_t>& plugin_instance_counter();

    const int host_type;
    const std::string host_path;
    const std::function<int64_t()> wall_clock_s;
    std::string log_file_path;
    std::string daw_tag;
    /// The play clock at the last block's end (play_clock.played_until()), for the time-code
    /// thread: compared with the wall clock, without another clock read in the block.
    std::atomic<double> played_until_s{0};
    std::atomic<uint32_t> cur_session_id{0};
    bool sync_user = false;
    std::atomic<bool> use_sync{false};
    bool expose_latency_to_daw = false;

    /// The most received messages a block hands to the host (the rest follows in the next block).
    static constexpr size_t c_max_block_midi = 256;

    /// When each block plays, for the time code: restarted by prepareToPlay, advanced by
    /// every block, re-anchored when blocks stopped coming (the clock finds that itself) and
    /// when it stands further than c_reanchor_gap_s behind the wall clock (the machine slept,
    /// the wall clock was set forward), which the time code's thread raises `reanchor` for.
    play_clock_t play_clock;
    std::atomic<bool> reanchor{false};
    static constexpr double c_reanchor_gap_s = 1.5;

    /// Stream channels beyond the host's outputs are decoded here and dropped;
    /// sized by prepareToPlay, never on the audio thread.
    std::vector<float> scratch;
    int scratch_frames = 0;

private:
    /// The sink's gate: the current session's client exists, is connected and
    /// has a decoder, and the host has not suspended the processor. Also
    /// raises the re-anchor flag when the play clock stands over 1.5 s behind
    /// the wall clock.
    bool mtc_sink_open();
    /// Applies a restored state's time code settings; the generator is off afterwards.
    void restore_mtc_settings(const rc_host_state_t& state);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(plugin_processor_recv_t)
};
