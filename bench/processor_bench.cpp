// Cost of the transmitter's audio callback per host block (512 frames at
// 48 kHz, stereo and 8 channels, AAC also 16) for each codec while it streams
// to a loopback fake relay, next to the encoder alone (run inline) on the same
// input in the same run. Prints, per case, both costs, their ratio (target: at
// most 1.15) and the callback's cost as a fraction of the block's duration
// (target for stereo Opus: under 5 %). AAC wider than stereo is encoded on a
// worker thread: for it the ratio is meaningless, the callback's share (target:
// under 5 %) is printed next to the encoder's own cost per block on its
// thread (the worker's CPU time over the timed blocks).
//
// Both are timed block by block in the thread's CPU time, interleaved (block k
// through the encoder alone, then block k through the callback) and paced
// alike (the pause is not timed): the connection never congests, every block
// is encoded, and each block starts after a pause as it does in a host.
// A window draws the meter throughout, so the callback meters every block (it
// skips that while no window is open).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <shared_mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <juce_events/juce_events.h>

#include <pthread.h>

#include "common/config.h"
#include "common/http_request.h"
#include "common/meter_info.h"
#include "tests/support/bundle_env.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_coordinator.h"
#include "tests/support/fake_relay.h"
#include "tests/support/pumped_dispatcher.h"
#include "tests/support/test_ca.h"
#include "tests/support/tr_temp_home.h"
#include "transmitter/codec/encoder.h"
#include "transmitter/codec/encoder_aac_avcodec.h"
#include "transmitter/codec/encoder_mt.h"
#include "transmitter/plugin/plugin_processor.h"

#ifndef SONVIA_BENCH_PACE_US
#define SONVIA_BENCH_PACE_US 400
#endif

namespace
{
constexpr int c_block = 512;
constexpr double c_rate = 48000.0;
constexpr double c_block_seconds = c_block / c_rate;
constexpr auto c_pace = std::chrono::microseconds(SONVIA_BENCH_PACE_US);

// Seconds of CPU time the calling thread has used. The machine that runs this
// is shared, so wall-clock time would count preemption by other work.
double thread_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct play_head_t : juce::AudioPlayHead
{
    int64_t samples = 0;
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo p;
        p.setIsPlaying(true);
        p.setTimeInSamples(samples);
        p.setTimeInSeconds(double(samples) / c_rate);
        p.setPpqPosition(double(samples) / c_rate * 2.0);
        p.setBpm(120.0);
        return p;
    }
};

// Everything a connected processor needs, made once.
struct environment_t
{
    tr_temp_home_t home;
    test_ca_t ca;
    std::string ca_file = write_pem_file(ca.cert_pem(), "ca");
    fake_coordinator_t coordinator{{true, ca.issue()}};
    fake_relay_t relay{{ca.issue()}};
    std::shared_ptr<pumped_dispatcher_t> dispatcher = std::make_shared<pumped_dispatcher_t>();

    environment_t()
    {
        setenv("XDG_STATE_HOME", (home.path / "state").c_str(), 1);
        http_client_t::options_t options;
        options.dispatcher = dispatcher;
        options.ca_file = ca_file;
        http_client_t::set_process_client(std::make_shared<http_client_t>(options));
        sonvia::test::point_bundles_at(home.path, coordinator, relay.host());
    }

    static environment_t& get()
    {
        static environment_t s_env;
        return s_env;
    }
};

template <typename F>
bool poll(environment_t& env, F&& done)
{
    return eventually(done, std::chrono::seconds(10), env.dispatcher.get(), std::chrono::milliseconds(1));
}

quality_options quality_for(int codec)
{
    switch (codec)
    {
    case 0:
        return {0, 16, 0}; // PCM 16
    case 2:
        return {2, 0, 256000}; // AAC 256 kbit/s
    default:
        return {3, 0, 128000}; // Opus 128 kbit/s
    }
}

const char* codec_name(int codec)
{
    return codec == 0 ? "pcm16" : codec == 2 ? "aac" : "opus";
}

struct input_t
{
    std::vector<std::vector<float>> data;
    explicit input_t(int channels) : data(size_t(channels), std::vector<float>(size_t(c_block) * 64))
    {
        for (size_t c = 0; c < data.size(); ++c)
            for (size_t i = 0; i < data[c].size(); ++i)
                data[c][i] = float(0.3 * std::sin(2 * M_PI * 220.0 * double(c + 1) * double(i) / c_rate) +
                                   0.1 * std::sin(2 * M_PI * 3150.0 * double(i) / c_rate + double(c)));
    }
    const float* at(int channel, int k) const { return data[size_t(channel)].data() + size_t(k % 64) * c_block; }
};

// Mean seconds per block of each case, for the summary.
std::map<std::string, double>& results()
{
    static std::map<std::string, double> s;
    return s;
}

std::string key(const char* what, int codec, int channels)
{
    return std::string(what) + "/" + codec_name(codec) + "/" + std::to_string(channels);
}

