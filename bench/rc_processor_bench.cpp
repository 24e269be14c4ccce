// Cost of the receiver's audio callback per host block: a stereo Opus stream
// at 48 kHz, sent by an in-process transmitter through a loopback fake relay,
// played into a 44.1 kHz host in 512-frame blocks. Next to it, in the same
// run, the decoder's pull alone: a second receiver joined to the same stream,
// whose decoder (built by its own client, fed the same messages by its own
// network thread) is asked for the same 512 frames directly, outside any
// callback. Prints both costs, their ratio (target: at most 1.15) and the
// callback's cost as a share of the block's duration (target: under 5 %).
//
// Both are timed block by block in the thread's CPU time, under the same
// conditions: before each timed call the transmitter sends until both
// receivers' rings hold enough stream for a whole block (the same messages
// reach both, through the relay and each receiver's network thread), then the
// timing thread pauses, then it times one call. The two calls alternate which
// comes first in each pair, so neither follows the other's work more often,
// and the two receivers swap parts every c_swap_every pairs: where each one's
// decoder, rings and state fall in memory moves its pull's cost by a few per
// cent from run to run, and neither row keeps the luckier one. (Between swaps
// each callback follows its own previous block, as in a host.)
// (Fed by different means, the two rows differ by what the feeding leaves in
// the timing core's caches: the callback row once looked 40 % dearer while
// running only 2 % more instructions.)
// Every timed pull and callback delivers 512 frames; a run in which the
// callback played a silent block (it would look cheaper than it is) reports
// an error instead of a figure.
// Run it several times: the machine is shared, and the spread is part of the
// figure.
//
// A second case ("warm") repeats the measurement with each timed call right
// after an untimed call of the same kind: the same work with the caches as
// that kind of call leaves them. Set against the first case, it shows how much
// of each cost is the work and how much is bringing code and data back into
// the caches after the pause (a host's audio thread pauses between blocks too;
// the first case is the one the target is for).
//
// A third case ("window") is the first with a window drawing the meter: the
// callback then also leaves each block's extremes for it, which it skips
// while no window is open. Printed beside the first, it shows what an open
// window adds to the callback.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <juce_events/juce_events.h>

#include "common/config.h"
#include "common/http_request.h"
#include "common/meter_info.h"
#include "receiver/codec/decoder.h"
#include "receiver/plugin/plugin_processor_recv.h"
#include "tests/support/bundle_env.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_coordinator.h"
#include "tests/support/fake_relay.h"
#include "tests/support/pumped_dispatcher.h"
#include "tests/support/test_ca.h"
#include "tests/support/tr_temp_home.h"
#include "transmitter/plugin/plugin_processor.h"

#ifndef SONVIA_BENCH_PACE_US
#define SONVIA_BENCH_PACE_US 400
#endif

namespace
{
constexpr int c_block = 512;
constexpr double c_stream_rate = 48000.0;
constexpr double c_host_rate = 44100.0;
constexpr double c_block_seconds = c_block / c_host_rate;
/// Stream frames a ring must hold before a timed block (a 512-frame block at
/// 44.1 kHz takes about 557 of them, plus the converter's look-ahead).
constexpr uint64_t c_needed = 1200;
/// Pairs after which the two receivers swap parts.
constexpr int64_t c_swap_every = 100;
/// Pause before each timed block, the same for both: a block starts after a
/// pause in a host too, and both start alike whatever came before them.
constexpr auto c_pace = std::chrono::microseconds(SONVIA_BENCH_PACE_US);

double thread_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct play_head_t : juce::AudioPlayHead
{
    int64_t samples = 0;
    double rate = c_stream_rate;
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo p;
        p.setIsPlaying(true);
        p.setTimeInSamples(samples);
        p.setTimeInSeconds(double(samples) / rate);
        p.setPpqPosition(double(samples) / rate * 2.0);
        p.setBpm(120.0);
        return p;
    }
};

struct environment_t
{
    tr_temp_home_t home;
    test_ca_t ca;
    std::string ca_file = write_pem_file(ca.cert_pem(), "ca");
    fake_coordinator_t coordinator{{true, ca.issue()}};
    fake_relay_t relay{{ca.issue(), "/connections/p2s/", "/connections/b2s/", "test-token"}};
    std::shared_ptr<pumped_dispatcher_t> dispatcher = std::make_shared<pumped_dispatcher_t>();

