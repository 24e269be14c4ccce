// The audio callback streaming to a fake relay allocates nothing: after a
// warm-up, 2000 blocks with the transport running (clock, sync and audio for
// every block) make no heap allocation on the audio thread, for Opus, AAC
// and PCM. libavcodec's AAC encoder allocates its own packet references
// inside the library; those are the only ones allowed.

#include "tests/transmitter/plugin/tr_proc_fixture.h"

#include <algorithm>

#include "common/meter_info.h"
#include "tests/support/alloc_counter.h"

namespace
{
using set = juce::AudioChannelSet;
constexpr int c_block = 512;

bool is_libav(const std::string& object)
{
    return object.find("libavutil") != std::string::npos || object.find("libavcodec") != std::string::npos;
}
} // namespace

using tr_processor_alloc = tr_proc_fixture_t;

TEST_F(tr_processor_alloc, two_thousand_streaming_blocks_allocate_nothing)
{
    struct case_t
    {
        const char* what;
        quality_options quality;
    };
    const case_t cases[] = {
        {"opus 128k", {3, 0, 128000}},
        {"aac 128k", {2, 0, 128000}},
        {"pcm 16", {0, 16, 0}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto p = make(false);
        const mtr::reader_t window(p->meter.get()); // the meters are fed too
        ASSERT_TRUE(p->setBusesLayout(layout(set::stereo(), set::stereo())));
        prepare(*p, 48000, c_block);
        ASSERT_TRUE(connect(*p));
        p->change_quality(c.quality);

        juce::AudioBuffer<float> buffer(2, c_block);
        juce::MidiBuffer midi;
        int64_t position = 0;
        auto run = [&](int blocks)
        {
            for (int b = 0; b < blocks; ++b)
            {
                play_head.playing = true;
                play_head.samples = position;
                for (int ch = 0; ch < 2; ++ch)
                {
                    float* out = buffer.getWritePointer(ch);
                    for (int i = 0; i < c_block; ++i)
                        out[i] = 0.25f * float(((position + i) * (ch + 3)) % 200 - 100) / 100.0f;
                }
                p->processBlock(buffer, midi);
                position += c_block;
                // Paced, so the sender keeps up and no block is dropped for congestion.
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        };
        ASSERT_TRUE(eventually(
            [&]
            {
                run(1);
                const auto client = p->client();
                return !p->format_is_dirty() && client && client->format_sent.load();
            }));
        run(300); // encoder and resampler settle
        settle(*p);
        const size_t before = binary_frames();

        // Counted in slices: the counter keeps the callers of its first 4096 records.
        std::vector<std::string> callers;
        for (int slice = 0; slice < 8; ++slice)
        {
            alloc_counter::start();
            run(250);
            const auto some = alloc_counter::stop();
            callers.insert(callers.end(), some.begin(), some.end());
        }
        std::vector<std::string> ours = callers;
        ours.erase(std::remove_if(ours.begin(), ours.end(), is_libav), ours.end());
        std::string text;
        for (const auto& name : ours)
            text += name + "\n";
        EXPECT_TRUE(ours.empty()) << ours.size() << " allocations from:\n" << text;
        if (c.quality.codec != 2)
        {
            EXPECT_TRUE(callers.empty());
        }

        settle(*p);
        // Audio went out all along: Opus 960-frame packets, AAC 1024-frame cycles, PCM one per block.
        const double frames = 2000.0 * c_block;
        const double expected = c.quality.codec == 3 ? frames / 960 : c.quality.codec == 2 ? frames / 1024 : 2000;
        EXPECT_GE(double(binary_frames() - before), expected - 2);
    }
}

TEST_F(tr_processor_alloc, a_format_change_while_streaming_allocates_nothing_on_the_audio_thread)
{
    // The new encoder is built and the format announced off the audio thread; the blocks
    // around the change only hold their audio back until that is done.
    auto p = make(false);
    const mtr::reader_t window(p->meter.get()); // the meters are fed too
    ASSERT_TRUE(p->setBusesLayout(layout(set::stereo(), set::stereo())));
    prepare(*p, 48000, c_block);
    ASSERT_TRUE(connect(*p));
    p->change_quality({3, 0, 128000});

    juce::AudioBuffer<float> buffer(2, c_block);
    juce::MidiBuffer midi;
    int64_t position = 0;
    bool counting = false;
    std::vector<std::string> callers;
    auto block = [&]
    {
        play_head.playing = true;
        play_head.samples = position;
        for (int ch = 0; ch < 2; ++ch)
            std::fill_n(buffer.getWritePointer(ch), c_block, 0.1f * float(ch + 1));
        // Only the callback is counted: the checks between blocks allocate on this thread too.
        if (counting)
            alloc_counter::start();
        p->processBlock(buffer, midi);
        if (counting)
        {
            const auto some = alloc_counter::stop();
            callers.insert(callers.end(), some.begin(), some.end());
        }
        position += c_block;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    };
    auto committed = [&]
    {
        const auto client = p->client();
        return !p->format_is_waiting() && client && client->format_sent.load();
    };
    ASSERT_TRUE(eventually(
        [&]
        {
            block();
            return committed();
        }));
    for (int b = 0; b < 100; ++b)
        block();
    settle(*p);

    // Opus to 16-bit PCM and back; each change is counted until its audio flows again.
    const quality_options changes[] = {{0, 16, 0}, {3, 0, 128000}};
    for (const quality_options& q : changes)
    {
        p->change_quality(q); // the window's thread, not counted
        const size_t before = binary_frames();
        counting = true;
        bool flowing = false;
        for (int b = 0; b < 2000 && !flowing; ++b)
        {
            block();
            flowing = committed() && binary_frames() > before + 4;
        }
        counting = false;
        EXPECT_TRUE(flowing) << "codec " << q.codec;
    }
    std::string text;
    for (const auto& name : callers)
        text += name + "\n";
    EXPECT_TRUE(callers.empty()) << callers.size() << " allocations from:\n" << text;
}
