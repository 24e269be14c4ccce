// A host that records one take and is then killed: records test_sample at 48000 Hz, stereo, in
// 512-frame blocks paced as an audio device paces them, into the recordings folder under the
// HOME it was given. After each block it prints the frames pushed so far, one line each, so the
// test knows how much a listener had heard when it kills this process. Its one argument, when
// given, is how many milliseconds every write of the take stalls before it is made (a slow
// disk).

#include "receiver/recorder/audio_recorder.h"
#include "receiver/recorder/record_file.h"
#include "tests/receiver/recorder/wav_test_util.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace
{
struct owner_t : audio_recorder_helper_t
{
    void update_records(const juce::String&) override {}
    juce::File get_record_file() override { return ::get_record_file(record_source_t{true, "Live", false, ""}); }
};
} // namespace

int main(int argc, char** argv)
{
    constexpr int channels = 2, block = 512;
    constexpr double rate = 48000;
    const int stall_ms = argc > 1 ? std::atoi(argv[1]) : 0;
    take_write_t write_fn;
    if (stall_ms > 0)
        write_fn = [stall_ms](int fd, const void* data, size_t bytes, off_t at)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
            return pwrite(fd, data, bytes, at);
        };
    owner_t owner;
    audio_recorder_t rec(&owner, audio_recorder_t::c_header_interval, write_fn);
    rec.set_record_request(true);

    std::vector<std::vector<float>> data(channels, std::vector<float>(block));
    const float* ptrs[channels] = {data[0].data(), data[1].data()};
    const auto start = std::chrono::steady_clock::now();
    // Ends by itself after a minute, should the test that kills it be gone.
    for (int64_t pushed = 0; pushed < (int64_t)rate * 60; pushed += block)
    {
        std::this_thread::sleep_until(start + std::chrono::microseconds(pushed * 1000000 / (int64_t)rate));
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < block; ++i)
                data[(size_t)ch][(size_t)i] = test_sample(ch, pushed + i);
        rec.push_block(ptrs, channels, block, rate);
        char line[32];
        const int n = std::snprintf(line, sizeof line, "%lld\n", (long long)(pushed + block));
        if (write(STDOUT_FILENO, line, (size_t)n) != n)
            return 1;
    }
    return 0;
}
