#pragma once
// Plays a recording into the host instead of the stream, with its waveform.
//
// Threads:
//   message thread   load_file, set_play_state, prepare_to_play; change messages of the
//                    transport (start, stop, end of file) reach the owner from here
//   audio thread     is_playing, num_channels, render
//   "sv-rc-player"   read-ahead of the file, the waveform's bars, and everything the audio
//                    thread must not do itself: the play-head text and the waveform pictures
//                    while playing (render only notes the position and moves the current bar).
//                    With nothing playing, the bars done and the read-ahead full, it sleeps
//                    until a load, a play start, a seek, a prepare or the destructor wakes it.

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include "receiver/recorder/audio_thumbnail.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

class audio_player_t : public juce::ChangeListener, public audio_thumbnail_t
{
public:
    /// Registers WAV and AIFF, starts the background thread. `owner` must outlive the player.
    explicit audio_player_t(audio_player_helper_t* owner);
    /// The audio thread must have stopped calling render.
    ~audio_player_t() override;

    /// Message thread: loads the recording `name` of the recordings folder (a plain file name,
    /// nothing else is opened), stopping what plays. False when nothing can play from it.
    bool load_file(const juce::String& name);
    /// The same for any file (the recordings folder's are loaded through load_file).
    bool load(const juce::File& file);

    /// Message thread: the name of the loaded file (empty when none is loaded).
    juce::String loaded_file_name() const { return file_name; }

    /// Message thread: true starts at the file's beginning; false stops on a thread of its
    /// own (stopping waits for the audio thread).
    void set_play_state(bool play);

    /// Message thread, from the processor's prepareToPlay.
    void prepare_to_play(int samples_per_block, double sample_rate);

    /// Audio thread: whether the block comes from the player.
    bool is_playing() const noexcept { return transport.isPlaying(); }
    /// Audio thread: the loaded file's channel count (0 when none is loaded).
    int num_channels() const noexcept { return channels.load(std::memory_order_acquire); }
    /// Audio thread: fills num_channels x num_frames from the file (silence past its end or
    /// while stopped), then notes the position for the play-head text and the waveform.
    void render(float* const* channel_data, int num_channels, int num_frames) noexcept;

    void changeListenerCallback(juce::ChangeBroadcaster* source) override;
    void draw_thumbnail() override;

private:
    /// Polls the position render noted: play-head text and pictures, off the audio thread.
    /// Once a look finds nothing to do and the next one still does, it holds the thread in a
    /// wait on the thread's event, which every new piece of work signals.
    struct position_client_t : juce::TimeSliceClient
    {
        explicit position_client_t(audio_player_t& p) : player(p) {}
        int useTimeSlice() override;
        audio_player_t& player;
        bool idle_seen = false;
    };

    void stop_and_wait();
    /// Player's thread: nothing is playing and no other client of the thread has work.
    bool nothing_to_do() const;

    juce::AudioTransportSource transport;
    audio_player_helper_t* const owner;
    juce::TimeSliceThread thread{"sv-rc-player"};
    juce::AudioFormatManager formats;
    juce::String file_name;
    int last_second = 0;
    std::unique_ptr<juce::AudioFormatReaderSource> reader_source;
    /// The transport's read-ahead, held here so the thread can see when it is full. The
    /// message thread replaces it (and reader_source) under read_ahead_mx.
    std::unique_ptr<juce::BufferingAudioSource> read_ahead;
    mutable std::mutex read_ahead_mx;
    std::atomic<int> channels{0};

    position_client_t position_client{*this};
    std::atomic<double> position_s{0.0};
    std::atomic<bool> redraw{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> quitting{false};
    std::thread stopper;
};
