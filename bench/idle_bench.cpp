// Idle cost of each built bundle in a host: the bundle is loaded in the headless host, left
// alone for 10 s without and with its window open, signed out and connected to the fake relay
// (a transmitter signed in with nothing to stream, a receiver joined to a session nobody
// plays), and the process's CPU share and every thread's wake-ups per second are read from
// /proc. Nothing is timed: the figures are counts and CPU time over the idle spell, as the
// scheduler counts it (not sampled at the clock tick, which charges threads that wake often
// for short moments at random and moved these figures by a whole percent between runs).
//
// Per case it prints the process's CPU share, then one line per thread name with its CPU share
// and its wake-ups (voluntary context switches) and preemptions per second. At the end, per
// bundle and state, the window's cost over the same state without it, next to two references:
// the same for a bundle built the same way whose window shows nothing (what the framework
// itself spends on an open plug-in window: a repaint tick at the display's rate in the bundle
// and in the host, each handed to the host's message loop), and the target of at most 0.3 % of
// a core over that. Then the wake-ups of the bundles' own threads (reference: none).
//
// Needs a display with a window manager, as a host has (the windows ask for the manager's
// properties), e.g. `xvfb-run -a -s "-screen 0 1280x1024x24" sh -c 'openbox & sleep 1; exec
// bench/sonvia_bench_idle'`. The message loop of this process (the host's) sleeps on its
// events; the bundles' own JUCE message threads are the framework's and are shown like any
// other thread. Run it more than once: the machine's load moves the figures by a few tenths.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "common/credentials.h"
#include "receiver/core/rc_host_state.h"
#include "tests/support/bundle_env.h"
#include "tests/support/bundle_states.h"
#include "tests/support/headless_host.h"
#include "tests/support/message_pump.h"
#include "tests/support/thread_wakeups.h"
#include "transmitter/core/tr_host_state.h"
#include "transmitter/core/tr_settings_file.h"

using namespace sonvia::test;

