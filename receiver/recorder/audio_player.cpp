#include "receiver/recorder/audio_player.h"

#include "common/logger.h"
#include "common/thread_name.h"
#include "receiver/recorder/record_file.h"
#include "receiver/recorder/take_read_ahead.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace
{
/// Refusals remembered so each is logged once; past this many the memory starts again.
constexpr size_t c_max_refusals_logged = 1024;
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
    thread = std::thread([this] { run(); });
}

audio_player_t::~audio_player_t()
{
    {
        std::lock_guard<std::mutex> lk(work_mx);
        quitting = true;
    }
    work_cv.notify_one();
    thread.join();
    cancelPendingUpdate();
    cancel();
    // The audio thread has stopped calling render: every take goes with the members.
}

void audio_player_t::wake()
{
    {
        std::lock_guard<std::mutex> lk(work_mx);
        work = true;
    }
    work_cv.notify_one();
}

bool audio_player_t::stop_playing()
{
    uint32_t state = play_state.load(std::memory_order_acquire);
    while ((state & 1) != 0)
        if (play_state.compare_exchange_weak(state, state & ~1u, std::memory_order_acq_rel))
            return true;
    return false;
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
    if (stop_playing())
        triggerAsyncUpdate();
    file_name = file.getFileName();

    std::unique_ptr<take_read_ahead_t> next;
    if (file != juce::File())
    {
        const std::string path = file.getFullPathName().toStdString();
        std::string reason;
        if (std::unique_ptr<take_file_t> opened = take_file_t::open(path, reason))
            next = std::make_unique<take_read_ahead_t>(std::move(opened));
        else
        {
            if (refusals_logged.size() >= c_max_refusals_logged)
                refusals_logged.clear();
            if (refusals_logged.insert(path + '\n' + reason).second)
                lgr_err(lgr_area_audio | lgr_area_fs, "audio_player_t::load - not played: %s: %s", path.c_str(),
                        reason.c_str());
        }
    }
    const bool loaded = next != nullptr;
    channels.store(0, std::memory_order_release);
    audio_take.store(next.get());
    channels.store(loaded ? next->channels() : 0, std::memory_order_release);
    position_s.store(0.0, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lk(work_mx);
        // A take loaded before and never taken up by the player's thread: render may have it.
        if (pending)
            retired.push_back({std::move(pending), renders.load()});
        pending = std::move(next);
        take_pending = true;
        work = true;
    }
    work_cv.notify_one();
    return loaded;
}

void audio_player_t::set_play_state(bool play)
{
    if (play)
    {
        if (audio_take.load() != nullptr)
        {
            const uint32_t number = (play_state.load(std::memory_order_relaxed) >> 1) + 1;
            play_state.store(number << 1 | 1, std::memory_order_release);
            wake(); // the play-head text and the pictures follow from now on
            triggerAsyncUpdate();
        }
    }
    else if (stop_playing())
        triggerAsyncUpdate();
    reset_current_bar();
    // The picture follows the play position back to the start.
    redraw.store(true, std::memory_order_release);
    wake();
}

void audio_player_t::set_view_columns(int columns)
{
    // The view gives width / 2 - 1 bars either side of the bar playing, which the window draws
    // at column columns / 2: two more than the columns reach both edges.
    const int bars = std::clamp(columns, 0, c_max_width - 2) + 2;
    if (view_width.exchange(bars) != bars)
        wake();
}

void audio_player_t::prepare_to_play(int, double sample_rate)
{
    // The read-ahead starts again at the new rate, from the take's beginning.
    if (host_rate.exchange(sample_rate) != sample_rate && stop_playing())
        triggerAsyncUpdate();
    wake();
}

