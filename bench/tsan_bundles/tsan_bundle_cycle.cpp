// One host process of scripts/tsan-bundles.sh: a bundle built under ThreadSanitizer, loaded
// through the dynamic loader and the plug-in API (raw_bundle_cycle.h), restored signed in and
// streaming (a transmitter) or joined to a session (the receiver) at the fake coordinator and
// relay of this process, trusted through the test CA in SSL_CERT_FILE; its blocks played on an
// audio thread at the pace of real time; removed at a random moment of its streaming, while the
// network is busy, and unloaded. One pass a process: a report then belongs to one pass, and what
// one pass leaves behind cannot hide in the next.
//
//     sonvia_tsan_bundle_cycle <case> <seed>
//
// Cases (the time streamed counts from the relay accepting the bundle's connection):
//   sonvia         the effect transmitter, 16-bit PCM stereo, removed after 0.3-3 s
//   instrument     the instrument, the same with a note from its host every tenth block
//   receiver       the receiver, the relay playing 16-bit PCM with a MIDI note every 3 ms and a
//                  latency change every 50 ms (relayed_stream.h), removed after 0.3-3 s
//   receiver-long  the receiver, plain 16-bit PCM for 3-5 s: longer than one lap of its
//                  decoder's ring, which the latency changes above never let it reach
// Ends with one line "cycle: ..."; exit 0 when the pass went through, 1 when it failed
// (ThreadSanitizer's reports go where TSAN_OPTIONS sends them).

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstevents.h>

#include "bench/tsan_bundles/relayed_stream.h"
#include "common/credentials.h"
#include "common/thread_name.h"
#include "receiver/core/rc_host_state.h"
#include "tests/support/bundle_env.h"
#include "tests/support/bundle_states.h"
#include "tests/support/raw_bundle_cycle.h"
#include "tests/support/raw_vst3_process.h"
#include "transmitter/core/tr_host_state.h"
#include "transmitter/core/tr_settings_file.h"

