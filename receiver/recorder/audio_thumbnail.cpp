#include "receiver/recorder/audio_thumbnail.h"

#include <algorithm>

int audio_thumbnail_t::use_time_slice()
{
    // Only this thread changes the take and the ring's size (begin and set_width run here too),
    // and only this thread adds bars: the file is read outside the lock, which the window's
    // thread and the audio thread take. A move to the take's start meanwhile is counted in
    // moves_back, and the bars made from before it are dropped.
    if (take == nullptr || !active)
        return -1;
    const take_format_t& f = take->format();
    const int64_t half = width / 2;
    int64_t until = 0;
    int64_t bar = 0;
    uint32_t moves = 0;
    {
        std::lock_guard<std::mutex> lk(lock);
        if (moves_back != moves_seen)
        {
            moves_seen = moves_back;
            bar_frames = 0;
        }
        until = view_end();
        bar = next_bar;
        moves = moves_back;
    }

    float* channels[c_take_max_channels];
    for (int ch = 0; ch < f.channels; ++ch)
        channels[ch] = samples.data() + (size_t)ch * (size_t)read_frames;
    for (int64_t bytes = 0; bar < until;)
    {
        const int n = (int)std::min<int64_t>(frames_per_bar - bar_frames, read_frames);
        bytes += (int64_t)n * f.frame_bytes;
        if (bytes > c_slice_bytes)
            break;
        if (bar_frames == 0)
            bar_lowest = bar_highest = 0.0f;
        const int got = read_take(bar * frames_per_bar + bar_frames, n, channels);
        bytes_read.fetch_add((int64_t)got * f.frame_bytes, std::memory_order_relaxed);
        if (got < n)
        {
            // The file holds no more: this bar is not whole, and none after it is.
            end_bar = bar;
            bar_frames = 0;
            break;
        }
        for (int ch = 0; ch < f.channels; ++ch)
        {
            const auto [lo, hi] = std::minmax_element(channels[ch], channels[ch] + n);
            bar_lowest = std::min(bar_lowest, *lo);
            bar_highest = std::max(bar_highest, *hi);
        }
        bar_frames += n;
        if (bar_frames == frames_per_bar)
        {
            made.push_back({bar_highest, bar_lowest, bar * bar_length_ms});
            bar_frames = 0;
            ++bar;
        }
    }

    bool draw = false;
    bool more = false;
    {
        std::lock_guard<std::mutex> lk(lock);
        const int64_t size = (int64_t)ring.size();
        bars_computed.fetch_add((int64_t)made.size(), std::memory_order_relaxed);
        if (moves_back != moves)
            made.clear(); // the ring was put back to the take's start meanwhile
        // The view ends a bar before current_bar + half, or before the last bar made: new bars
        // change it while the ring ends short of there.
        draw = !made.empty() && next_bar < current_bar + half;
        for (const thumb_bar_t& b : made)
        {
            if (next_bar == start_made && start_made < (int64_t)start_bars.size())
                start_bars[(size_t)start_made++] = b;
            ring[(size_t)(next_bar % size)] = b;
            ++next_bar;
        }
        // Only bars behind what the view shows leave the ring: it holds the view and the lead,
        // and the current bar moves on only onto bars made.
        first_bar = std::max(first_bar, next_bar - size);
        // The current bar may have moved meanwhile.
        more = next_bar < view_end();
    }
    made.clear();
    if (draw)
        draw_thumbnail();
    return active && more ? 0 : -1;
}

int64_t audio_thumbnail_t::view_end() const
{
    return std::min(end_bar, current_bar + width / 2 + (lead_ahead ? c_lead_bars : 0));
}

thumbnail_buffer_t* audio_thumbnail_t::get_thumbnail_buffer()
{
    std::lock_guard<std::mutex> lk(lock);
    if (next_bar == first_bar)
        return nullptr;
    const int64_t half = width / 2;
    const int64_t after = std::min(half, next_bar - current_bar);
    const int64_t start = std::max(first_bar, current_bar - std::min(half, current_bar));
    const int64_t n = std::max<int64_t>(0, current_bar - start + after - 1);
    const int64_t size = (int64_t)ring.size();
    output.bars.clear();
    for (int64_t b = start; b < start + n; ++b)
        output.bars.push_back(ring[(size_t)(b % size)]);
    output.current = (int)(current_bar - start - 1);
    return &output;
}

