// The audio thread's way to its client's decoder: a decoder is never let go while a block
// holds it, and is let go once no block does.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "receiver/client/audio_decoder_slot.h"

namespace
{
// The slot never touches a decoder: stand-ins at distinct addresses do.
struct fake_decoders_t
{
    std::array<std::byte, 64> storage{};
    decoder_t* at(size_t i) { return reinterpret_cast<decoder_t*>(&storage[i]); }
};
} // namespace

TEST(audio_decoder_slot, a_block_holds_the_decoder_it_took_until_it_ends)
{
    fake_decoders_t d;
    audio_decoder_slot_t slot;
    EXPECT_EQ(slot.begin_use(), nullptr);
    slot.end_use();

    slot.publish(d.at(0));
    EXPECT_EQ(slot.begin_use(), d.at(0));
    // Replaced during the block: the old one is still held, the new one is not.
    slot.publish(d.at(1));
    EXPECT_TRUE(slot.may_be_in_use(d.at(0)));
    EXPECT_FALSE(slot.may_be_in_use(d.at(1)));
    slot.end_use();
    EXPECT_FALSE(slot.may_be_in_use(d.at(0)));

    // The next block takes the new one; none at all after the connection closed.
    EXPECT_EQ(slot.begin_use(), d.at(1));
    slot.end_use();
    slot.publish(nullptr);
    EXPECT_EQ(slot.begin_use(), nullptr);
    EXPECT_FALSE(slot.may_be_in_use(nullptr));
    slot.end_use();
}

TEST(audio_decoder_slot, a_decoder_let_go_between_replacements_is_never_the_one_a_block_holds)
{
    // One thread plays blocks, another replaces the decoder as fast as it can and lets every
    // replaced one go as soon as the slot allows: a block must never find its decoder gone.
    constexpr size_t c_decoders = 64;
    fake_decoders_t d;
    std::array<std::atomic<bool>, c_decoders> alive{};
    for (auto& a : alive)
        a.store(true);
    audio_decoder_slot_t slot;
    slot.publish(d.at(0));

    std::atomic<bool> stop{false};
    std::atomic<int> gone_while_held{0};
    std::thread audio(
        [&]
        {
            while (!stop.load())
            {
                if (decoder_t* const held = slot.begin_use())
                {
                    const auto i = size_t(reinterpret_cast<std::byte*>(held) - d.storage.data());
                    for (int k = 0; k < 8; ++k)
                        if (!alive[i].load())
                            gone_while_held.fetch_add(1);
                }
                slot.end_use();
            }
        });

    std::vector<size_t> retired;
    size_t current = 0;
    for (int round = 0; round < 100000; ++round)
    {
        // A new decoder, often at the address of one let go before.
        const size_t next = (current + 1 + size_t(round) % 3) % c_decoders;
        if (next == current || std::find(retired.begin(), retired.end(), next) != retired.end())
            continue;
        alive[next].store(true);
        slot.publish(d.at(next));
        retired.push_back(current);
        current = next;
        for (auto it = retired.begin(); it != retired.end();)
        {
            if (!slot.may_be_in_use(d.at(*it)))
            {
                alive[*it].store(false);
                it = retired.erase(it);
            }
            else
                ++it;
        }
    }
    stop.store(true);
    audio.join();
    EXPECT_EQ(gone_while_held.load(), 0);
}