    environment_t()
    {
        setenv("XDG_STATE_HOME", (home.path / "state").c_str(), 1);
        http_client_t::options_t options;
        options.dispatcher = dispatcher;
        options.ca_file = ca_file;
        http_client_t::set_process_client(std::make_shared<http_client_t>(options));
        sonvia::test::point_bundles_at(home.path, coordinator, relay.host());
        sonvia::test::point_receivers_at(coordinator, relay.host());
    }
};

template <typename F>
bool poll(environment_t& env, F&& done, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    return eventually(done, timeout, env.dispatcher.get(), std::chrono::milliseconds(1));
}

// Music-like stereo input, 64 blocks long, played in a loop.
struct input_t
{
    std::vector<std::vector<float>> data;
    input_t() : data(2, std::vector<float>(size_t(c_block) * 64))
    {
        for (size_t c = 0; c < data.size(); ++c)
            for (size_t i = 0; i < data[c].size(); ++i)
                data[c][i] = float(0.3 * std::sin(2 * M_PI * 220.0 * double(c + 1) * double(i) / c_stream_rate) +
                                   0.1 * std::sin(2 * M_PI * 3150.0 * double(i) / c_stream_rate + double(c)));
    }
    const float* at(size_t channel, int64_t k) const { return data[channel].data() + size_t(k % 64) * c_block; }
};

/// Runs one job at a time on a thread of its own; the caller waits for it.
class feeding_thread_t
{
public:
    feeding_thread_t() : thread([this] { loop(); }) {}
    ~feeding_thread_t()
    {
        {
            std::lock_guard<std::mutex> lock(mx);
            stop = true;
        }
        cv.notify_all();
        thread.join();
    }
    void run(const std::function<void()>& job)
    {
        std::unique_lock<std::mutex> lock(mx);
        current = &job;
        cv.notify_all();
        cv.wait(lock, [&] { return current == nullptr; });
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> lock(mx);
        for (;;)
        {
            cv.wait(lock, [&] { return current != nullptr || stop; });
            if (current == nullptr)
                return;
            lock.unlock();
            (*current)();
            lock.lock();
            current = nullptr;
            cv.notify_all();
        }
    }

    std::mutex mx;
    std::condition_variable cv;
    const std::function<void()>* current = nullptr;
    bool stop = false;
    std::thread thread;
};

uint64_t waiting(const decoder_t& d)
{
    return d.write_position.load() - d.read_position.load();
}

struct figures_t
{
    double process = 0, alone = 0;
};
figures_t g_figures[3]; ///< after a pause, warm, after a pause with a window open