namespace
{
constexpr double c_rate = 48000.0;
constexpr int c_block = 512;
constexpr double c_idle_s = 10.0;
constexpr double c_settle_s = 4.0;
constexpr double c_window_reference_pct = 0.3;
const char* const c_user = "idle@example.com";
const char* const c_password = "pw-idle";
const char* const c_session = "Idle session";
const char* const c_output_id = "idle-out";

struct bundle_t
{
    const char* name;
    const char* binary;
    bool receiver;
    /// The empty-window reference: measured signed out only (it has nothing to connect).
    bool reference;
};

const bundle_t c_bundles[] = {
    {"Empty window", SONVIA_EMPTY_WINDOW_BINARY, false, true},
    {"Sonvia", SONVIA_FX_BINARY, false, false},
    {"Sonvia Instrument", SONVIA_INSTRUMENT_BINARY, false, false},
    {"Sonvia Receiver", SONVIA_RECEIVER_BINARY, true, false},
};
constexpr int c_reference = 0;

struct result_t
{
    double cpu_pct = 0.0;
    std::map<std::string, thread_activity_t> threads;
    bool connected = false;
};

// (bundle, connected, window) -> what was measured.
std::map<std::tuple<int, bool, bool>, result_t>& results()
{
    static std::map<std::tuple<int, bool, bool>, result_t> r;
    return r;
}

void run_messages_for(double seconds)
{
    // Blocks on the message loop's events, as a host's message thread does; a message posted
    // at the end wakes the last wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::atomic<bool> done{false};
    std::thread waker(
        [&]
        {
            std::this_thread::sleep_until(end);
            done.store(true);
            juce::MessageManager::callAsync([] {});
        });
    while (!done.load())
        juce::dispatchNextMessageOnSystemQueue(false);
    waker.join();
}

double seconds_now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

juce::MemoryBlock receiver_state(const std::string& link)
{
    rc_host_state_t s;
    s.link = link;
    s.connected = true;
    s.save_time = int64_t(std::time(nullptr)) - 1;
    return as_host_state(rc_host_state_block(s));
}

void bm_idle(benchmark::State& state, int bundle, bool connected, bool window)
{
    const bundle_t& b = c_bundles[bundle];
    for (auto _ : state)
    {
        bundle_services_t services(bundle_services_t::authority_t::per_process);
        point_receivers_at(services.coordinator, services.relay.host());
        if (connected && !b.receiver)
            services.home.write_settings(
                tr_settings_to_json(stored_sign_in(c_user, shared::credentials_t::encode_password(c_password, 4)))
                    .dump(4));

        juce::String error;
        auto host = headless_host_t::load(juce::File(b.binary), error);
        if (host == nullptr)
        {
            state.SkipWithError(("cannot load the bundle: " + error).toRawUTF8());
            return;
        }
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(juce::AudioChannelSet::stereo());
        layout.outputBuses.add(juce::AudioChannelSet::stereo());
        host->set_layout(layout);
        host->prepare(c_rate, c_block);
        if (connected)
        {
            if (b.receiver)
                host->set_state(receiver_state("https://127.0.0.1:" + std::to_string(services.coordinator.port()) +
                                               "/sessions/?sess_id=idle-session#" + c_output_id));
            else
            {
                const shared::audio_format format{c_rate, 24, false, 2, 0, 0, 0};
                host->set_state(as_host_state(
                    tr_host_state_block(streaming_transmitter_state(c_session, format, 0.5, c_output_id, 2))));
            }
        }

        std::unique_ptr<juce::AudioProcessorEditor> editor;
        if (window)
        {
            editor.reset(host->instance().createEditorIfNeeded());
            if (editor != nullptr)
            {
                editor->setTopLeftPosition(40, 40);
                editor->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
                editor->setVisible(true);
            }
        }
        run_messages_for(c_settle_s);

        result_t r;
        r.connected = b.receiver ? services.relay.open_receivers() > 0 : services.relay.open_connections() > 0;
        const auto before = read_thread_activity();
        const uint64_t cpu_before = process_cpu_ns();
        const double t0 = seconds_now();
        run_messages_for(c_idle_s);
        const double elapsed = seconds_now() - t0;
        const uint64_t cpu_after = process_cpu_ns();
        const auto after = read_thread_activity();

        r.cpu_pct = 100.0 * double(cpu_after - cpu_before) * 1e-9 / elapsed;
        r.threads = activity_by_name(before, after);
        state.SetIterationTime(elapsed);
        state.counters["cpu_pct"] = r.cpu_pct;
        state.counters["connected"] = r.connected ? 1 : 0;
        results()[{bundle, connected, window}] = r;

        editor.reset();
        host->release();
        host.reset();
        run_messages_for(0.5);
    }
}

void register_cases()
{
    for (int bundle = 0; bundle < int(std::size(c_bundles)); ++bundle)
        for (const bool connected : {false, true})
            for (const bool window : {false, true})
            {
                if (connected && c_bundles[bundle].reference)
                    continue;
                const std::string name = std::string("idle/") + c_bundles[bundle].name + "/" +
                                         (connected ? "connected" : "signed_out") + "/" +
                                         (window ? "window" : "no_window");
                benchmark::RegisterBenchmark(name.c_str(), bm_idle, bundle, connected, window)
                    ->Iterations(1)
                    ->UseManualTime()
                    ->Unit(benchmark::kSecond);
            }
}

// Our own threads are named "sv-..." (see common/thread_name.h).
bool ours(const std::string& thread_name)
{
    return thread_name.rfind("sv-", 0) == 0;
}

void print_summary()
{
    std::printf("\nIdle, per thread name (over %.0f s): CPU %% of a core, wake-ups/s, preemptions/s\n", c_idle_s);
    for (const auto& [key, r] : results())
    {
        const auto [bundle, connected, window] = key;
        std::printf("\n%s, %s%s, %s: process CPU %.2f %%\n", c_bundles[bundle].name,
                    connected ? "connected" : "signed out", connected && !r.connected ? " (NOT connected)" : "",
                    window ? "window open" : "no window", r.cpu_pct);
        for (const auto& [name, a] : r.threads)
        {
            if (a.voluntary == 0 && a.involuntary == 0 && a.cpu_ns == 0)
                continue;
            std::printf("  %-16s %6.2f %% %9.1f /s %7.1f /s\n", name.c_str(),
                        100.0 * double(a.cpu_ns) * 1e-9 / c_idle_s, double(a.voluntary) / c_idle_s,
                        double(a.involuntary) / c_idle_s);
        }
    }

    const auto window_cost = [](int bundle, bool connected) -> std::optional<double>
    {
        const auto off = results().find({bundle, connected, false});
        const auto on = results().find({bundle, connected, true});
        if (off == results().end() || on == results().end())
            return std::nullopt;
        return on->second.cpu_pct - off->second.cpu_pct;
    };
    const auto own_wakeups = [](const result_t& r)
    {
        uint64_t n = 0;
        for (const auto& [name, a] : r.threads)
            n += ours(name) ? a.voluntary : 0;
        return double(n) / c_idle_s;
    };
    const std::optional<double> framework = window_cost(c_reference, false);

    std::printf("\nWindow's cost over no window, next to the empty window's (the framework's own) and the "
                "target (at most %.1f %% of a core over the empty window's); our own threads' wake-ups/s "
                "(reference: 0)\n",
                c_window_reference_pct);
    std::printf("%-18s %-10s %10s %10s %8s %10s %8s %12s %12s\n", "bundle", "state", "no window", "window", "cost",
                "empty win", "ours", "own no-win", "own window");
    for (int bundle = 0; bundle < int(std::size(c_bundles)); ++bundle)
        for (const bool connected : {false, true})
        {
            const std::optional<double> cost = window_cost(bundle, connected);
            if (!cost)
                continue;
            const result_t& off = results().at({bundle, connected, false});
            const result_t& on = results().at({bundle, connected, true});
            std::printf("%-18s %-10s %9.2f%% %9.2f%% %7.2f%% ", c_bundles[bundle].name,
                        connected ? "connected" : "signed out", off.cpu_pct, on.cpu_pct, *cost);
            if (framework && !c_bundles[bundle].reference)
                std::printf("%9.2f%% %7.2f%% ", *framework, *cost - *framework);
            else
                std::printf("%10s %8s ", "", "");
            std::printf("%10.1f/s %10.1f/s\n", own_wakeups(off), own_wakeups(on));
        }
}
} // namespace

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce_runtime;
    register_cases();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    print_summary();
    benchmark::Shutdown();
    return 0;
}
