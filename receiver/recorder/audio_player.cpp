#include "receiver/recorder/audio_player.h"

#include "common/logger.h"
#include "receiver/recorder/record_file.h"

#include <cstdio>
#include <filesystem>

namespace
{
/// Frames the read-ahead holds (more when the host's block is over half of it).
constexpr int c_read_ahead_frames = 32768;
/// The read-ahead stops reading once this much lies ahead of the play position (it tops up
/// only when more than 512 frames are missing).
constexpr int c_read_ahead_full = c_read_ahead_frames - 4 - 512;
} // namespace

std::string play_time_text(double seconds)
{
    const long long whole = seconds > 0 ? (long long)seconds : 0;
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", (int)((whole / 3600) % 24), (int)((whole / 60) % 60),
                  (int)(whole % 60));
    return text;
}

audio_player_t::audio_player_t(audio_player_helper_t* owner_) : owner(owner_)
{
    formats.registerBasicFormats();
    transport.addChangeListener(this);
    thread.addTimeSliceClient(&position_client);
    thread.startThread();
}

audio_player_t::~audio_player_t()
{
    // The position client may hold the thread in its wait, and removing it waits for that.
    quitting = true;
    thread.notify();
    thread.removeTimeSliceClient(this);
    thread.removeTimeSliceClient(&position_client);
    if (stopper.joinable())
        stopper.join();
    transport.removeChangeListener(this);
    transport.setSource(nullptr);
    cancel();
    {
        std::lock_guard<std::mutex> lk(read_ahead_mx);
        read_ahead.reset();
        reader_source.reset();
    }
    thread.stopThread(2000);
}

void audio_player_t::stop_and_wait()
{
    if (stopper.joinable())
        stopper.join();
    if (transport.isPlaying())
        transport.stop();
}

bool audio_player_t::load_file(const juce::String& name)
{
    const juce::File file = recording_in_folder(recordings_folder(), name);
    if (file == juce::File())
    {
        lgr_err(lgr_area_audio | lgr_area_fs, "audio_player_t::load_file - refused file name: %s", name.toRawUTF8());
        return load(juce::File());
    }
    return load(file);
}

bool audio_player_t::load(const juce::File& file)
{
    cancel();
    thread.removeTimeSliceClient(this);
    stop_and_wait();
    transport.setSource(nullptr);
    {
        std::lock_guard<std::mutex> lk(read_ahead_mx);
        read_ahead.reset();
        reader_source.reset();
    }
    channels = 0;
    file_name = file.getFileName();

    std::unique_ptr<juce::AudioFormatReader> opened;
    // Only a regular file: opening a FIFO left in the folder would hang the message thread.
    std::error_code ec;
    if (file != juce::File() && std::filesystem::is_regular_file(file.getFullPathName().toStdString(), ec))
        opened.reset(formats.createReaderFor(file));
    if (opened == nullptr || opened->lengthInSamples <= 0 || opened->numChannels == 0 || !(opened->sampleRate > 0))
    {
        if (file != juce::File())
            lgr_err(lgr_area_audio | lgr_area_fs, "audio_player_t::load - nothing to play in %s",
                    file.getFullPathName().toRawUTF8());
        begin(nullptr);
        return false;
    }
    juce::AudioFormatReader* raw = opened.get();
    {
        std::lock_guard<std::mutex> lk(read_ahead_mx);
        reader_source = std::make_unique<juce::AudioFormatReaderSource>(opened.release(), true);
        // The same read-ahead the transport would make itself on this thread.
        read_ahead = std::make_unique<juce::BufferingAudioSource>(reader_source.get(), thread, false,
                                                                  c_read_ahead_frames, (int)raw->numChannels);
    }
    transport.setSource(read_ahead.get(), 0, nullptr, raw->sampleRate, (int)raw->numChannels);
    channels = (int)raw->numChannels;
    position_s = 0.0;
    begin(raw);
    thread.addTimeSliceClient(this);
    return true;
}

void audio_player_t::set_play_state(bool play)
{
    if (play)
    {
        transport.setPosition(0.0);
        transport.start();
        thread.notify(); // the play-head text and the pictures follow from now on
    }
    else if (!stopping.exchange(true))
    {
        // The previous stopper has finished (it clears `stopping` last), so this join is
        // immediate.
        if (stopper.joinable())
            stopper.join();
        stopper = std::thread(
            [this]
            {
                transport.stop();
                stopping = false;
            });
    }
    reset_current_bar();
}

void audio_player_t::prepare_to_play(int samples_per_block, double sample_rate)
{
    transport.prepareToPlay(samples_per_block, sample_rate);
}

void audio_player_t::render(float* const* channel_data, int num_channels, int num_frames) noexcept
{
    if (channel_data == nullptr || num_channels <= 0 || num_frames <= 0)
        return;
    // Refers to the host's channels; up to 32 channel pointers live inside the buffer object.
    juce::AudioBuffer<float> buffer(channel_data, num_channels, num_frames);
    transport.getNextAudioBlock(juce::AudioSourceChannelInfo(&buffer, 0, num_frames));
    const double seconds = transport.getCurrentPosition();
    position_s.store(seconds, std::memory_order_relaxed);
    if (advance_current_bar(seconds))
        redraw.store(true, std::memory_order_release);
}

int audio_player_t::position_client_t::useTimeSlice()
{
    const int whole = (int)player.position_s.load(std::memory_order_relaxed);
    if (whole != player.last_second)
    {
        player.last_second = whole;
        player.owner->update_playhead(play_time_text(whole));
    }
    if (player.redraw.exchange(false, std::memory_order_acq_rel))
        player.draw_thumbnail();
    if (player.transport.isPlaying())
    {
        idle_seen = false;
        return 20;
    }
    // One more look after playback ended takes in the last position the audio thread noted.
    if (!player.nothing_to_do())
        idle_seen = false;
    else if (!idle_seen)
        idle_seen = true;
    else
    {
        // Everything that brings work signals the thread's event: adding a client (a load, a
        // prepare), a seek of the read-ahead, a play start, the destructor and stopThread.
        player.thread.wait(-1);
        return 0;
    }
    return 100;
}

bool audio_player_t::nothing_to_do() const
{
    if (quitting.load() || thread.threadShouldExit() || transport.isPlaying() || redraw.load(std::memory_order_acquire))
        return false;
    // The message thread holds it only while it replaces the file, which brings work anyway.
    std::unique_lock<std::mutex> lk(read_ahead_mx, std::try_to_lock);
    if (!lk.owns_lock())
        return false;
    for (int i = 0; i < thread.getNumClients(); ++i)
    {
        const juce::TimeSliceClient* c = thread.getClient(i);
        if (c == &position_client)
            continue;
        if (c == nullptr || c == static_cast<const juce::TimeSliceClient*>(this))
            return false; // the waveform's bars are still being computed
        // The only other client is the read-ahead (which hides its client base). Full, it
        // asks for no more reading until the play position moves.
        if (!read_ahead ||
            !read_ahead->waitForNextAudioBlockReady(juce::AudioSourceChannelInfo(nullptr, 0, c_read_ahead_full), 1))
            return false;
    }
    return true;
}

void audio_player_t::changeListenerCallback(juce::ChangeBroadcaster* source)
{
    if (source == &transport)
        owner->recorder_player_state_changed();
}

void audio_player_t::draw_thumbnail()
{
    owner->draw_audio_thumbnails(get_thumbnail_buffer());
}
