// Each bundle's own VST3 process(), called as a host calls it, makes no heap call once its first
// blocks have run: not our processor (whose processBlock the in-process checks cover) and not the
// framework's wrapper around it, which maps the host's buses and events onto the processor's and
// which only the bundle as built runs. The counter sees the calling thread's allocations and
// frees wherever they are made: in the bundle, or in the C++ runtime on its behalf.

#include <gtest/gtest.h>

#include <pluginterfaces/vst/ivstevents.h>

#include <map>
#include <string>

#include "tests/support/alloc_counter.h"
#include "tests/support/bundle_checks.h"
#include "tests/support/built_bundles.h"
#include "tests/support/bundle_env.h"
#include "tests/support/raw_vst3_process.h"

using namespace sonvia::test;
namespace vst = Steinberg::Vst;

namespace
{
constexpr double c_rate = 48000;
constexpr int c_block = 512; // what setupProcessing promised

std::string tally(const std::vector<std::string>& objects)
{
    std::map<std::string, int> counts;
    for (const auto& o : objects)
        ++counts[o];
    std::string out;
    for (const auto& [object, n] : counts)
        out += "\n  " + std::to_string(n) + " by " + object;
    return out;
}

vst::Event note(bool on, Steinberg::int32 offset)
{
    vst::Event e{};
    e.type = on ? vst::Event::kNoteOnEvent : vst::Event::kNoteOffEvent;
    e.sampleOffset = offset;
    e.noteOn.pitch = 60;
    e.noteOn.velocity = 0.5f;
    return e;
}

struct bundle_process_alloc : ::testing::TestWithParam<built_bundle_t>, bundle_home_t
{
};

TEST_P(bundle_process_alloc, blocks_after_the_first_allocate_and_free_nothing)
{
    auto host = load_stereo_bundle(GetParam().binary, c_rate, c_block);
    ASSERT_NE(host, nullptr);
    raw_vst3_processor_t raw(host->instance(), c_rate, c_block);
    ASSERT_TRUE(raw.ok());

    raw_event_list_t in, out;
    in.events = {note(true, 0), note(true, 40), note(false, 90)};
    out.events.reserve(4096); // the host's list, ready before the blocks as a host's is

    // What hosts send: full and short blocks, one longer than promised (processed in pieces),
    // one without a process context.
    struct block_t
    {
        int frames;
        bool context;
    };
    const block_t cycle[] = {{c_block, true}, {100, true}, {3 * c_block + 17, true}, {c_block, false}};
    int64_t position = 0;
    auto play = [&](int rounds)
    {
        for (int r = 0; r < rounds; ++r)
            for (const auto& b : cycle)
            {
                const auto context = raw_context(c_rate, position, true, 120.0);
                raw.process_raw(b.context ? &context : nullptr, b.frames, &in, &out);
                position += b.frames;
            }
    };
    play(4);

    alloc_counter::start();
    play(25);
    const auto allocations = alloc_counter::stop();
    const auto frees = alloc_counter::frees();
    EXPECT_TRUE(allocations.empty()) << allocations.size() << " allocations:" << tally(allocations);
    EXPECT_TRUE(frees.empty()) << frees.size() << " frees:" << tally(frees);
    host->release();
}

INSTANTIATE_TEST_SUITE_P(built, bundle_process_alloc, ::testing::ValuesIn(built_bundles()), built_bundle_name);
} // namespace
