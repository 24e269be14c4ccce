#include "receiver/recorder/audio_thumbnail.h"

#include <algorithm>

int audio_thumbnail_t::useTimeSlice()
{
    bool done = false;
    bool draw = false;
    {
        std::lock_guard<std::mutex> lk(lock);
        if (reader == nullptr)
            return -1;
        const int64_t samples_per_bar = (int64_t)((double)bar_length_ms * reader->sampleRate / 1000.0);
        const int64_t total = samples_per_bar > 0 ? reader->lengthInSamples / samples_per_bar : 0;
        const int channels = (int)std::min<unsigned>(reader->numChannels, 64);
        for (int i = 0; i < bars_per_slice && next_bar < total; ++i)
        {
            juce::Range<float> levels[64];
            reader->readMaxLevels((int64_t)next_bar * samples_per_bar, samples_per_bar, levels, channels);
            juce::Range<float> joined(0.0f, 0.0f);
            for (int ch = 0; ch < channels; ++ch)
                joined = joined.getUnionWith(levels[ch]);
            bars.push_back({joined.getEnd(), joined.getStart(), (int64_t)next_bar * bar_length_ms});
            ++next_bar;
        }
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

void audio_thumbnail_t::begin(juce::AudioFormatReader* new_reader)
{
    std::lock_guard<std::mutex> lk(lock);
    reader = new_reader;
    active = new_reader != nullptr;
    drawn = new_reader == nullptr;
    next_bar = 0;
    bars.clear();
    current_bar = 0;
}

void audio_thumbnail_t::cancel()
{
    std::lock_guard<std::mutex> lk(lock);
    drawn = true;
    active = false;
    reader = nullptr;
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