int audio_player_t::render(float* const* channel_data, int num_channels, int num_frames) noexcept
{
    if (channel_data == nullptr || num_channels <= 0 || num_frames <= 0)
        return 0;
    renders.fetch_add(1);
    take_read_ahead_t* const playing_take = audio_take.load();
    const uint32_t state = play_state.load(std::memory_order_acquire);
    int frames = 0;
    int filled = 0;
    if (playing_take != nullptr && (state & 1) != 0)
    {
        const bool restart = (state >> 1) != play_seen;
        play_seen = state >> 1;
        const take_read_ahead_t::pulled_t pulled = playing_take->pull(channel_data, num_channels, num_frames, restart);
        frames = pulled.frames;
        filled = std::min(num_channels, playing_take->channels());
        position_s.store(pulled.seconds, std::memory_order_relaxed);
        if (advance_current_bar(pulled.seconds))
            redraw.store(true, std::memory_order_release);
        if (pulled.ended)
        {
            // Told before the play bit clears: the player's thread looks once more after that.
            play_ended.store(true, std::memory_order_release);
            uint32_t expected = state;
            play_state.compare_exchange_strong(expected, state & ~1u, std::memory_order_acq_rel);
        }
    }
    for (int ch = 0; ch < num_channels; ++ch)
        if (float* const out = channel_data[ch])
            std::fill(out + (ch < filled ? frames : 0), out + num_frames, 0.0f);
    renders.fetch_add(1);
    return frames;
}

void audio_player_t::run()
{
    shared::set_current_thread_name("sv-rc-player");
    bool more = false;
    bool saw_playing = false;
    for (;;)
    {
        std::vector<retired_t> gone;
        bool new_take = false;
        {
            std::unique_lock<std::mutex> lk(work_mx);
            // A round that began while a take played is followed by one more once it stopped,
            // which takes in the last position render noted and reports the end.
            const bool playing = is_playing();
            if (!more && !(saw_playing && !playing) && !work)
            {
                if (playing || !retired.empty())
                    work_cv.wait_for(lk, std::chrono::milliseconds(c_poll_ms), [this] { return work || quitting; });
                else
                    work_cv.wait(lk, [this] { return work || quitting; });
            }
            if (quitting)
                return;
            work = false;
            if (take_pending)
            {
                take_pending = false;
                if (current)
                    retired.push_back({std::move(current), renders.load()});
                current = std::move(pending);
                new_take = true;
            }
            // A take is left once no render is under way, or the one that was has returned.
            const uint64_t now = renders.load();
            for (auto it = retired.begin(); it != retired.end();)
            {
                if ((it->renders & 1) == 0 || now != it->renders)
                {
                    gone.push_back(std::move(*it));
                    it = retired.erase(it);
                }
                else
                    ++it;
            }
        }
        // The waveform leaves the take it had before that take can go, and draws (the owner's
        // locks are not taken under work_mx).
        if (const int bars = view_width.load(); bars != 0)
            set_width(bars);
        if (new_take)
            begin(current ? &current->file() : nullptr);
        gone.clear();
        saw_playing = is_playing();
        more = work_round(current.get());
    }
}

bool audio_player_t::work_round(take_read_ahead_t* read_ahead)
{
    // Playback first: the waveform gets a slice only once the read-ahead is full (or the take
    // read whole). The fills are counted so the round ends even where the disk only just
    // keeps up, and the thread takes up a new take or its end between rounds.
    bool filled = true;
    if (read_ahead != nullptr)
    {
        const double rate = host_rate.load();
        const bool playing = is_playing();
        for (int fills = 0; filled && read_ahead->fill(rate, playing);)
            filled = ++fills < c_fills_per_round;
    }
    bool more = !filled;
    if (filled)
    {
        lead_ahead = is_playing();
        more = use_time_slice() == 0;
    }
    const int whole = (int)position_s.load(std::memory_order_relaxed);
    if (whole != last_second)
    {
        last_second = whole;
        owner->update_playhead(play_time_text(whole));
    }
    if (redraw.exchange(false, std::memory_order_acq_rel))
        draw_thumbnail();
    if (play_ended.exchange(false, std::memory_order_acq_rel))
        triggerAsyncUpdate();
    return more;
}

void audio_player_t::handleAsyncUpdate()
{
    owner->recorder_player_state_changed();
}

void audio_player_t::draw_thumbnail()
{
    owner->draw_audio_thumbnails(get_thumbnail_buffer());
}
