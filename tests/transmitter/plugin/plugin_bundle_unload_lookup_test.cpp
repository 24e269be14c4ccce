// A host removes an instance and unloads the bundle while a name lookup is pending (the name
// server never answers, as on an offline laptop), over and over: the host survives, removal
// and unload each return at once, and no thread of the bundle is left behind. The bundles are
// opened and closed with the dynamic loader and driven through the plug-in API directly, as a
// scanner does: JUCE's own hosting keeps a loaded module for the life of the process.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/credentials.h"
#include "receiver/core/rc_host_state.h"
#include "tests/support/bundle_states.h"
#include "tests/support/raw_bundle_cycle.h"
#include "tests/support/silent_name_server.h"
#include "tests/support/tr_temp_home.h"
#include "transmitter/core/tr_host_state.h"
#include "transmitter/core/tr_settings_file.h"

using namespace std::chrono_literals;

namespace
{
// Not in the hosts file: each lookup of it waits on the silent name server.
const char* const c_coordinator = "coordinator.sonvia-lookup.test";

// Threads but this one and the C library's lookup helpers (which run no code of a bundle):
// ours are named "sv-...", the framework's keep their creator's name when theirs is too long.
std::vector<std::string> threads_left()
{
    std::vector<std::string> out;
    bool main_seen = false;
    const auto names = sonvia::test::thread_names();
    for (const auto& name : names)
    {
        if (name == "libc-lookup")
            continue;
        if (!main_seen && name == names.front())
        {
            main_seen = true;
            continue;
        }
        out.push_back(name);
    }
    return out;
}

// Waits until a name is being looked up: the lookup service's thread appears with the first
// name handed to it.
sonvia::test::busy_check_t lookup_pending()
{
    return sonvia::test::busy_when([] { return sonvia::test::thread_named("sv-lookup"); }, "no name lookup started");
}

struct bundle_case_t
{
    const char* name;
    const char* binary;
    bool receiver; // restores a session rather than signing in
    int cycles;
};
} // namespace

// Transmitters signing in to a coordinator whose name is being looked up, and a receiver
// asking it for its session's relay.
TEST(plugin_bundle_unload_lookup, removal_and_unload_with_a_lookup_pending_leave_nothing_running)
{
    const bundle_case_t cases[] = {
        {"Sonvia", SONVIA_FX_BINARY, false, 50},
        {"Sonvia Instrument", SONVIA_INSTRUMENT_BINARY, false, 10},
        {"Sonvia Receiver", SONVIA_RECEIVER_BINARY, true, 50},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        tr_temp_home_t home;
        setenv("XDG_STATE_HOME", (home.path / "state").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", home.path.c_str(), 1);
        const auto config_dir = home.path / ".config" / "com.kestrova.sonvia";
        std::filesystem::create_directories(config_dir);
        std::ofstream(config_dir / "config.json")
            << nlohmann::json({{"host", c_coordinator}, {"port", 443}, {"use_https", true}}).dump();
        if (!c.receiver)
            home.write_settings(
                tr_settings_to_json(
                    sonvia::test::stored_sign_in("user@example.test", shared::credentials_t::encode_password("pw", 4)))
                    .dump(4));
        // Saved a moment ago (an older state is not taken as a session to resume): while
        // connected to a session the coordinator names, or signed in and streaming with the
        // password stored.
        const auto fresh_state = [&c]
        {
            if (c.receiver)
            {
                rc_host_state_t s;
                s.link = std::string("https://") + c_coordinator + "/sessions/?sess_id=S#O";
                s.connected = true;
                s.save_time = int64_t(std::time(nullptr)) - 1;
                return rc_host_state_block(s);
            }
            const shared::audio_format format{48000, 16, false, 2, 0, 0, 0};
            return tr_host_state_block(sonvia::test::streaming_transmitter_state("S", format, 0.5, "O", 1));
        };

        const int code = sonvia::test::run_with_silent_name_server(
            [&]
            {
                sonvia::test::cycle_times_t worst;
                for (int i = 0; i < c.cycles; ++i)
                {
                    sonvia::test::cycle_times_t times;
                    const std::string error =
                        sonvia::test::load_remove_unload(c.binary, fresh_state(), lookup_pending(), times);
                    if (!error.empty())
                    {
                        std::fprintf(stderr, "pass %d: %s\n", i, error.c_str());
                        return 1;
                    }
                    worst.removal_ms = std::max(worst.removal_ms, times.removal_ms);
                    worst.unload_ms = std::max(worst.unload_ms, times.unload_ms);
                }
                std::fprintf(stderr, "slowest removal %.1f ms, slowest unload %.1f ms\n", worst.removal_ms,
                             worst.unload_ms);
                if (worst.removal_ms >= 1000 || worst.unload_ms >= 1000)
                    return 2;
                std::this_thread::sleep_for(100ms);
                for (const auto& name : threads_left())
                {
                    std::fprintf(stderr, "thread left: %s\n", name.c_str());
                    return 3;
                }
                return 0;
            });
        unsetenv("XDG_STATE_HOME");
        unsetenv("XDG_RUNTIME_DIR");
        if (code == sonvia::test::c_silent_dns_unavailable)
            GTEST_SKIP() << "no private mount namespace here (needs root)";
        EXPECT_EQ(code, 0) << "1 a pass failed, 2 removal or unload took a second, 3 a thread was left, "
                              "other: the host died (128 + signal)";
    }
}