namespace
{
using namespace sonvia::test;
namespace vst = Steinberg::Vst;

constexpr double c_rate = 48000;
// Block sizes hosts use, one a cycle: how often the host calls, and so how often the bundle's
// threads meet the audio thread, differs with it.
constexpr int c_block_sizes[] = {128, 512, 1024, 2048};
const char* const c_output_id = "O";
// How long a bundle under ThreadSanitizer may take to sign in and join.
constexpr auto c_join_patience = std::chrono::seconds(60);

struct case_t
{
    const char* name;
    const char* binary;
    bool receiver;
    bool busy_stream; // receiver: MIDI and latency changes besides the audio
    bool host_notes;  // transmitter: note events in the host's blocks
    double min_s, max_s;
};

const case_t c_cases[] = {
    {"sonvia", SONVIA_FX_BINARY, false, false, false, 0.3, 3.0},
    {"instrument", SONVIA_INSTRUMENT_BINARY, false, false, true, 0.3, 3.0},
    {"receiver", SONVIA_RECEIVER_BINARY, true, true, false, 0.3, 3.0},
    {"receiver-long", SONVIA_RECEIVER_BINARY, true, false, false, 3.0, 5.0},
};

// Saved a second ago, so that the instance resumes: a transmitter signed in and streaming, the
// receiver connected to the session on `coordinator` with its MIDI going to the host.
std::string host_state(const case_t& c, const std::string& coordinator)
{
    if (!c.receiver)
        return tr_host_state_block(
            streaming_transmitter_state("S", {c_rate, 16, false, 2, 0, 0, 0}, 0.5, c_output_id, 1));
    rc_host_state_t s;
    s.link = "https://" + coordinator + "/sessions/?sess_id=S#" + c_output_id;
    s.connected = true;
    s.save_time = int64_t(std::time(nullptr)) - 1;
    s.enable_midi_out = true;
    s.daw_midi_out = true;
    return rc_host_state_block(s);
}

struct played_t
{
    std::atomic<int64_t> blocks{0};
    double joined_after_s = 0;
};

// The host's blocks of `block` frames until `stop`: a quiet tone in every input, for the
// instrument a note on or off every tenth block, each block at its time.
void play_blocks(raw_vst3_processor_t& raw, const case_t& c, int block, const std::atomic<bool>& stop, played_t& played)
{
    for (size_t bus = 0; bus < raw.input_buses(); ++bus)
        for (int ch = 0; ch < raw.input_channels(int(bus)); ++ch)
            for (int i = 0; i < block; ++i)
                raw.input(int(bus), ch)[i] = 0.1f * float(std::sin(2.0 * M_PI * 400.0 * i / c_rate));
    auto next = std::chrono::steady_clock::now();
    for (int64_t n = 0; !stop; ++n)
    {
        raw_event_list_t in, out;
        if (c.host_notes && n % 10 == 0)
        {
            vst::Event e{};
            e.sampleOffset = 100;
            const bool on = n % 20 == 0;
            e.type = on ? vst::Event::kNoteOnEvent : vst::Event::kNoteOffEvent;
            if (on)
                e.noteOn = {0, 60, 0.0f, 0.7f, 0, -1};
            else
                e.noteOff = {0, 60, 0.0f, -1, 0.0f};
            in.events.push_back(e);
        }
        const auto context = raw_context(c_rate, n * block);
        raw.process_raw(&context, block, &in, &out);
        ++played.blocks;
        next += std::chrono::microseconds(int64_t(1e6 * block / c_rate));
        std::this_thread::sleep_until(next);
        if (std::chrono::steady_clock::now() > next + std::chrono::milliseconds(200))
            next = std::chrono::steady_clock::now(); // a stall: no burst to catch up
    }
}

// As a host runs an instance: set up, activated and processing; blocks on an audio thread until
// `joined` has held for `hold_s`; stopped and deactivated again before the removal.
std::string host_instance(vst::IComponent& component, const case_t& c, int block, const std::function<bool()>& joined,
                          double hold_s, played_t& played)
{
    vst::IAudioProcessor* processor = nullptr;
    if (component.queryInterface(vst::IAudioProcessor_iid, reinterpret_cast<void**>(&processor)) !=
            Steinberg::kResultOk ||
        processor == nullptr)
        return "no audio processor";
    vst::ProcessSetup setup{vst::kRealtime, vst::kSample32, block, c_rate};
    std::string error;
    if (processor->setupProcessing(setup) != Steinberg::kResultOk || component.setActive(true) != Steinberg::kResultOk)
        error = "not set up for processing";
    else
    {
        processor->setProcessing(true);
        raw_vst3_processor_t raw(&component, c_rate, block);
        std::atomic<bool> stop{false};
        std::thread audio(
            [&]
            {
                shared::set_current_thread_name("host-audio"); // as reports name it
                play_blocks(raw, c, block, stop, played);
            });
        const auto start = std::chrono::steady_clock::now();
        while (!joined() && std::chrono::steady_clock::now() - start < c_join_patience)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        played.joined_after_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (joined())
            std::this_thread::sleep_for(std::chrono::duration<double>(hold_s));
        else
            error = "never joined at the relay";
        stop = true;
        audio.join();
        processor->setProcessing(false);
        component.setActive(false);
    }
    processor->release();
    return error;
}

int run(const case_t& c, unsigned seed)
{
    std::mt19937 rng(seed);
    const double hold_s = std::uniform_real_distribution<double>(c.min_s, c.max_s)(rng);
    const int block = c_block_sizes[std::uniform_int_distribution<size_t>(0, std::size(c_block_sizes) - 1)(rng)];

    bundle_services_t services;
    point_receivers_at(services.coordinator, services.relay.host());
    services.home.write_settings(
        tr_settings_to_json(stored_sign_in("user@example.test", shared::credentials_t::encode_password("pw", 4)))
            .dump(4));
    const std::string state = host_state(c, "127.0.0.1:" + std::to_string(services.coordinator.port()));
    const auto joined = [&]
    {
        for (const auto& shake : services.relay.handshakes())
            if (shake.accepted && shake.receiver == c.receiver)
                return true;
        return false;
    };

    played_t played;
    cycle_times_t times;
    std::string error;
    int64_t relayed = 0;
    {
        std::unique_ptr<relayed_stream_t> stream;
        if (c.receiver)
            stream = std::make_unique<relayed_stream_t>(services.relay, c_output_id, c.busy_stream);
        error = load_use_remove_unload(
            c.binary, state,
            [&](vst::IComponent& component) { return host_instance(component, c, block, joined, hold_s, played); },
            times);
        relayed = stream ? stream->audio_messages() : int64_t(relay_binary_frames(services.relay));
    }
    std::fflush(stdout);
    std::printf("cycle: %s seed %u: joined after %.2f s, streamed %.2f s, %lld blocks of %d, %lld audio messages %s "
                "the relay; removal %.1f ms, unload %.1f ms%s%s\n",
                c.name, seed, played.joined_after_s, hold_s, static_cast<long long>(played.blocks.load()), block,
                static_cast<long long>(relayed), c.receiver ? "from" : "at", times.removal_ms, times.unload_ms,
                error.empty() ? "" : "; failed: ", error.c_str());
    return error.empty() ? 0 : 1;
}
} // namespace

int main(int argc, char** argv)
{
    for (const case_t& c : c_cases)
        if (argc == 3 && std::strcmp(argv[1], c.name) == 0)
            return run(c, unsigned(std::strtoul(argv[2], nullptr, 10)));
    std::fprintf(stderr, "usage: %s <sonvia|instrument|receiver|receiver-long> <seed>\n", argv[0]);
    return 2;
}