void bm_process_block(benchmark::State& state)
{
    const int codec = int(state.range(0));
    const int channels = int(state.range(1));
    environment_t& env = environment_t::get();

    plugin_processor_options_t o;
    o.host = tr_host_info_t{};
    o.talkback_socket_path = (env.home.path / "no-talkback").string();
    o.client_options.ca_file = env.ca_file;
    auto p = std::make_unique<plugin_processor_t>(o);
    const mtr::reader_t window(p->meter.get());
    play_head_t ph;
    p->setPlayHead(&ph);
    const auto set =
        channels == 2 ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::discreteChannels(channels);
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(set);
    layout.outputBuses.add(set);
    if (!p->setBusesLayout(layout))
    {
        state.SkipWithError("layout refused");
        return;
    }
    p->setRateAndBufferSizeDetails(c_rate, c_block);
    p->prepareToPlay(c_rate, c_block);

    bool signed_in = false;
    p->login("bench@example.com", "secret", true, false, false, [&](const con_info_t&) { signed_in = true; });
    if (!poll(env, [&] { return signed_in; }))
    {
        state.SkipWithError("no sign-in");
        return;
    }
    p->enable_sending(true);
    p->change_quality(quality_for(codec));

    const input_t input(channels);
    juce::AudioBuffer<float> buffer(channels, c_block);
    juce::MidiBuffer midi;
    int k = 0;
    auto one_block = [&]
    {
        for (int c = 0; c < channels; ++c)
            buffer.copyFrom(c, 0, input.at(c, k), c_block);
        ph.samples = int64_t(k) * c_block;
        ++k;
        const double t0 = thread_seconds();
        p->processBlock(buffer, midi);
        return thread_seconds() - t0;
    };
    if (!poll(env,
              [&]
              {
                  one_block();
                  const auto c = p->client();
                  return c && c->connected.load() && c->format_sent.load();
              }))
    {
        state.SkipWithError("no connection");
        return;
    }
    for (int i = 0; i < 300; ++i) // encoder, resampler and connection settle
    {
        one_block();
        std::this_thread::sleep_for(c_pace);
    }

    // The encoder alone, on the same blocks, timed in the same iterations: each
    // iteration encodes block k with it, then runs the callback on block k,
    // so drift in the machine's load touches both alike.
    // Inline, as the callback would run it without a worker.
    const std::shared_ptr<encoder> alone =
        codec == 2 ? std::make_shared<encoder_aac_avcodec>(p->audio_format()) : encoder_create(p->audio_format());
    // The worker's CPU clock, when the client's encoder runs on one.
    clockid_t worker_clock{};
    bool on_worker = false;
    if (const auto c = p->client())
    {
        std::shared_lock<std::shared_mutex> lock(c->encoder_lock);
        if (auto* mt = dynamic_cast<encoder_mt_t*>(c->current_encoder.get()))
            on_worker = pthread_getcpuclockid(mt->worker_handle(), &worker_clock) == 0;
    }
    auto worker_seconds = [&]
    {
        timespec t{};
        if (!on_worker || clock_gettime(worker_clock, &t) != 0)
            return 0.0;
        return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
    };
    std::vector<const float*> ptrs(static_cast<size_t>(channels), nullptr);
    auto encode_alone = [&](int block)
    {
        for (int c = 0; c < channels; ++c)
            ptrs[size_t(c)] = input.at(c, block);
        const double t0 = thread_seconds();
        alone->encode_samples(ptrs.data(), c_block);
        if (alone->has_data_to_send())
        {
            alone->data_lock();
            benchmark::DoNotOptimize(alone->out_bytes.data());
            alone->data_was_sent();
        }
        return thread_seconds() - t0;
    };
    for (int i = 0; i < 300; ++i)
        encode_alone(i);

    double total = 0, total_alone = 0;
    int64_t congested = 0;
    const double worker_start = worker_seconds();
    for (auto _ : state)
    {
        total_alone += encode_alone(k);
        std::this_thread::sleep_for(c_pace);
        const double s = one_block();
        congested += p->stream_held() ? 1 : 0;
        state.SetIterationTime(s);
        total += s;
        std::this_thread::sleep_for(c_pace);
    }
    const double worker_mean = (worker_seconds() - worker_start) / double(state.iterations());
    const double mean = total / double(state.iterations());
    const double mean_alone = total_alone / double(state.iterations());
    results()[key("process", codec, channels)] = mean;
    results()[key("encoder", codec, channels)] = mean_alone;
    if (on_worker)
        results()[key("worker", codec, channels)] = worker_mean;
    state.counters["block_fraction"] = mean / c_block_seconds;
    state.counters["encoder_us"] = mean_alone * 1e6;
    state.counters["ratio"] = mean / mean_alone;
    if (on_worker)
        state.counters["worker_us"] = worker_mean * 1e6;
    state.counters["congested_blocks"] = double(congested);
}

void cases(benchmark::internal::Benchmark* b)
{
    for (int codec : {3, 2, 0})
        for (int channels : {2, 8, 16})
            if (channels < 16 || codec == 2)
                b->Args({codec, channels});
    b->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(bm_process_block)->Apply(cases);

void print_summary()
{
    std::printf("\n%-7s %4s %14s %14s %7s %10s %22s\n", "codec", "ch", "process us", "encoder us", "ratio", "of block",
                "on worker us (of block)");
    for (int codec : {3, 2, 0})
        for (int channels : {2, 8, 16})
        {
            const auto p = results().find(key("process", codec, channels));
            const auto e = results().find(key("encoder", codec, channels));
            if (p == results().end() || e == results().end())
                continue;
            std::printf("%-7s %4d %14.2f %14.2f %7.3f %9.2f%%", codec_name(codec), channels, p->second * 1e6,
                        e->second * 1e6, p->second / e->second, 100.0 * p->second / c_block_seconds);
            const auto w = results().find(key("worker", codec, channels));
            if (w != results().end())
                std::printf(" %13.2f (%5.1f%%)", w->second * 1e6, 100.0 * w->second / c_block_seconds);
            std::printf("\n");
        }
}
} // namespace

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce_runtime;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    print_summary();
    benchmark::Shutdown();
    http_client_t::set_process_client(nullptr);
    return 0;
}