void bm_receiver_process_block(benchmark::State& state)
{
    const bool warm = state.range(0) != 0;
    const bool window = state.range(1) != 0;
    // A warm pair plays two blocks from each ring.
    const uint64_t needed = warm ? 2 * c_needed : c_needed;
    environment_t env;
    const input_t input;

    // The transmitter: signed in, streaming stereo Opus at 48 kHz.
    plugin_processor_options_t to;
    to.host = tr_host_info_t{};
    to.talkback_socket_path = (env.home.path / "no-talkback").string();
    to.client_options.ca_file = env.ca_file;
    auto tx = std::make_unique<plugin_processor_t>(to);
    play_head_t tx_head;
    tx->setPlayHead(&tx_head);
    tx->setRateAndBufferSizeDetails(c_stream_rate, c_block);
    tx->prepareToPlay(c_stream_rate, c_block);
    bool signed_in = false;
    tx->login("bench@example.com", "secret", true, false, false, [&](const con_info_t&) { signed_in = true; });
    if (!poll(env, [&] { return signed_in; }))
        return state.SkipWithError("no sign-in");
    tx->enable_sending(true);
    tx->change_quality({3, 0, 128000});
    // A pause in the stream longer than the latency starts a new burst, which
    // plays silence for one latency: on a busy machine the feeding below can
    // stall for longer than the default half second.
    tx->set_latency(2.0);
    juce::AudioBuffer<float> tx_buffer(2, c_block);
    juce::MidiBuffer midi;
    int64_t tx_blocks = 0;
    auto send_block = [&]
    {
        for (int c = 0; c < 2; ++c)
            tx_buffer.copyFrom(c, 0, input.at(size_t(c), tx_blocks), c_block);
        tx_head.samples = tx_blocks * c_block;
        ++tx_blocks;
        tx->processBlock(tx_buffer, midi);
    };
    if (!poll(env,
              [&]
              {
                  send_block();
                  const auto c = tx->client();
                  return c && c->connected.load() && c->format_sent.load();
              }))
        return state.SkipWithError("the transmitter did not connect");

    // Two receivers in 44.1 kHz hosts, joined to the same stream: one plays it through its
    // callback while the other's decoder is pulled alone, and they swap.
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(juce::AudioChannelSet::stereo());
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    auto make_receiver = [&]
    {
        rc_processor_options_t ro;
        ro.host_type = 0;
        ro.core.talkback_socket_path = (env.home.path / "no-talkback").string();
        ro.core.client_options.ca_file = env.ca_file;
        auto r = std::make_unique<plugin_processor_recv_t>(ro);
        r->setBusesLayout(layout);
        r->setRateAndBufferSizeDetails(c_host_rate, c_block);
        r->prepareToPlay(c_host_rate, c_block);
        r->start_connection(r->accept_session_link(
            "https://127.0.0.1:" + std::to_string(env.coordinator.port()) + "/sessions/?sess_id=s#o", ""));
        return r;
    };
    std::unique_ptr<plugin_processor_recv_t> rxs[2] = {make_receiver(), make_receiver()};
    std::optional<mtr::reader_t> meter_readers[2];
    if (window)
        for (int i = 0; i < 2; ++i)
            meter_readers[i].emplace(rxs[i]->get_meter());
    const auto client_of = [](plugin_processor_recv_t& r) { return r.get_ws(r.current_session()); };
    const auto decoder_of = [&](plugin_processor_recv_t& r) -> std::shared_ptr<decoder_t>
    {
        const auto c = client_of(r);
        return c ? c->decoder() : nullptr;
    };
    const auto ready = [&](plugin_processor_recv_t& r)
    {
        const auto c = client_of(r);
        return c && (c->state_bits.load() & rc_state_connected) == rc_state_connected && c->decoder();
    };
    if (!poll(env,
              [&]
              {
                  send_block();
                  return ready(*rxs[0]) && ready(*rxs[1]);
              }))
        return state.SkipWithError("the receivers did not connect");

    juce::AudioBuffer<float> rx_buffer(2, c_block);
    rx_buffer.clear();
    std::vector<float> l(c_block), r(c_block);
    float* out[2] = {l.data(), r.data()};
    // Keeps both receivers' rings holding a block's worth: the transmitter sends ahead while
    // the relay's copies are on their way (not timed). Once the receivers play, the
    // transmitter's callback runs on a thread of its own.
    feeding_thread_t tx_thread;
    const std::function<void()> feed_job = [&]
    {
        // A client may replace its decoder (a new latency, say): look at the current ones.
        const std::shared_ptr<decoder_t> d1 = decoder_of(*rxs[0]);
        const std::shared_ptr<decoder_t> d2 = decoder_of(*rxs[1]);
        if (!d1 || !d2)
            return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((waiting(*d1) < needed || waiting(*d2) < needed) && std::chrono::steady_clock::now() < until)
        {
            // One block at a time, then a moment for its packet (if it made one) to reach both.
            const uint64_t before1 = d1->write_position.load();
            const uint64_t before2 = d2->write_position.load();
            send_block();
            const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
            while ((d1->write_position.load() == before1 || d2->write_position.load() == before2) &&
                   std::chrono::steady_clock::now() < settle)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    };
    auto one_block = [&](plugin_processor_recv_t& rx)
    {
        tx_thread.run(feed_job);
        std::this_thread::sleep_for(c_pace);
        if (warm)
        {
            rx.processBlock(rx_buffer, midi);
            midi.clear();
        }
        const double t0 = thread_seconds();
        rx.processBlock(rx_buffer, midi);
        const double s = thread_seconds() - t0;
        midi.clear();
        return s;
    };
    std::shared_ptr<decoder_t> decoders[2];
    unsigned alone_got = 0;
    auto pull_alone = [&](decoder_t& alone)
    {
        tx_thread.run(feed_job);
        std::this_thread::sleep_for(c_pace);
        if (warm)
            alone.pull(out, 2, c_block);
        const double t0 = thread_seconds();
        alone_got = alone.pull(out, 2, c_block);
        const double s = thread_seconds() - t0;
        benchmark::DoNotOptimize(alone_got);
        return s;
    };
    // The first burst plays one latency after it began, and a pause in the
    // stream longer than one latency starts a new burst: until the receivers
    // play, the transmitter sends at the host's pace whatever the rings hold.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int sounding = 0;
    for (int i = 0; sounding < 50 && std::chrono::steady_clock::now() < until; ++i)
    {
        send_block();
        rxs[i % 2]->processBlock(rx_buffer, midi);
        midi.clear();
        if (const std::shared_ptr<decoder_t> d = decoder_of(*rxs[1 - i % 2]))
            d->pull(out, 2, c_block);
        sounding = rx_buffer.getMagnitude(0, c_block) > 0.0f ? sounding + 1 : 0;
        std::this_thread::sleep_for(std::chrono::microseconds(int64_t(1e6 * c_block / c_stream_rate)));
    }
    for (int i = 0; i < 2; ++i)
    {
        decoders[i] = decoder_of(*rxs[i]);
        if (!decoders[i])
            return state.SkipWithError("a receiver lost its decoder");
        if (decoders[i]->format.codec != 3 || decoders[i]->host_rate != c_host_rate)
            return state.SkipWithError("not an Opus stream into 44.1 kHz");
    }
    // One pair: receiver `played` through its callback, the other's decoder alone, in either order.
    auto pair = [&](int64_t k, double& s, double& s_alone)
    {
        const int played = int(k / c_swap_every % 2);
        if (k % 2 == 0)
        {
            s = one_block(*rxs[played]);
            s_alone = pull_alone(*decoders[1 - played]);
        }
        else
        {
            s_alone = pull_alone(*decoders[1 - played]);
            s = one_block(*rxs[played]);
        }
    };
    for (int64_t k = 0; k < 300; ++k)
    {
        double s = 0, s_alone = 0;
        pair(k, s, s_alone);
    }
    if (rx_buffer.getMagnitude(0, c_block) == 0.0f)
        return state.SkipWithError("the receiver plays silence");

    double total = 0, total_alone = 0;
    int64_t silent = 0, short_pulls = 0, k = 0;
    for (auto _ : state)
    {
        double s = 0, s_alone = 0;
        pair(k++, s, s_alone);
        silent += rx_buffer.getMagnitude(0, c_block) == 0.0f ? 1 : 0;
        short_pulls += alone_got < unsigned(c_block) ? 1 : 0;
        state.SetIterationTime(s);
        total += s;
        total_alone += s_alone;
    }
    if (silent > 0)
        return state.SkipWithError("the callback played silent blocks (the stream paused): no valid figure");
    if (short_pulls > 0)
        return state.SkipWithError("the pull alone delivered short blocks: no valid figure");
    figures_t& f = g_figures[window ? 2 : warm ? 1 : 0];
    f.process = total / double(state.iterations());
    f.alone = total_alone / double(state.iterations());
    state.counters["pull_us"] = f.alone * 1e6;
    state.counters["ratio"] = f.process / f.alone;
    state.counters["block_fraction"] = f.process / c_block_seconds;

    for (int i = 0; i < 2; ++i)
        meter_readers[i].reset();
    for (auto& d : decoders)
        d.reset();
    for (auto& rx : rxs)
        rx.reset();
    tx.reset();
}

BENCHMARK(bm_receiver_process_block)
    ->ArgNames({"warm", "window"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->UseManualTime()
    ->Iterations(3000)
    ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce_runtime;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const char* const kinds[3] = {"after a pause", "warm", "after a pause, a window open"};
    for (int i = 0; i < 3; ++i)
        if (const figures_t& f = g_figures[i]; f.alone > 0)
            std::printf("\n%s: receiver processBlock %.2f us, pull alone %.2f us, ratio %.3f, %.2f%% of the block",
                        kinds[i], f.process * 1e6, f.alone * 1e6, f.process / f.alone,
                        100.0 * f.process / c_block_seconds);
    std::printf("\n");
    benchmark::Shutdown();
    http_client_t::set_process_client(nullptr);
    return 0;
}
