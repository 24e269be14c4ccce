#pragma once
// Plays a recording into the host instead of the stream, with its waveform.
//
// What plays: a file of the recordings folder that take_file_t opens (take_format.h says which
// files those are). Any other file is refused when it is loaded: one log line names it and the
// reason (once per file and reason), nothing is loaded, and a play start plays nothing.
//
// Threads:
//   message thread   load_file, set_play_state, set_view_columns, prepare_to_play; the owner
//                    hears of play starts and ends here. A load reads the file's header only
//                    and waits for nothing.
//   audio thread     is_playing, num_channels, render (copies from the read-ahead, never waits)
//   "sv-rc-player"   a thread of the player's own, joined by the destructor: reads the take
//                    ahead, computes the waveform's bars, and does everything the audio thread
//                    must not: the play-head text, the waveform pictures while playing, the
//                    report of a play's end, and freeing a take the audio thread has left. Each
//                    round fills the read-ahead first and gives the waveform one bounded slice
//                    only once it is full, so a play never waits on the waveform. With nothing
//                    playing, the view's bars done and the read-ahead full, it sleeps until a
//                    load, a play start, a prepare or the destructor wakes it; while a take
//                    plays it looks every c_poll_ms.

#include <juce_events/juce_events.h>

#include "receiver/recorder/audio_thumbnail.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class take_read_ahead_t;

/// How the player reports to its owner (the receiver's session core).
class audio_player_helper_t
{
public:
    virtual ~audio_player_helper_t() = default;
    /// The play position as "hh:mm:ss", each time its whole second changes. Player's thread.
    virtual void update_playhead(const std::string& time_text) = 0;
    /// A new waveform picture; the owner copies what it keeps. Player's thread.
    virtual void draw_audio_thumbnails(thumbnail_buffer_t* buffer) = 0;
    /// Playback started or stopped. Message thread.
    virtual void recorder_player_state_changed() = 0;
};

/// "%02d:%02d:%02d" of hours mod 24, minutes and seconds of a play position.
std::string play_time_text(double seconds);

class audio_player_t : public audio_thumbnail_t, private juce::AsyncUpdater
{
public:
    /// How often the player's thread looks at a playing take.
    static constexpr int c_poll_ms = 10;
    /// Reads of the read-ahead (each at most take_file_t::c_max_read_frames frames of the
    /// take) in one round of the player's thread at most.
    static constexpr int c_fills_per_round = 16;

    /// Starts the player's thread. `owner` must outlive the player.
    explicit audio_player_t(audio_player_helper_t* owner);
    /// The audio thread must have stopped calling render. Joins the player's thread.
    ~audio_player_t() override;

    audio_player_t(const audio_player_t&) = delete;
    audio_player_t& operator=(const audio_player_t&) = delete;

    /// Message thread: loads the recording `name` of the recordings folder (a plain file name,
    /// nothing else is opened), stopping what plays. False when nothing can play from it.
    bool load_file(const juce::String& name);
    /// The same for any file (the recordings folder's are loaded through load_file).
    bool load(const juce::File& file);

    /// Message thread: the name of the file last loaded, refused or not (empty when none).
    juce::String loaded_file_name() const { return file_name; }

    /// Message thread: true starts at the take's beginning; false stops at once. Either way the
    /// waveform's next picture shows the take's beginning at the play position.
    void set_play_state(bool play);

    /// Message thread: the waveform view is `columns` columns wide, one bar each, the play
    /// position drawn at column columns / 2. The pictures then fill it, up to
    /// audio_thumbnail_t::c_max_width bars; the player's thread makes the new view.
    void set_view_columns(int columns);

    /// Message thread, from the processor's prepareToPlay. A new rate stops what plays.
    void prepare_to_play(int samples_per_block, double sample_rate);

    /// Audio thread: whether the block comes from the player.
    bool is_playing() const noexcept { return (play_state.load(std::memory_order_acquire) & 1) != 0; }
    /// Audio thread: the loaded take's channel count (0 when none is loaded).
    int num_channels() const noexcept { return channels.load(std::memory_order_acquire); }
    /// Audio thread: fills num_channels x num_frames from the take (silence past its end,
    /// while stopped or while the take's beginning is not read yet), then notes the position
    /// for the play-head text and the waveform. Samples stay within +-4.0. Returns how many
    /// frames, from the block's start, came from the take.
    int render(float* const* channel_data, int num_channels, int num_frames) noexcept;

    void draw_thumbnail() override;

private:
    /// A take the audio thread may still be using, freed once the render under way when it
    /// was dropped has returned.
    struct retired_t
    {
        std::unique_ptr<take_read_ahead_t> take;
        uint64_t renders = 0;
    };

    void handleAsyncUpdate() override;
    void run();
    /// Player's thread: one round of work; true when there is more to do at once.
    bool work_round(take_read_ahead_t* read_ahead);
    void wake();
    /// Message thread: clears the play bit; true when something was playing.
    bool stop_playing();

    audio_player_helper_t* const owner;
    juce::String file_name;
    std::set<std::string> refusals_logged;
    std::atomic<int> channels{0};
    std::atomic<double> host_rate{0.0};

    /// The take render uses, and a count of render calls bumped on entry and on return (odd
    /// while one runs), by which the player's thread knows when a dropped take is left.
    std::atomic<take_read_ahead_t*> audio_take{nullptr};
    std::atomic<uint64_t> renders{0};
    /// A play's number (bumped by each play start) << 1 | 1 while it plays. The message thread
    /// starts and stops plays; render ends one at the take's end, only if it is still the same.
    std::atomic<uint32_t> play_state{0};
    uint32_t play_seen = 0; ///< the audio thread's last play number
    std::atomic<double> position_s{0.0};
    std::atomic<bool> redraw{false};
    /// The waveform's width the window asked for (0: as it is).
    std::atomic<int> view_width{0};
    std::atomic<bool> play_ended{false};

    // Hand-over to the player's thread.
    std::mutex work_mx;
    std::condition_variable work_cv;
    bool work = false;
    bool quitting = false;
    bool take_pending = false;
    std::unique_ptr<take_read_ahead_t> pending;
    std::vector<retired_t> retired;

    // The player's thread's own.
    std::unique_ptr<take_read_ahead_t> current;
    int last_second = 0;

    std::thread thread;
};
