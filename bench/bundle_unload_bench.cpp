// What removing an instance and unloading its module costs a host, with the instance in each
// state a user can leave it in: idle, a name lookup pending (a name server that never
// answers), connecting to a relay or signing in to a coordinator that never answers the TLS
// handshake, joined to a session at the relay. Each bundle is opened and closed with the
// dynamic loader and driven through the plug-in API, as a scanner does (JUCE's own hosting
// keeps a loaded module for the life of the process). The reference, from the same run: the
// whole load, removal and unload of each bundle idle, and of an empty bundle built the same way.
//
// The lookup rows run in a child process with a private mount namespace (root only; otherwise
// skipped with a note), forked before this process starts any thread.
//
//     sonvia_bench_bundle_unload [cycles]        (default 15)

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "receiver/core/rc_host_state.h"
#include "tests/support/bundle_env.h"
#include "tests/support/bundle_states.h"
#include "tests/support/raw_bundle_cycle.h"
#include "tests/support/silent_listener.h"
#include "tests/support/silent_name_server.h"
#include "transmitter/core/tr_host_state.h"
#include "transmitter/core/tr_settings_file.h"

namespace
{
using namespace sonvia::test;

// Not in the hosts file: each lookup of it waits on the silent name server.
const char* const c_unresolvable = "coordinator.sonvia-lookup.test";

struct bundle_t
{
    const char* name;
    const char* binary;
    bool receiver;
};

const bundle_t c_bundles[] = {
    {"Sonvia", SONVIA_FX_BINARY, false},
    {"Sonvia Instrument", SONVIA_INSTRUMENT_BINARY, false},
    {"Sonvia Receiver", SONVIA_RECEIVER_BINARY, true},
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double max_of(const std::vector<double>& v)
{
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

struct row_t
{
    std::vector<double> load, removal, unload, whole;
    std::string error;
};

// Runs `cycles` passes; `before` prepares each (fresh servers, configuration) and gives the
// state to restore and what to wait for.
template <typename Before>
row_t measure(const bundle_t& b, int cycles, Before before)
{
    row_t row;
    for (int i = 0; i < cycles && row.error.empty(); ++i)
    {
        std::string state;
        busy_check_t busy;
        [[maybe_unused]] const auto keep_alive = before(state, busy);
        cycle_times_t t;
        row.error = load_remove_unload(b.binary, state, busy, t);
        if (!row.error.empty())
            break;
        row.load.push_back(t.load_ms);
        row.removal.push_back(t.removal_ms);
        row.unload.push_back(t.unload_ms);
        row.whole.push_back(t.load_ms + t.removal_ms + t.unload_ms);
    }
    return row;
}

// The table's lines, printed at the end: the bundles' own clients log to standard output.
std::string g_table;

void add_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void add_line(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    g_table += line;
}

void add_row(const char* bundle, const char* state, const row_t& r)
{
    if (!r.error.empty())
        add_line("%-18s %-44s failed: %s\n", bundle, state, r.error.c_str());
    else
        add_line("%-18s %-44s %8.2f (%7.2f) %8.2f (%7.2f) %10.1f\n", bundle, state, median(r.removal),
                 max_of(r.removal), median(r.unload), max_of(r.unload), median(r.load));
}

// Saved a moment ago (an older state is not taken as a session to resume): a transmitter
// signed in and streaming, a receiver connected to a session on `coordinator`.
std::string busy_state(const bundle_t& b, const std::string& coordinator)
{
    if (b.receiver)
    {
        rc_host_state_t s;
        s.link = "https://" + coordinator + "/sessions/?sess_id=S#O";
        s.connected = true;
        s.save_time = int64_t(std::time(nullptr)) - 1;
        return rc_host_state_block(s);
    }
    const shared::audio_format format{48000, 16, false, 2, 0, 0, 0};
    return tr_host_state_block(streaming_transmitter_state("S", format, 0.5, "O", 1));
}

std::string stored_sign_in_text()
{
    return tr_settings_to_json(stored_sign_in("user@example.test", shared::credentials_t::encode_password("pw", 4)))
        .dump(4);
}

void write_config(const std::filesystem::path& home, const std::string& host, int port)
{
    const auto dir = home / ".config" / "com.kestrova.sonvia";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.json") << nlohmann::json({{"host", host}, {"port", port}, {"use_https", true}}).dump();
}

// In a child whose name server never answers; this process has started no thread yet.
void lookup_rows(int cycles)
{
    tr_temp_home_t home;
    scoped_env_t state_env("XDG_STATE_HOME", (home.path / "state").string());
    scoped_env_t runtime_env("XDG_RUNTIME_DIR", home.path.string());
    write_config(home.path, c_unresolvable, 443);
    home.write_settings(stored_sign_in_text());
    int lines[2];
    if (pipe(lines) != 0)
        return;
    std::fflush(stdout);
    const int code = run_with_silent_name_server(
        [&]
        {
            close(lines[0]);
            g_table.clear(); // the lines so far are the parent's
            for (const bundle_t& b : c_bundles)
                add_row(b.name, "a name lookup pending",
                        measure(b, cycles,
                                [&](std::string& state, busy_check_t& busy)
                                {
                                    state = busy_state(b, c_unresolvable);
                                    busy =
                                        busy_when([] { return thread_named("sv-lookup"); }, "no name lookup started");
                                    return 0;
                                }));
            const bool sent = write(lines[1], g_table.data(), g_table.size()) == ssize_t(g_table.size());
            return sent ? 0 : 1;
        });
    close(lines[1]);
    char chunk[512];
    for (ssize_t n; (n = read(lines[0], chunk, sizeof chunk)) > 0;)
        g_table.append(chunk, size_t(n));
    close(lines[0]);
    if (code == c_silent_dns_unavailable)
        add_line("%-18s %-44s skipped: needs root (a private mount namespace)\n", "(all)", "a name lookup pending");
    else if (code != 0)
        add_line("%-18s %-44s the child died (code %d)\n", "(all)", "a name lookup pending", code);
}
} // namespace

int main(int argc, char** argv)
{
    const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    add_line("%d cycles a row; removal: instance and factory released; unload: module exit and dlclose; "
             "load: dlopen to the state restored\n",
             cycles);
    add_line("%-18s %-44s %18s %18s %10s\n", "bundle", "state", "removal ms med(max)", "unload ms med(max)", "load ms");
    lookup_rows(cycles);

    bundle_services_t services;
    const std::string coordinator = "127.0.0.1:" + std::to_string(services.coordinator.port());
    const auto idle = [](std::string&, busy_check_t&) { return 0; };

    // Idle: nothing stored, no state; also the reference.
    std::vector<std::pair<std::string, double>> reference;
    for (const bundle_t& b : c_bundles)
    {
        const row_t r = measure(b, cycles, idle);
        add_row(b.name, "idle", r);
        reference.emplace_back(b.name, median(r.whole));
    }
    const bundle_t empty{"empty bundle", SONVIA_EMPTY_WINDOW_BINARY, false};
    const row_t empty_row = measure(empty, cycles, idle);
    add_row(empty.name, "idle (reference)", empty_row);
    reference.emplace_back(empty.name, median(empty_row.whole));

    services.home.write_settings(stored_sign_in_text());
    for (const bundle_t& b : c_bundles)
    {
        add_row(b.name, "joined a session at the relay (no blocks)",
                measure(b, cycles,
                        [&](std::string& state, busy_check_t& busy)
                        {
                            point_bundles_at(services.home.path, services.coordinator, services.relay.host());
                            point_receivers_at(services.coordinator, services.relay.host());
                            state = busy_state(b, coordinator);
                            const size_t before = services.relay.handshakes().size();
                            busy = busy_when(
                                [&, before]
                                {
                                    const auto shakes = services.relay.handshakes();
                                    return shakes.size() > before && shakes.back().accepted;
                                },
                                "never joined at the relay");
                            return 0;
                        }));

        add_row(b.name, "connecting to a relay that never answers TLS",
                measure(b, cycles,
                        [&](std::string& state, busy_check_t& busy)
                        {
                            auto silent = std::make_shared<silent_listener_t>();
                            point_bundles_at(services.home.path, services.coordinator, silent->host());
                            point_receivers_at(services.coordinator, silent->host());
                            state = busy_state(b, coordinator);
                            busy = busy_when([silent] { return silent->has_connection(); },
                                             "never connected to the relay");
                            return silent;
                        }));

        add_row(b.name, "signing in to a coordinator never answering",
                measure(b, cycles,
                        [&](std::string& state, busy_check_t& busy)
                        {
                            auto silent = std::make_shared<silent_listener_t>();
                            write_config(services.home.path, "127.0.0.1", silent->port());
                            state = busy_state(b, silent->host());
                            busy = busy_when([silent] { return silent->has_connection(); },
                                             "never connected to the coordinator");
                            return silent;
                        }));
    }
    point_bundles_at(services.home.path, services.coordinator, services.relay.host());

    add_line("reference, same run: load + removal + unload, idle (median ms):");
    for (const auto& [name, ms] : reference)
        add_line("  %s %.1f", name.c_str(), ms);
    add_line("\ntarget: removal <= 100 ms, unload <= 200 ms\n");
    std::fflush(stdout);
    std::printf("\n%s", g_table.c_str());
    return 0;
}
