// A host removes an instance and unloads the bundle while a name lookup is pending (the name
// server never answers, as on an offline laptop), over and over: the host survives, removal
// and unload each return at once, and no thread of the bundle is left behind. The bundles are
// opened and closed with the dynamic loader and driven through the plug-in API directly, as a
// scanner does: JUCE's own hosting keeps a loaded module for the life of the process.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include "common/credentials.h"
#include "receiver/core/rc_host_state.h"
#include "tests/support/bundle_states.h"
#include "tests/support/silent_name_server.h"
#include "tests/support/tr_temp_home.h"
#include "transmitter/core/tr_host_state.h"
#include "transmitter/core/tr_settings_file.h"

using namespace std::chrono_literals;

namespace
{
// Not in the hosts file: each lookup of it waits on the silent name server.
const char* const c_coordinator = "coordinator.sonvia-lookup.test";

// The component's state bytes as a host hands them back.
class memory_stream_t final : public Steinberg::IBStream
{
public:
    explicit memory_stream_t(std::string bytes) : m_bytes(std::move(bytes)) {}

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override
    {
        const Steinberg::TUID unknown = INLINE_UID(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
        const Steinberg::TUID stream = INLINE_UID(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
        if (std::memcmp(iid, unknown, sizeof(Steinberg::TUID)) == 0 ||
            std::memcmp(iid, stream, sizeof(Steinberg::TUID)) == 0)
        {
            addRef();
            *obj = this;
            return Steinberg::kResultOk;
        }
        *obj = nullptr;
        return Steinberg::kNoInterface;
    }
    Steinberg::uint32 PLUGIN_API addRef() override { return ++m_refs; }
    Steinberg::uint32 PLUGIN_API release() override { return --m_refs; } // owned by the test
    Steinberg::tresult PLUGIN_API read(void* buffer, Steinberg::int32 n, Steinberg::int32* done) override
    {
        const size_t count = std::min(size_t(std::max(n, 0)), m_bytes.size() - m_at);
        std::memcpy(buffer, m_bytes.data() + m_at, count);
        m_at += count;
        if (done)
            *done = Steinberg::int32(count);
        return Steinberg::kResultTrue;
    }
    Steinberg::tresult PLUGIN_API write(void*, Steinberg::int32, Steinberg::int32*) override
    {
        return Steinberg::kResultFalse;
    }
    Steinberg::tresult PLUGIN_API seek(Steinberg::int64 pos, Steinberg::int32 mode, Steinberg::int64* result) override
    {
        const Steinberg::int64 base = mode == kIBSeekSet   ? 0
                                      : mode == kIBSeekCur ? Steinberg::int64(m_at)
                                                           : Steinberg::int64(m_bytes.size());
        m_at = size_t(std::clamp<Steinberg::int64>(base + pos, 0, Steinberg::int64(m_bytes.size())));
        if (result)
            *result = Steinberg::int64(m_at);
        return Steinberg::kResultTrue;
    }
    Steinberg::tresult PLUGIN_API tell(Steinberg::int64* pos) override
    {
        if (pos)
            *pos = Steinberg::int64(m_at);
        return Steinberg::kResultTrue;
    }

private:
    std::string m_bytes;
    size_t m_at = 0;
    Steinberg::uint32 m_refs = 1;
};

std::vector<std::string> thread_names()
{
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

bool thread_named(const std::string& wanted)
{
    for (const auto& name : thread_names())
        if (name == wanted)
            return true;
    return false;
}

// Threads but this one and the C library's lookup helpers (which run no code of a bundle):
// ours are named "sv-...", the framework's keep their creator's name when theirs is too long.
std::vector<std::string> threads_left()
{
    std::vector<std::string> out;
    bool main_seen = false;
    for (const auto& name : thread_names())
    {
        if (name == "libc-lookup")
            continue;
        if (!main_seen && name == thread_names().front())
        {
            main_seen = true;
            continue;
        }
        out.push_back(name);
    }
    return out;
}

double ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct cycle_times_t
{
    double removal_ms = 0;
    double unload_ms = 0;
};

// One host pass: load, make one instance, restore `state` (unless empty), wait until a name
// is being looked up, remove the instance, unload. Returns an error text, empty on success.
std::string load_look_up_remove_unload(const char* binary, const std::string& state, cycle_times_t& times)
{
    void* handle = dlopen(binary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return std::string("dlopen: ") + dlerror();
    using entry_fn = bool (*)(void*);
    using exit_fn = bool (*)();
    using factory_fn = Steinberg::IPluginFactory* (*)();
    const auto module_entry = reinterpret_cast<entry_fn>(dlsym(handle, "ModuleEntry"));
    const auto module_exit = reinterpret_cast<exit_fn>(dlsym(handle, "ModuleExit"));
    const auto get_factory = reinterpret_cast<factory_fn>(dlsym(handle, "GetPluginFactory"));
    if (!module_entry || !module_exit || !get_factory || !module_entry(handle))
        return "no module entry";

    std::string error;
    Steinberg::IPluginFactory* factory = get_factory();
    Steinberg::PClassInfo info{};
    Steinberg::Vst::IComponent* component = nullptr;
    const Steinberg::TUID component_iid = INLINE_UID(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
    if (factory == nullptr || factory->getClassInfo(0, &info) != Steinberg::kResultOk ||
        factory->createInstance(info.cid, component_iid, reinterpret_cast<void**>(&component)) !=
            Steinberg::kResultOk ||
        component == nullptr)
        error = "no instance";
    if (error.empty() && !state.empty())
    {
        memory_stream_t stream(state);
        if (component->setState(&stream) != Steinberg::kResultTrue)
            error = "state refused";
    }
    // The lookup service's thread appears with the first name handed to it.
    const auto waiting = std::chrono::steady_clock::now();
    while (error.empty() && !thread_named("sv-lookup"))
    {
        if (ms_since(waiting) > 10000)
        {
            error = "no name lookup started; threads:";
            for (const auto& name : thread_names())
                error += " [" + name + "]";
        }
        std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(20ms); // the lookup handed to the C library

    auto start = std::chrono::steady_clock::now();
    if (component)
        component->release();
    if (factory)
        factory->release();
    times.removal_ms = ms_since(start);

    start = std::chrono::steady_clock::now();
    module_exit();
    dlclose(handle);
    times.unload_ms = ms_since(start);
    if (error.empty() && dlopen(binary, RTLD_NOW | RTLD_NOLOAD) != nullptr)
        error = "the bundle stayed loaded";
    return error;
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
                cycle_times_t worst;
                for (int i = 0; i < c.cycles; ++i)
                {
                    cycle_times_t times;
                    const std::string error = load_look_up_remove_unload(c.binary, fresh_state(), times);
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
