// The transmitter's sending path with blocks driven in real time, on a
// loopback TLS relay that stamps the arrival of every message.
//
// added_latency/<codec>/<frames>: from processBlock's return to the arrival
//   of the block's last message at the relay, percentiles p50/p99, next to the
//   floor in the same run: a plain websocketpp client that sends the very same
//   messages (captured from the transmitter's own stream) from the driving
//   thread at the same pace. Rounds of the two alternate, so drift in the
//   machine's load touches both alike. Also the CPU of both: our callback and
//   our own threads, and the floor's send calls with its network thread (what
//   writing these bytes to the socket costs at all).
// instances/<n>: n transmitters streaming Opus stereo at 48 kHz, 512-frame
//   blocks, all driven from one thread as a host's audio thread does: CPU of
//   the callbacks and of the instances' own threads (per instance, % of one
//   core), late cycles (a cycle whose callbacks end after the next one is
//   due), and the process's thread count. Next to them, the machine's share:
//   how often a plain arithmetic slice run between the callbacks (the CPU of a
//   mean callback, after every fourth) takes over 2 ms, against how often a
//   callback does, per second spent in each; and a plain loop with the
//   cycles' CPU driven alone the same way.
//
// The driving thread runs at real-time priority (SCHED_FIFO) when allowed, as
// a host's audio thread does. Run it alone on a quiet machine, or pinned
// (taskset) and repeated: the figures are wall-clock and scheduling sensitive
// by nature.
// --blocks=N (latency blocks per round, default 400), --rounds=N (default 3),
// --seconds=S (instances run, default 5), --normal-priority (drive without
// asking for real-time priority).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <juce_events/juce_events.h>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "bench/stamp_relay.h"
#include "common/config.h"
#include "common/http_request.h"
#include "common/ws_tls_context.h"
#include "tests/support/bundle_env.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_coordinator.h"
#include "tests/support/pumped_dispatcher.h"
#include "tests/support/test_ca.h"
#include "tests/support/tr_temp_home.h"
#include "transmitter/plugin/plugin_processor.h"

