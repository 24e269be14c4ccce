// Cost on the audio thread of following the sender's clock: the decoder's pull of one 512-frame
// host block from a 48 kHz 24-bit PCM stream whose sender runs 500 ppm fast, with the follower
// engaged ("follow"), against the same pull of the same messages by a decoder that does not
// follow ("free", the pull as it was before). Both decoders get every message; the timed pulls
// alternate which comes first, each is timed alone in the thread's CPU time, and the medians
// are compared. Rows for 2 and 16 channels, into a 44.1 kHz host (through the converter: the
// receiver benchmark's case) and a 48 kHz one (no converter: the pull is a copy, so the drift
// stage is all of the difference). The callback adds the same fixed work to both, so its ratio
// lies below the pull's. Run it several times: the machine is shared.

#include "receiver/codec/decoder.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace
{
constexpr unsigned c_block = 512;
constexpr unsigned c_message = 512;
constexpr double c_stream = 48000;
constexpr double c_sender_ppm = 500;

double thread_cpu_us()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

struct pair_t
{
    std::shared_ptr<decoder_t> follow, free;
    std::vector<uint8_t> message;
    uint64_t sent = 0;
    double time = 0; ///< simulated seconds
    double host;
    std::vector<std::vector<float>> out;
    std::vector<float*> ptrs;

    pair_t(int channels, double host_rate) : host(host_rate)
    {
        shared::audio_format fmt;
        fmt.sample_rate = c_stream;
        fmt.bit_depth = 24;
        fmt.num_channels = channels;
        fmt.codec = 0;
        follow = decoder_create(fmt, host_rate, 0.1);
        free = decoder_create(fmt, host_rate, 0.1);
        follow->follow_clock = true;
        message.resize(size_t(c_message) * size_t(channels) * 3);
        for (size_t i = 0; i < message.size(); i += 3)
        {
            const auto s = uint32_t(int32_t(std::lrint(std::sin(double(i) * 0.001) * 4000000.0)));
            message[i] = uint8_t(s), message[i + 1] = uint8_t(s >> 8), message[i + 2] = uint8_t(s >> 16);
        }
        out.assign(size_t(channels), std::vector<float>(c_block));
        for (auto& o : out)
            ptrs.push_back(o.data());
    }

    /// Messages made by the simulated time, then one block's time on.
    void feed()
    {
        const double rate = c_stream * (1.0 + c_sender_ppm * 1e-6);
        while (double((sent + 1) * c_message) / rate <= time)
        {
            const auto at = uint64_t(double((sent + 1) * c_message) / rate * 1e6) + 1000000;
            follow->note_arrival(at);
            follow->decode_impl(message.data(), message.size());
            free->decode_impl(message.data(), message.size());
            ++sent;
        }
    }
    unsigned pull(decoder_t& dec)
    {
        return dec.pull(ptrs.data(), int(ptrs.size()), c_block, uint64_t(time * 1e6) + 1000000);
    }
};

double median(std::vector<double> v)
{
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
}

void BM_pull(benchmark::State& state)
{
    const int channels = int(state.range(0));
    const double host = double(state.range(1));
    pair_t p(channels, host);
    p.time = 0.1; // one latency of stream waits when the host starts
    // Until the follower has engaged: a few seconds of simulated time.
    while (p.time < 30.0)
    {
        p.feed();
        p.pull(*p.follow);
        p.pull(*p.free);
        p.time += c_block / host;
    }
    if (!p.follow->drift_ratio() || p.follow->drift_ratio() == 1.0)
    {
        state.SkipWithError("the follower did not engage");
        return;
    }
    std::vector<double> follow_us, free_us;
    uint64_t short_blocks = 0;
    bool first = true;
    for (auto _ : state)
    {
        p.feed();
        for (int k = 0; k < 2; ++k)
        {
            const bool do_follow = (k == 0) == first;
            decoder_t& dec = do_follow ? *p.follow : *p.free;
            const double t0 = thread_cpu_us();
            const unsigned got = p.pull(dec);
            const double t1 = thread_cpu_us();
            (do_follow ? follow_us : free_us).push_back(t1 - t0);
            short_blocks += got < c_block;
        }
        first = !first;
        p.time += c_block / host;
    }
    if (short_blocks)
        state.SkipWithError("a block came short");
    const double a = median(follow_us), b = median(free_us);
    state.counters["follow_us"] = a;
    state.counters["free_us"] = b;
    state.counters["ratio"] = a / b;
    // The follower's work per level (every half second) lands on one block: its dearest block,
    // against the dearest of the pull not following.
    state.counters["follow_max_us"] = *std::max_element(follow_us.begin(), follow_us.end());
    state.counters["free_max_us"] = *std::max_element(free_us.begin(), free_us.end());
    state.counters["ppm"] = (p.follow->drift_ratio() - 1.0) * 1e6;
}
} // namespace

BENCHMARK(BM_pull)->Args({2, 44100})->Args({16, 44100})->Args({2, 48000})->Args({16, 48000})->Iterations(20000);
BENCHMARK_MAIN();
