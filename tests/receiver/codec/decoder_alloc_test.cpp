// pull runs on the audio thread: after warm-up it allocates nothing, with
// and without conversion, with tags handed back and after a reset.

#include "receiver/codec/decoder.h"

#include "tests/support/alloc_counter.h"
#include "tests/receiver/codec/decoder_test_util.h"

#include <gtest/gtest.h>

using namespace decoder_test;

namespace
{
// Both tests run a decoder in a simulated loop: messages go in through decode_impl, blocks of
// changing size come out through pull, and alloc_counter records what is allocated in between. The
// first blocks run uncounted so that buffers can reach their working size. After that the counter
// is started just before pull and stopped before the test touches its own vectors. What it saw is
// gathered per case and joined into one text, so a failure lists each allocation.
std::string join(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& name : names)
        text += name + "\n";
    return text;
}
} // namespace

TEST(decoder_alloc, pull_allocates_nothing_after_warm_up)
{
    struct case_t
    {
        int32_t channels;
        double host;
    };
    const case_t cases[] = {{2, 48000}, {2, 44100}, {8, 44100}, {8, 96000}};
    // Seven sizes against 50 uncounted blocks: each size, the largest included, has been pulled at
    // least seven times before counting starts.
    const unsigned blocks[] = {512, 441, 1, 1024, 64, 4096, 333};
    for (const case_t& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.channels << " ch, host " << c.host);
        auto dec = decoder_create(make_format(c_raw, 48000, c.channels, 16), c.host, 0.5);
        ASSERT_TRUE(dec);
        dec->enabled_tags = c_decoder_all_tags;
        const auto message = pcm16_message(c.channels, 1000, [](int ch, int i) { return (i * 31 + ch) % 30000; });
        outputs_t out(c.channels, 4096);
        // What take_audio swaps with the decoder's hand-back vector each block.
        std::vector<decoder_tag_t> fetched;
        fetched.reserve(256);
        std::vector<std::string> allocations;
        uint64_t t = 1000000;
        for (int k = 0; k < 400; ++k)
        {
            // Falls well after block 50, so the pulls that follow the jump are counted: the stamp
            // goes from 5980000 to 8000000 instead of 6000000.
            if (k == 250)
                t += 2000000; // a clock gap: the network thread resets the decoder
            dec->timestamp_next_push(t);
            t += 20000;
            dec->push_tag(decoder_tag_sync, static_cast<uint64_t>(k));
            dec->decode_impl(message.data(), message.size());
            const unsigned frames = blocks[static_cast<size_t>(k) % std::size(blocks)];
            const bool counted = k >= 50;
            // Started only after push_tag and decode_impl, whose allocations are not under test.
            if (counted)
                alloc_counter::start();
            dec->pull(out.ptrs.data(), c.channels, frames);
            {
                std::lock_guard<std::mutex> lock(dec->processed_mutex);
                // The swap trades buffers instead of copying, so the decoder goes on with the
                // capacity reserved here.
                dec->processed_tags.swap(fetched);
            }
            if (counted)
            {
                const auto seen = alloc_counter::stop();
                allocations.insert(allocations.end(), seen.begin(), seen.end());
            }
            // Empties the vector but keeps its capacity; tags left in it would go back to the
            // decoder at the next swap.
            fetched.clear();
        }
        EXPECT_TRUE(allocations.empty()) << join(allocations);
    }
}

// The same once the decoder follows the sender's clock (its drift stage plays every frame):
// a sender 0.2 % fast, blocks of every size, and the stream running dry once.
TEST(decoder_alloc, a_following_pull_allocates_nothing)
{
    for (const double host : {48000.0, 44100.0})
    {
        SCOPED_TRACE(testing::Message() << "host " << host);
        auto dec = decoder_create(make_format(c_raw, 48000, 2, 16), host, 0.2);
        ASSERT_TRUE(dec);
        dec->follow_clock = true;
        const auto message = pcm16_message(2, 480, [](int ch, int i) { return (i * 31 + ch) % 30000; });
        outputs_t out(2, 4096);
        const unsigned blocks[] = {512, 441, 1, 1024, 64, 4096, 333};
        std::vector<std::string> allocations;
        double now = 1.0, next_message = 1.0;
        for (int k = 0; k < 6000; ++k)
        {
            const unsigned frames = k < 3000 ? 480 : blocks[static_cast<size_t>(k) % std::size(blocks)];
            const bool dry = k >= 5000 && k < 5040; // no message for a while
            // A loop, since one block can span several messages: 4096 frames at 48000 last 85 ms,
            // a message about 10 ms.
            while (next_message <= now)
            {
                if (!dry)
                {
                    dec->note_arrival(static_cast<uint64_t>(next_message * 1e6));
                    dec->decode_impl(message.data(), message.size());
                }
                // Advances in the dry spell too, so those messages are lost and not delivered in a
                // burst afterwards.
                next_message += 0.01 / 1.002;
            }
            const bool counted = k >= 3000;
            if (counted)
                alloc_counter::start();
            dec->pull(out.ptrs.data(), 2, frames, static_cast<uint64_t>(now * 1e6));
            if (counted)
            {
                const auto seen = alloc_counter::stop();
                allocations.insert(allocations.end(), seen.begin(), seen.end());
            }
            now += frames / host;
            // Checked on the last uncounted block: with the ratio still at 1, the counted pulls
            // might never exercise the drift stage.
            if (k == 2999)
                ASSERT_NE(dec->drift_ratio(), 1.0) << "not following yet";
        }
        EXPECT_TRUE(allocations.empty()) << join(allocations);
    }
}
