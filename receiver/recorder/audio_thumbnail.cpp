#include "receiver/recorder/audio_thumbnail.h"

#include <algorithm>

int audio_thumbnail_t::use_time_slice()
{
    // Only this thread changes the take (begin runs here too): the file is read outside the
    // lock, which the window's thread and the audio thread take.
    if (take == nullptr)
        return -1;
    const take_format_t& f = take->format();
    const int64_t frames_per_bar = (int64_t)bar_length_ms * f.rate / 1000;
    const int64_t total = frames_per_bar > 0 ? f.frames / frames_per_bar : 0;
    float* channels[c_take_max_channels];
    for (int ch = 0; ch < f.channels; ++ch)
        channels[ch] = samples.data() + (size_t)ch * take_file_t::c_max_read_frames;
    std::vector<thumb_bar_t> slice;
    int64_t bytes = 0;
    for (int64_t bar = next_bar;
         (int)slice.size() < bars_per_slice && bar < total && (slice.empty() || bytes < c_slice_bytes); ++bar)
    {
        float lowest = 0.0f;
        float highest = 0.0f;
        for (int64_t at = 0; at < frames_per_bar;)
        {
            const int n = (int)std::min<int64_t>(frames_per_bar - at, take_file_t::c_max_read_frames);
            bytes_read += (int64_t)take->read(bar * frames_per_bar + at, n, channels, raw) * f.frame_bytes;
            for (int ch = 0; ch < f.channels; ++ch)
            {
                const auto [lo, hi] = std::minmax_element(channels[ch], channels[ch] + n);
                lowest = std::min(lowest, *lo);
                highest = std::max(highest, *hi);
            }
            at += n;
        }
        bytes += frames_per_bar * f.frame_bytes;
        slice.push_back({highest, lowest, bar * bar_length_ms});
    }

    bool done = false;
    bool draw = false;
    {
        std::lock_guard<std::mutex> lk(lock);
        bars.insert(bars.end(), slice.begin(), slice.end());
        next_bar += (int)slice.size();
        bars_computed += (int64_t)slice.size();
        done = next_bar >= total;
        draw = !drawn && (done || (int)bars.size() >= width / 2);
        if (draw)
            drawn = true;
    }
    if (draw)
        draw_thumbnail();
    if (done)
    {
        active = false;
        return -1;
    }
    return active ? 0 : -1;
}

thumbnail_buffer_t* audio_thumbnail_t::get_thumbnail_buffer()
{
    std::lock_guard<std::mutex> lk(lock);
    const int count = (int)bars.size();
    if (count == 0)
        return nullptr;
    const int half = width / 2;
    const int after = std::min(half, count - current_bar);
    const int start = current_bar - std::min(half, current_bar);
    const int n = std::max(0, current_bar - start + after - 1);
    output.bars.assign(bars.begin() + start, bars.begin() + start + n);
    output.current = current_bar - start - 1;
    return &output;
}

thumbnail_work_t audio_thumbnail_t::work_counts()
{
    std::lock_guard<std::mutex> lk(lock);
    thumbnail_work_t w;
    w.bytes_read = bytes_read.load(std::memory_order_relaxed);
    w.bars_computed = bars_computed.load(std::memory_order_relaxed);
    w.bytes_held = (int64_t)((bars.capacity() + output.bars.capacity()) * sizeof(thumb_bar_t) +
                             samples.capacity() * sizeof(float) + raw.capacity());
    return w;
}

void audio_thumbnail_t::begin(const take_file_t* new_take)
{
    std::lock_guard<std::mutex> lk(lock);
    take = new_take;
    active = new_take != nullptr;
    drawn = new_take == nullptr;
    const size_t channels = new_take != nullptr ? (size_t)new_take->format().channels : 0;
    samples.assign(channels * take_file_t::c_max_read_frames, 0.0f);
    raw.clear();
    if (new_take != nullptr)
        raw.reserve((size_t)take_file_t::c_max_read_frames * (size_t)new_take->format().frame_bytes);
    next_bar = 0;
    bars.clear();
    current_bar = 0;
}

void audio_thumbnail_t::cancel()
{
    std::lock_guard<std::mutex> lk(lock);
    drawn = true;
    active = false;
    take = nullptr;
}

bool audio_thumbnail_t::advance_current_bar(double seconds) noexcept
{
    std::unique_lock<std::mutex> lk(lock, std::try_to_lock);
    if (!lk.owns_lock())
        return false;
    if (current_bar < (int)bars.size() - 1 && seconds * 1000.0 >= (double)bars[(size_t)current_bar].time_ms)
    {
        ++current_bar;
        return true;
    }
    return false;
}

void audio_thumbnail_t::reset_current_bar()
{
    std::lock_guard<std::mutex> lk(lock);
    current_bar = 0;
}
