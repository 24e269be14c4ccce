#pragma once
// What the recorder tests share: an owner that names takes as the session core does, pushing the
// test signal as a host's audio thread does, and checking a take against it.

#include "receiver/recorder/audio_recorder.h"
#include "receiver/recorder/record_file.h"
#include "tests/receiver/recorder/wav_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

/// The session core's side: names takes as a session "Live" that is not connected, and keeps
/// every reported name. `gate`, when set, holds the recorder's thread inside get_record_file.
struct recorder_owner_t : audio_recorder_helper_t
{
    std::mutex mx;
    std::vector<juce::String> reported;
    std::shared_future<void> gate;
    record_source_t source{true, "Live", false, ""};
    std::atomic<int> files_asked{0};

    void update_records(const juce::String& name) override
    {
        std::lock_guard<std::mutex> lk(mx);
        reported.push_back(name);
    }
    juce::File get_record_file() override
    {
        ++files_asked;
        if (gate.valid())
            gate.wait();
        // A fixed time: every take of a test gets the same name, as takes within one second do.
        return ::get_record_file(source, 1714575789);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lk(mx);
        return reported.size();
    }
    juce::String name(size_t i)
    {
        std::lock_guard<std::mutex> lk(mx);
        return reported.at(i);
    }
};

/// Pushes `frames` frames of test_sample in blocks of `block`, continuing at frame `first`.
/// With `paced`, waits before each block while the FIFO holds more than the recorder's thread
/// is woken for (a host runs in real time; a test runs faster than the recorder's thread writes).
inline void push_signal(audio_recorder_t& rec, int channels, int64_t first, int64_t frames, int block, double rate,
                        bool paced = true)
{
    std::vector<std::vector<float>> data((size_t)channels, std::vector<float>((size_t)block));
    std::vector<const float*> ptrs;
    for (auto& d : data)
        ptrs.push_back(d.data());
    for (int64_t at = 0; at < frames; at += block)
    {
        const int n = (int)std::min<int64_t>(block, frames - at);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < n; ++i)
                data[(size_t)ch][(size_t)i] = test_sample(ch, first + at + i);
        while (paced && rec.pending_frames() > 2 * audio_recorder_t::c_wake_frames)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        rec.push_block(ptrs.data(), channels, n, rate);
    }
}

inline void expect_signal(const wav_content_t& wav, int channels, int64_t frames, int64_t first = 0)
{
    ASSERT_EQ(wav.channels, channels);
    EXPECT_EQ(wav.bits, 24);
    for (int ch = 0; ch < channels; ++ch)
    {
        ASSERT_EQ((int64_t)wav.samples[(size_t)ch].size(), frames);
        for (int64_t i = 0; i < frames; ++i)
            ASSERT_NEAR(wav.samples[(size_t)ch][(size_t)i], test_sample(ch, first + i), 1.0 / (1 << 23))
                << ch << " " << i;
    }
}

inline juce::File recording(const juce::String& name)
{
    return recordings_folder().getChildFile(name);
}