thumbnail_work_t audio_thumbnail_t::work_counts()
{
    std::lock_guard<std::mutex> lk(lock);
    thumbnail_work_t w;
    w.bytes_read = bytes_read.load(std::memory_order_relaxed);
    w.bars_computed = bars_computed.load(std::memory_order_relaxed);
    w.bytes_held = (int64_t)((ring.capacity() + made.capacity() + output.bars.capacity() + start_bars.capacity()) *
                                 sizeof(thumb_bar_t) +
                             samples.capacity() * sizeof(float) + raw.capacity());
    return w;
}

void audio_thumbnail_t::begin(const take_file_t* new_take)
{
    {
        std::lock_guard<std::mutex> lk(lock);
        take = new_take;
        active = new_take != nullptr;
        const size_t bars = (size_t)(width + c_lead_bars);
        ring.resize(bars);
        made.reserve(bars);
        output.bars.reserve((size_t)width);
        start_bars.resize((size_t)(width / 2 + c_lead_bars));
        first_bar = next_bar = current_bar = start_made = 0;
        ++moves_back;
        bar_frames = 0;
        end_bar = 0;
        if (new_take != nullptr)
        {
            const take_format_t& f = new_take->format();
            frames_per_bar = (int64_t)bar_length_ms * f.rate / 1000;
            end_bar = frames_per_bar > 0 ? f.frames / frames_per_bar : 0;
            read_frames = std::clamp(c_read_samples / f.channels, 1, take_file_t::c_max_read_frames);
            samples.assign((size_t)f.channels * (size_t)read_frames, 0.0f);
            raw.assign((size_t)read_frames * (size_t)f.frame_bytes, 0);
        }
    }
    // The window drops the last take's picture: no bars yet.
    draw_thumbnail();
}

void audio_thumbnail_t::set_width(int bars)
{
    bars = std::clamp(bars, c_min_width, c_max_width);
    if (bars == width)
        return;
    // Made here, outside the lock, which the audio thread tries: the old ones go after it.
    std::vector<thumb_bar_t> new_ring((size_t)(bars + c_lead_bars));
    std::vector<thumb_bar_t> new_start((size_t)(bars / 2 + c_lead_bars));
    std::vector<thumb_bar_t> new_output;
    new_output.reserve((size_t)bars);
    made.reserve(new_ring.size());
    {
        std::lock_guard<std::mutex> lk(lock);
        // The take's first bars stay, as far as the new width keeps them; the view's are made
        // again around the current bar.
        start_made = std::min(start_made, (int64_t)new_start.size());
        std::copy(start_bars.begin(), start_bars.begin() + start_made, new_start.begin());
        ring.swap(new_ring);
        start_bars.swap(new_start);
        output.bars.swap(new_output);
        width = bars;
        first_bar = next_bar = std::max<int64_t>(0, current_bar - width / 2);
        ++moves_back;
        bar_frames = 0;
    }
    draw_thumbnail();
}

int audio_thumbnail_t::read_take(int64_t first, int count, float* const* out)
{
    return take->read(first, count, out, raw);
}

void audio_thumbnail_t::cancel()
{
    std::lock_guard<std::mutex> lk(lock);
    active = false;
    take = nullptr;
}

bool audio_thumbnail_t::advance_current_bar(double seconds) noexcept
{
    std::unique_lock<std::mutex> lk(lock, std::try_to_lock);
    if (!lk.owns_lock())
        return false;
    if (current_bar >= first_bar && current_bar < next_bar - 1 &&
        seconds * 1000.0 >= (double)(current_bar * bar_length_ms))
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
    // Unless the ring holds just the take's first bars (a slice under way then goes on from
    // where they end), they are put back: bars a slice makes for the ring's old end would
    // otherwise push its first bar past the current one, which then never moves.
    if (first_bar != 0 || next_bar != start_made)
    {
        const int64_t size = (int64_t)ring.size();
        for (int64_t b = 0; b < start_made; ++b)
            ring[(size_t)(b % size)] = start_bars[(size_t)b];
        first_bar = 0;
        next_bar = start_made;
        ++moves_back;
    }
}
