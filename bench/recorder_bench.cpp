// Cost on the audio thread of recording: audio_recorder_t::push_block of one block into an open
// take, at 48 kHz, for 2 and 16 channels and blocks of 64 and 512 frames, and its cost while
// nothing records. The recorder's thread writes through a disk that takes every byte at once (the
// write seam), so what is timed is the audio thread's copy and bookkeeping alone; timing pauses
// while that thread catches up, as it would in the time a block lasts. Run it several times:
// the machine is shared.

#include "receiver/recorder/audio_recorder.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace
{
struct owner_t : audio_recorder_helper_t
{
    juce::File folder;
    int n = 0;
    owner_t()
    {
        char dir[] = "/tmp/sonvia-recorder-bench-XXXXXX";
        folder = juce::File(mkdtemp(dir));
    }
    ~owner_t() override { folder.deleteRecursively(); }
    void update_records(const juce::String& name) override
    {
        if (name.isNotEmpty())
            folder.getChildFile(name).deleteFile();
    }
    juce::File get_record_file() override { return folder.getChildFile("take " + juce::String(++n) + ".wav"); }
};

void push_block(benchmark::State& state, bool recording)
{
    const int channels = (int)state.range(0);
    const int block = (int)state.range(1);
    constexpr double rate = 48000;
    owner_t owner;
    audio_recorder_t rec(&owner, audio_recorder_t::c_header_interval,
                         [](int, const void*, size_t bytes, off_t) { return (ssize_t)bytes; });
    std::vector<std::vector<float>> data((size_t)channels, std::vector<float>((size_t)block));
    std::vector<const float*> ptrs;
    for (size_t ch = 0; ch < data.size(); ++ch)
    {
        for (size_t i = 0; i < data[ch].size(); ++i)
            data[ch][i] = 0.5f * std::sin(0.01f * (float)(i + ch));
        ptrs.push_back(data[ch].data());
    }
    rec.set_record_request(recording);
    // The take and its FIFO are made before timing starts.
    for (int i = 0; i < 64; ++i)
        rec.push_block(ptrs.data(), channels, block, rate);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto _ : state)
    {
        if (rec.pending_frames() > 16384) // well within the FIFO, before and since it grew
        {
            state.PauseTiming();
            while (rec.pending_frames() > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            state.ResumeTiming();
        }
        rec.push_block(ptrs.data(), channels, block, rate);
    }
    if (recording && (!rec.record_request() || rec.dropped_blocks() > 0))
        state.SkipWithError("the take ended: the recorder's thread did not keep up");
    rec.set_record_request(false);
}

void recording(benchmark::State& state)
{
    push_block(state, true);
}
void idle(benchmark::State& state)
{
    push_block(state, false);
}
} // namespace

BENCHMARK(recording)->ArgNames({"channels", "frames"})->Args({2, 64})->Args({2, 512})->Args({16, 64})->Args({16, 512});
BENCHMARK(idle)->ArgNames({"channels", "frames"})->Args({2, 512})->Args({16, 512});
BENCHMARK_MAIN();