namespace
{
constexpr double c_rate = 48000.0;

int g_blocks = 400;
int g_rounds = 3;
double g_seconds = 5.0;
bool g_realtime = true;

using steady = std::chrono::steady_clock;

int64_t now_ns()
{
    return stamp_relay_t::now_ns();
}

double thread_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// ---- this process's threads ----------------------------------------------------------

struct thread_sample_t
{
    std::string name;
    int64_t cpu_ns = 0;
};

// Every thread of the process by id: its name and the CPU time it has used.
std::map<int, thread_sample_t> sample_threads()
{
    std::map<int, thread_sample_t> out;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return out;
    while (const dirent* e = readdir(dir))
    {
        if (e->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        thread_sample_t s;
        std::ifstream(base + "/comm") >> s.name;
        std::ifstream(base + "/schedstat") >> s.cpu_ns;
        out[std::atoi(e->d_name)] = s;
    }
    closedir(dir);
    return out;
}

// The transmitter instances' own threads.
bool is_instance_thread(const std::string& name)
{
    return name.rfind("sv-tr-", 0) == 0;
}

// CPU seconds the threads whose name `wanted` accepts used between two samples
// (threads that came or went in between count with what was seen of them).
template <typename P>
double cpu_seconds(const std::map<int, thread_sample_t>& before, const std::map<int, thread_sample_t>& after,
                   P&& wanted)
{
    int64_t ns = 0;
    for (const auto& [tid, s] : after)
    {
        if (!wanted(s.name))
            continue;
        const auto it = before.find(tid);
        ns += s.cpu_ns - (it == before.end() ? 0 : it->second.cpu_ns);
    }
    return double(ns) * 1e-9;
}

// CPU seconds the instances' threads used between two samples.
double instance_cpu_seconds(const std::map<int, thread_sample_t>& before, const std::map<int, thread_sample_t>& after)
{
    return cpu_seconds(before, after, is_instance_thread);
}

// Per thread name: how many of the instances' threads bear it and the CPU
// seconds they used between two samples, e.g. "sv-tr-sender x32 0.41s".
std::string instance_threads_by_name(const std::map<int, thread_sample_t>& before,
                                     const std::map<int, thread_sample_t>& after)
{
    std::map<std::string, std::pair<int, int64_t>> by_name;
    for (const auto& [tid, s] : after)
    {
        if (!is_instance_thread(s.name))
            continue;
        const auto it = before.find(tid);
        auto& entry = by_name[s.name];
        ++entry.first;
        entry.second += s.cpu_ns - (it == before.end() ? 0 : it->second.cpu_ns);
    }
    std::string out;
    for (const auto& [name, entry] : by_name)
    {
        char part[96];
        std::snprintf(part, sizeof part, "%s%s x%d %.2fs", out.empty() ? "" : ", ", name.c_str(), entry.first,
                      double(entry.second) * 1e-9);
        out += part;
    }
    return out;
}

size_t count_instance_threads(const std::map<int, thread_sample_t>& threads)
{
    return size_t(
        std::count_if(threads.begin(), threads.end(), [](const auto& t) { return is_instance_thread(t.second.name); }));
}

// Wake-ups of the bundle's sender thread so far.
uint64_t sender_wakeups()
{
    return tr_sender_t::shared()->wakeups();
}

// ---- environment ---------------------------------------------------------------------

struct environment_t
{
    tr_temp_home_t home;
    test_ca_t ca;
    std::string ca_file = write_pem_file(ca.cert_pem(), "ca");
    fake_coordinator_t coordinator{{true, ca.issue()}};
    stamp_relay_t relay{ca.issue()};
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

    template <typename F>
    bool poll(F&& done)
    {
        return eventually(done, std::chrono::seconds(10), dispatcher.get(), std::chrono::milliseconds(1));
    }
};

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

quality_options quality_for(int codec)
{
    return codec == 0 ? quality_options{0, 16, 0} : quality_options{3, 0, 128000}; // PCM 16 / Opus 128 kbit/s
}

const char* codec_name(int codec)
{
    return codec == 0 ? "pcm16" : "opus";
}

// One signed-in, streaming transmitter with its input and play-head.
struct instance_t
{
    std::unique_ptr<plugin_processor_t> p;
    play_head_t ph;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    size_t connection = 0; // the relay's index of its connection
    int frames = 0;
    int64_t k = 0;

    void block()
    {
        // A new signal each block, so encoders do real work.
        for (int c = 0; c < 2; ++c)
        {
            float* d = buffer.getWritePointer(c);
            for (int i = 0; i < frames; ++i)
                d[i] = float(0.3 * std::sin(2 * M_PI * 220.0 * double(c + 1) * double(k * frames + i) / c_rate));
        }
        ph.samples = k * frames;
        ++k;
        p->processBlock(buffer, midi);
    }
};

std::unique_ptr<instance_t> make_instance(environment_t& env, int codec, int frames)
{
    auto in = std::make_unique<instance_t>();
    plugin_processor_options_t o;
    o.host = tr_host_info_t{};
    o.talkback_socket_path = (env.home.path / "no-talkback").string();
    o.client_options.ca_file = env.ca_file;
    in->p = std::make_unique<plugin_processor_t>(o);
    in->frames = frames;
    in->buffer.setSize(2, frames);
    in->p->setPlayHead(&in->ph);
    in->p->setRateAndBufferSizeDetails(c_rate, frames);
    in->p->prepareToPlay(c_rate, frames);

    const size_t before = env.relay.connections();
    bool signed_in = false;
    in->p->login("bench@example.com", "secret", true, false, false, [&](const con_info_t&) { signed_in = true; });
    if (!env.poll([&] { return signed_in; }))
        return nullptr;
    in->p->enable_sending(true);
    in->p->change_quality(quality_for(codec));
    if (!env.poll(
            [&]
            {
                in->block();
                const auto c = in->p->client();
                return c && c->connected.load() && c->format_sent.load() && env.relay.connections() > before;
            }))
        return nullptr;
    in->connection = env.relay.connections() - 1;
    return in;
}

// ---- the floor: a plain websocketpp client ---------------------------------------------

// Name of the floor client's network thread (its CPU is the floor's sending cost).
constexpr const char* c_floor_thread = "bench-floor-net";

// CPU seconds the threads named `name` used between two samples.
double named_cpu_seconds(const std::map<int, thread_sample_t>& before, const std::map<int, thread_sample_t>& after,
                         const std::string& name)
{
    return cpu_seconds(before, after, [&](const std::string& n) { return n == name; });
}

class plain_client_t
{
public:
    using endpoint_t = websocketpp::client<websocketpp::config::asio_tls_client>;

    plain_client_t(environment_t& env)
    {
        endpoint.clear_access_channels(websocketpp::log::alevel::all);
        endpoint.clear_error_channels(websocketpp::log::elevel::all);
        endpoint.init_asio();
        const std::string ca = env.ca_file;
        endpoint.set_tls_init_handler([ca](websocketpp::connection_hdl)
                                      { return make_ws_tls_client_context("127.0.0.1", ca); });
        endpoint.set_open_handler(
            [this](websocketpp::connection_hdl h)
            {
                boost::system::error_code ignored;
                endpoint.get_con_from_hdl(h)->get_raw_socket().set_option(boost::asio::ip::tcp::no_delay(true),
                                                                          ignored);
                open.store(true);
            });
        websocketpp::lib::error_code ec;
        auto con = endpoint.get_connection("wss://" + env.relay.host() + "/connections/p2s/floor/floor", ec);
        hdl = con->get_handle();
        endpoint.connect(con);
        thread = std::thread(
            [this]
            {
                pthread_setname_np(pthread_self(), c_floor_thread);
                endpoint.run();
            });
    }
    ~plain_client_t()
    {
        websocketpp::lib::error_code ec;
        endpoint.close(hdl, websocketpp::close::status::normal, "done", ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        endpoint.stop();
        thread.join();
    }

    void send(const stamp_relay_message_t& m)
    {
        websocketpp::lib::error_code ec;
        endpoint.send(hdl, m.payload.data(), m.payload.size(),
                      m.binary ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text, ec);
    }

    endpoint_t endpoint;
    websocketpp::connection_hdl hdl;
    std::atomic<bool> open{false};
    std::thread thread;
};

// ---- real-time driving -----------------------------------------------------------------

struct drive_result_t
{
    std::vector<int64_t> returned_ns; // per cycle: when its work returned (latency runs: one instance)
    int late = 0;
    // Of the late cycles: those that began late (the driving thread woke after
    // the cycle's due time plus half a period), and the longest work of any cycle.
    int late_start = 0;
    double longest_work_ms = 0;
    int preempted = 0;     // times the driving thread was switched out while it could run
    int blocked = 0;       // times it waited inside a cycle's work (a lock, I/O), not for the next cycle
    int faults = 0;        // page faults of the driving thread
    double driver_cpu = 0; // seconds
    double wall = 0;       // seconds
};

// A host runs its audio callbacks on a real-time thread, so other work on the
// machine does not delay them; the driving thread asks for the same while it
// drives (and says once when it cannot have it).
struct realtime_scope_t
{
    int old_policy = SCHED_OTHER;
    sched_param old_param{};
    bool changed = false;

    realtime_scope_t()
    {
        if (!g_realtime)
            return;
        pthread_getschedparam(pthread_self(), &old_policy, &old_param);
        sched_param p{};
        p.sched_priority = 10;
        changed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
        static bool s_told = false;
        if (!changed && !s_told)
        {
            s_told = true;
            std::fprintf(stderr, "driving thread: no real-time priority (SCHED_FIFO refused), figures include "
                                 "preemption by other work\n");
        }
    }
    ~realtime_scope_t()
    {
        if (changed)
            pthread_setschedparam(pthread_self(), old_policy, &old_param);
    }
};

// Runs `cycles` cycles of `work` at the block period, each due at its absolute
// time (a host's device callback does not drift with the work it runs).
template <typename F>
drive_result_t drive(int cycles, double period_s, F&& work)
{
    drive_result_t r;
    r.returned_ns.reserve(size_t(cycles));
    const realtime_scope_t realtime;
    const auto period = std::chrono::nanoseconds(int64_t(period_s * 1e9));
    const double cpu0 = thread_cpu_seconds();
    rusage ru0{};
    getrusage(RUSAGE_THREAD, &ru0);
    const auto start = steady::now() + period;
    auto due = start;
    for (int i = 0; i < cycles; ++i)
    {
        std::this_thread::sleep_until(due);
        // Waits are counted within the work only: the sleep before it switches
        // out once when the cycle is on time and not at all when it is late.
        rusage woke{};
        getrusage(RUSAGE_THREAD, &woke);
        const auto begin = steady::now();
        work();
        const auto end = steady::now();
        rusage done{};
        getrusage(RUSAGE_THREAD, &done);
        r.blocked += int(done.ru_nvcsw - woke.ru_nvcsw);
        r.returned_ns.push_back(now_ns());
        r.longest_work_ms = std::max(r.longest_work_ms, std::chrono::duration<double, std::milli>(end - begin).count());
        if (end > due + period)
        {
            ++r.late;
            if (begin > due + period / 2)
                ++r.late_start;
        }
        due += period;
    }
    r.driver_cpu = thread_cpu_seconds() - cpu0;
    rusage ru1{};
    getrusage(RUSAGE_THREAD, &ru1);
    r.preempted = int(ru1.ru_nivcsw - ru0.ru_nivcsw);
    r.faults = int(ru1.ru_minflt - ru0.ru_minflt + ru1.ru_majflt - ru0.ru_majflt);
    r.wall = std::chrono::duration<double>(steady::now() - start).count();
    return r;
}

struct percentiles_t
{
    double p50 = 0, p99 = 0; // ms
    size_t missing = 0;
};

percentiles_t percentiles(const std::vector<int64_t>& sent, const std::vector<int64_t>& arrived)
{
    std::vector<double> d;
    percentiles_t p;
    for (size_t i = 0; i < sent.size() && i < arrived.size(); ++i)
        arrived[i] ? d.push_back(double(arrived[i] - sent[i]) * 1e-6) : (void)++p.missing;
    if (d.empty())
        return p;
    std::sort(d.begin(), d.end());
    p.p50 = d[d.size() / 2];
    p.p99 = d[std::min(d.size() - 1, d.size() * 99 / 100)];
    return p;
}

// Lets everything in flight arrive.
void settle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

struct summary_row_t
{
    std::string name;
    std::string text;
};

std::vector<summary_row_t>& summary()
{
    static std::vector<summary_row_t> s;
    return s;
}

// ---- added latency ----------------------------------------------------------------------

void bm_added_latency(benchmark::State& state)
{
    const int codec = int(state.range(0));
    const int frames = int(state.range(1));
    environment_t& env = environment_t::get();
    auto in = make_instance(env, codec, frames);
    if (!in)
    {
        state.SkipWithError("no connection");
        return;
    }
    const size_t connections = env.relay.connections();
    plain_client_t plain(env);
    if (!env.poll([&] { return plain.open.load() && env.relay.connections() > connections; }))
    {
        state.SkipWithError("floor client not connected");
        return;
    }
    const size_t floor_connection = env.relay.connections() - 1;
    const double period = frames / c_rate;
    drive(200, period, [&] { in->block(); }); // encoder and connection settle
    settle();

    std::vector<int64_t> ours_sent, ours_arrived, floor_sent, floor_arrived;
    std::vector<std::vector<stamp_relay_message_t>> captured;
    // CPU seconds: our callbacks and our own threads; the floor's send calls and network thread.
    double ours_callback_cpu = 0, ours_threads_cpu = 0, floor_cpu = 0, ours_wall = 0, floor_wall = 0;
    for (auto _ : state)
    {
        for (int round = 0; round < g_rounds; ++round)
        {
            const size_t first = env.relay.groups(in->connection);
            env.relay.set_capture(round == 0);
            const auto ours_before = sample_threads();
            const drive_result_t ours = drive(g_blocks, period, [&] { in->block(); });
            const auto ours_after = sample_threads();
            ours_callback_cpu += ours.driver_cpu;
            ours_threads_cpu += instance_cpu_seconds(ours_before, ours_after);
            ours_wall += ours.wall;
            settle();
            env.relay.set_capture(false);
            const auto arrived = env.relay.group_times(in->connection, first, size_t(g_blocks));
            ours_sent.insert(ours_sent.end(), ours.returned_ns.begin(), ours.returned_ns.end());
            ours_arrived.insert(ours_arrived.end(), arrived.begin(), arrived.end());
            if (round == 0)
                captured = env.relay.group_messages(in->connection, first, size_t(g_blocks));

            // The floor sends the same messages, each block's as soon as it is due.
            const size_t floor_first = env.relay.groups(floor_connection);
            std::vector<int64_t> sent;
            sent.reserve(captured.size());
            size_t g = 0;
            const auto floor_before = sample_threads();
            const drive_result_t floor_run = drive(int(captured.size()), period,
                                                   [&]
                                                   {
                                                       sent.push_back(now_ns());
                                                       for (const auto& m : captured[g])
                                                           plain.send(m);
                                                       ++g;
                                                   });
            const auto floor_after = sample_threads();
            floor_cpu += floor_run.driver_cpu + named_cpu_seconds(floor_before, floor_after, c_floor_thread);
            floor_wall += floor_run.wall;
            settle();
            const auto floor_times = env.relay.group_times(floor_connection, floor_first, captured.size());
            floor_sent.insert(floor_sent.end(), sent.begin(), sent.end());
            floor_arrived.insert(floor_arrived.end(), floor_times.begin(), floor_times.end());
        }
    }
    const percentiles_t ours = percentiles(ours_sent, ours_arrived);
    const percentiles_t floor = percentiles(floor_sent, floor_arrived);
    state.counters["p50_ms"] = ours.p50;
    state.counters["p99_ms"] = ours.p99;
    state.counters["floor_p50_ms"] = floor.p50;
    state.counters["floor_p99_ms"] = floor.p99;
    state.counters["ratio_p50"] = floor.p50 > 0 ? ours.p50 / floor.p50 : 0;
    state.counters["missing"] = double(ours.missing + floor.missing);
    char text[200];
    std::snprintf(
        text, sizeof text,
        "p50 %.3f ms  p99 %.3f ms | floor p50 %.3f  p99 %.3f | over floor p50 %+.3f  p99 %+.3f | ratio %.2f%s",
        ours.p50, ours.p99, floor.p50, floor.p99, ours.p50 - floor.p50, ours.p99 - floor.p99,
        floor.p50 > 0 ? ours.p50 / floor.p50 : 0.0, ours.missing + floor.missing ? "  (blocks missing!)" : "");
    if (ours.missing + floor.missing)
        std::fprintf(stderr, "missing blocks: ours %zu, floor %zu\n", ours.missing, floor.missing);
    summary().push_back({std::string("latency ") + codec_name(codec) + " " + std::to_string(frames), text});
    // The same bytes at the same pace: what our own threads cost next to what
    // sending them costs a plain client (its send calls and network thread).
    const double callback_pct = 100.0 * ours_callback_cpu / ours_wall;
    const double threads_pct = 100.0 * ours_threads_cpu / ours_wall;
    const double floor_pct = 100.0 * floor_cpu / floor_wall;
    state.counters["callback_pct"] = callback_pct;
    state.counters["own_threads_pct"] = threads_pct;
    state.counters["floor_sending_pct"] = floor_pct;
    std::snprintf(text, sizeof text, "  CPU: callback %.2f%%  own threads %.2f%% | floor sending %.2f%%", callback_pct,
                  threads_pct, floor_pct);
    summary().push_back({"", text});
}

// ---- CPU and late cycles at scale ---------------------------------------------------------

// The machine's own share of late cycles: a plain arithmetic loop doing a fixed
// amount of work per cycle (as much CPU as the callbacks took on average),
// driven the same way. On a virtual machine such a loop alone has late cycles
// when the host takes the CPU away.
double g_spin_sink = 0;

void spin(int64_t iterations)
{
    double x = g_spin_sink;
    for (int64_t i = 0; i < iterations; ++i)
        x += std::sqrt(double(i & 1023));
    g_spin_sink = x;
}

// Iterations of spin() per CPU millisecond (the best of a few tries).
double spin_per_ms()
{
    constexpr int64_t n = 200000;
    double best = 0;
    for (int i = 0; i < 5; ++i)
    {
        const double t0 = thread_cpu_seconds();
        spin(n);
        best = std::max(best, double(n) / ((thread_cpu_seconds() - t0) * 1e3));
    }
    return best;
}

drive_result_t reference_cycles(int cycles, double period_s, double work_ms)
{
    const auto iterations = int64_t(spin_per_ms() * work_ms);
    return drive(cycles, period_s, [&] { spin(iterations); });
}

void bm_instances(benchmark::State& state)
{
    const int n = int(state.range(0));
    constexpr int frames = 512;
    environment_t& env = environment_t::get();
    const size_t threads_before = count_instance_threads(sample_threads());
    std::vector<std::unique_ptr<instance_t>> all;
    for (int i = 0; i < n; ++i)
    {
        auto in = make_instance(env, 3, frames);
        if (!in)
        {
            state.SkipWithError("no connection");
            return;
        }
        all.push_back(std::move(in));
    }
    const double period = frames / c_rate;
    // The longest single callback and how many took over 2 ms: a late cycle
    // made of one long callback is the callback's doing, not the machine's.
    // Of those, the ones whose thread CPU time equals their wall time ran
    // throughout (no wait, no preemption the kernel saw: on a virtual machine
    // that includes the host taking the CPU away).
    double longest_block_ms = 0;
    int long_blocks = 0, long_blocks_running = 0;
    // The machine in the very same moments: after every fourth callback, a
    // plain arithmetic slice with the CPU of a mean callback. Its long slices
    // per second of slices, next to the callbacks' per second of callbacks,
    // say whether long callbacks are ours or the machine's.
    int64_t slice_iterations = 0;
    int long_slices = 0;
    double block_seconds = 0, slice_seconds = 0, slice_cpu = 0;
    const auto run_cycle = [&]
    {
        for (size_t i = 0; i < all.size(); ++i)
        {
            const double cpu0 = thread_cpu_seconds();
            const auto t0 = steady::now();
            all[i]->block();
            const double ms = std::chrono::duration<double, std::milli>(steady::now() - t0).count();
            block_seconds += ms * 1e-3;
            longest_block_ms = std::max(longest_block_ms, ms);
            if (ms > 2.0)
            {
                ++long_blocks;
                long_blocks_running += (thread_cpu_seconds() - cpu0) * 1e3 > 0.9 * ms;
            }
            if (slice_iterations > 0 && i % 4 == 3)
            {
                const double slice_cpu0 = thread_cpu_seconds();
                const auto s0 = steady::now();
                spin(slice_iterations);
                slice_cpu += thread_cpu_seconds() - slice_cpu0;
                const double slice_ms = std::chrono::duration<double, std::milli>(steady::now() - s0).count();
                slice_seconds += slice_ms * 1e-3;
                long_slices += slice_ms > 2.0;
            }
        }
    };
    const drive_result_t settled = drive(100, period, run_cycle); // settle
    slice_iterations = int64_t(spin_per_ms() * 1e3 * settled.driver_cpu / double(100 * n));
    for (auto _ : state)
    {
        const auto before = sample_threads();
        const uint64_t wakeups = sender_wakeups();
        longest_block_ms = 0;
        long_blocks = long_blocks_running = long_slices = 0;
        block_seconds = slice_seconds = slice_cpu = 0;
        const drive_result_t r = drive(int(g_seconds / period), period, run_cycle);
        const auto after = sample_threads();
        const double wakeups_per_cycle = double(sender_wakeups() - wakeups) / double(r.returned_ns.size());
        const double own = instance_cpu_seconds(before, after);
        // The slices between the callbacks are not the callbacks' CPU.
        const double per_callback = 100.0 * (r.driver_cpu - slice_cpu) / r.wall / n;
        const double per_threads = 100.0 * own / r.wall / n;
        const size_t instance_threads = count_instance_threads(after) - threads_before;
        state.counters["callback_pct_per_instance"] = per_callback;
        state.counters["own_threads_pct_per_instance"] = per_threads;
        state.counters["late_cycles"] = r.late;
        state.counters["sender_wakeups_per_cycle"] = wakeups_per_cycle;
        state.counters["instance_threads"] = double(instance_threads);
        state.counters["process_threads"] = double(after.size());
        char text[256];
        std::snprintf(
            text, sizeof text,
            "per instance: callback %.2f%%  own threads %.2f%% | all: callbacks %.1f%%  threads %.1f%% | "
            "late %d of %zu cycles (%d began late; longest cycle %.2f ms) | instance threads %zu (process %zu)",
            per_callback, per_threads, per_callback * n, per_threads * n, r.late, r.returned_ns.size(), r.late_start,
            r.longest_work_ms, instance_threads, after.size());
        summary().push_back({"instances " + std::to_string(n), text});
        char wakes[200];
        std::snprintf(wakes, sizeof wakes,
                      " | sender wake-ups per cycle %.1f | longest callback %.2f ms, %d over 2 ms (%d of them running "
                      "throughout) | preempted %d, blocked %d, page faults %d",
                      wakeups_per_cycle, longest_block_ms, long_blocks, long_blocks_running, r.preempted, r.blocked,
                      r.faults);
        summary().push_back({"", "  " + instance_threads_by_name(before, after) + wakes});
        state.counters["long_callbacks"] = long_blocks;
        state.counters["long_slices"] = long_slices;
        std::snprintf(text, sizeof text,
                      "  over 2 ms per second spent: callbacks %.2f (%d in %.1f s) | plain slices between them %.2f "
                      "(%d in %.1f s)",
                      block_seconds > 0 ? long_blocks / block_seconds : 0.0, long_blocks, block_seconds,
                      slice_seconds > 0 ? long_slices / slice_seconds : 0.0, long_slices, slice_seconds);
        summary().push_back({"", text});
        const drive_result_t machine =
            reference_cycles(int(r.returned_ns.size()), period, 1e3 * r.driver_cpu / double(r.returned_ns.size()));
        state.counters["machine_late_cycles"] = machine.late;
        std::snprintf(text, sizeof text,
                      "  the machine alone: a plain loop with the same CPU per cycle (%.2f ms): late %d of %zu cycles "
                      "(longest cycle %.2f ms)",
                      1e3 * r.driver_cpu / double(r.returned_ns.size()), machine.late, machine.returned_ns.size(),
                      machine.longest_work_ms);
        summary().push_back({"", text});
    }
    all.clear();
    settle();
}

void latency_cases(benchmark::internal::Benchmark* b)
{
    for (int codec : {0, 3})
        for (int frames : {128, 512})
            b->Args({codec, frames});
    b->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(bm_added_latency)->Apply(latency_cases);
BENCHMARK(bm_instances)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond);

// Takes this benchmark's own flags out of the arguments.
void read_own_flags(int& argc, char** argv)
{
    int out = 1;
    for (int i = 1; i < argc; ++i)
    {
        const char* a = argv[i];
        if (std::strncmp(a, "--blocks=", 9) == 0)
            g_blocks = std::max(10, std::atoi(a + 9));
        else if (std::strncmp(a, "--rounds=", 9) == 0)
            g_rounds = std::max(1, std::atoi(a + 9));
        else if (std::strcmp(a, "--normal-priority") == 0)
            g_realtime = false;
        else if (std::strncmp(a, "--seconds=", 10) == 0)
            g_seconds = std::max(0.5, std::atof(a + 10));
        else
            argv[out++] = argv[i];
    }
    argc = out;
}
} // namespace

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce_runtime;
    read_own_flags(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\n");
    for (const auto& row : summary())
        std::printf("%-20s %s\n", row.name.c_str(), row.text.c_str());
    benchmark::Shutdown();
    http_client_t::set_process_client(nullptr);
    return 0;
}
