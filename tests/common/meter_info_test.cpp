#include "common/meter_info.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace mtr;

namespace
{
constexpr uint64_t t0 = 1'700'000'000'000'000ull; // an arbitrary wall-clock time, µs

struct meter_fixture_t
{
    meter_info_t info;
    std::vector<std::vector<float>> blocks;
    std::vector<const float*> ptrs;

    meter_fixture_t(int channels, int block_len)
    {
        set_num_channels(info, channels);
        blocks.assign(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(block_len), 0.0f));
        for (auto& b : blocks)
            ptrs.push_back(b.data());
    }
    void fill(size_t ch, float v) { std::fill(blocks[ch].begin(), blocks[ch].end(), v); }
    void feed(uint64_t now, int count = -1, int first = 0)
    {
        update_meters_at(info, ptrs.data(), count < 0 ? static_cast<int>(ptrs.size()) : count, first,
                         static_cast<int>(blocks[0].size()), now);
    }
    const channel& ch(size_t i) const { return info.channels[i]; }
};
} // namespace

TEST(meter, ballistics_after_a_full_scale_block)
{
    meter_fixture_t m(1, 480);
    m.fill(0, 1.0f);
    m.feed(t0);
    m.feed(t0 + 10'000); // second update: times are wall-clock from here on
    EXPECT_FLOAT_EQ(m.ch(0).level_db, 0.0f);
    EXPECT_FLOAT_EQ(m.ch(0).hold_db, 0.0f);

    struct step_t
    {
        uint64_t at;
        float level, hold, peak;
    };
    m.fill(0, 0.0f);
    const uint64_t t1 = t0 + 10'000;
    const step_t steps[] = {
        {t1 + 500'000, -5.9f, 0.0f, 0.0f},  // the level falls 11.8 dB/s; the held peak stays
        {t1 + 800'000, -9.44f, 0.0f, 0.0f}, // not yet 0.8 s + 1 µs
        // the held peak drops 11.8 dB in one step, then follows the higher level
        {t1 + 800'001, -9.440012f, -9.440012f, 0.0f},
        // the maximum follows the held peak once 2 s old
        {t1 + 2'000'001, -23.600014f, -21.240013f, -21.240013f},
        {t1 + 2'810'002, -33.158028f, -33.040012f, -21.240013f},
        {t1 + 4'810'003, -56.758041f, -44.840012f, -44.840012f},
    };
    for (const auto& s : steps)
    {
        m.feed(s.at);
        SCOPED_TRACE(s.at - t1);
        EXPECT_NEAR(m.ch(0).level_db, s.level, 1e-3);
        EXPECT_NEAR(m.ch(0).hold_db, s.hold, 1e-3);
        EXPECT_NEAR(m.ch(0).peak_db, s.peak, 1e-3);
    }
}

TEST(meter, block_values_and_ceiling)
{
    meter_fixture_t m(2, 4);
    m.blocks[0] = {0.5f, 4.0f, -0.25f, 0.0f};
    m.blocks[1] = {-0.5f, -0.75f, 0.1f, 0.0f};
    m.feed(t0);
    EXPECT_FLOAT_EQ(m.ch(0).level_db, 12.0f);
    EXPECT_FLOAT_EQ(m.ch(0).block_max, 4.0f);
    EXPECT_FLOAT_EQ(m.ch(0).block_min, -0.25f);
    EXPECT_NEAR(m.ch(1).level_db, 20.0 * std::log10(0.75), 1e-4);
    EXPECT_FLOAT_EQ(m.info.overall_max, 4.0f);
    EXPECT_FLOAT_EQ(m.info.overall_min, -0.75f);

    m.blocks[0] = {0.0001f, 0.0f, 0.0f, 0.0f}; // below the -72 dB floor
    m.blocks[1] = {0.0f, 0.0f, 0.0f, 0.0f};
    m.feed(t0 + 1'000'000);
    EXPECT_NEAR(m.ch(0).level_db, 0.2f, 1e-5); // 12 - 11.8: the fall wins over the floor block
    EXPECT_FLOAT_EQ(m.info.overall_max, 4.0f); // only a reader resets these
    EXPECT_FLOAT_EQ(m.info.overall_min, -0.75f);
}

// The block's extremes are found several samples at a time: every length
// (whole steps and leftovers) and every position of the extreme must give
// what a plain running max and min from 0 gives, NaN passed over.
TEST(meter, block_extremes_at_every_length_and_position)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (int length = 1; length <= 40; ++length)
        for (int at = 0; at < length; ++at)
            for (const float odd : {0.9f, -0.8f, nan, inf, -inf, -0.0f})
            {
                meter_fixture_t m(1, length);
                for (int i = 0; i < length; ++i)
                    m.blocks[0][size_t(i)] = 0.01f * float((i * 7) % 5) - 0.02f; // within [-0.02, 0.02]
                m.blocks[0][size_t(at)] = odd;
                float want_max = 0.0f, want_min = 0.0f;
                for (const float x : m.blocks[0])
                {
                    want_max = std::max(want_max, x);
                    want_min = std::min(want_min, x);
                }
                m.feed(t0);
                SCOPED_TRACE(testing::Message() << "length " << length << " at " << at << " value " << odd);
                ASSERT_EQ(m.ch(0).block_max, want_max);
                ASSERT_EQ(m.ch(0).block_min, want_min);
                ASSERT_FALSE(std::signbit(m.ch(0).block_max));
            }
}

TEST(meter, channel_range_and_first_update)
{
    meter_fixture_t m(4, 480);
    for (size_t c = 0; c < 4; ++c)
        m.fill(c, 0.5f);
    m.feed(t0, 2, 3); // first 3, count 2 on four channels: only channel 3
    for (size_t c = 0; c < 3; ++c)
        EXPECT_EQ(m.ch(c).last_update, 0u) << c;
    EXPECT_EQ(m.ch(3).last_update, t0);

    m.feed(t0, 2, 4);                                     // first beyond the channels: nothing
    m.feed(t0, 0, 0);                                     // no channels: nothing
    update_meters_at(m.info, m.ptrs.data(), 4, 0, 0, t0); // no samples: nothing
    EXPECT_EQ(m.ch(0).last_update, 0u);

    set_num_channels(m.info, 5);
    EXPECT_EQ(m.info.num_channels, 5);
    EXPECT_EQ(m.ch(3).last_update, t0); // existing channels keep their values
    EXPECT_EQ(m.ch(4).last_update, 0u);
    update_meters_at(m.info, nullptr, 1, 4, 480, t0 + 5'000'000);
    EXPECT_FLOAT_EQ(m.ch(4).level_db, -72.0f); // decay only, never below the floor

    // A channel's first update counts the block's duration: 480 at 48 kHz = 10 ms.
    meter_fixture_t fresh(1, 480);
    fresh.info.sample_rate = 48000.0;
    fresh.fill(0, 0.5f);
    fresh.feed(t0);
    EXPECT_EQ(fresh.ch(0).hold_time, 10'000u);
    EXPECT_EQ(fresh.ch(0).last_update, t0);
}

TEST(meter, decay_call_without_samples)
{
    meter_fixture_t m(1, 1);
    m.fill(0, 1.0f);
    m.feed(t0);
    m.feed(t0 + 1);
    update_meters_at(m.info, nullptr, 1, 0, 1, t0 + 1 + 250'000);
    EXPECT_NEAR(m.ch(0).level_db, -2.95f, 1e-4);
    EXPECT_FLOAT_EQ(m.ch(0).block_max, 0.0f);
    const float* null_channel[] = {nullptr};
    update_meters_at(m.info, null_channel, 1, 0, 1, t0 + 1 + 500'000);
    EXPECT_NEAR(m.ch(0).level_db, -5.9f, 1e-4);
}

TEST(meter, clock_stepping_back_counts_as_no_time)
{
    meter_fixture_t m(1, 1);
    m.fill(0, 1.0f);
    m.feed(t0);
    m.feed(t0 + 1'000);
    m.fill(0, 0.0f);
    m.feed(t0 - 5'000'000);
    EXPECT_FLOAT_EQ(m.ch(0).level_db, 0.0f);
    EXPECT_FLOAT_EQ(m.ch(0).hold_db, 0.0f);
    EXPECT_EQ(m.ch(0).last_update, t0 + 1'000);
}

TEST(meter, audio_update_skips_instead_of_waiting_for_a_reader)
{
    meter_fixture_t m(1, 8);
    m.fill(0, 0.5f);
    {
        std::lock_guard<std::mutex> reader(m.info.mutex);
        std::atomic<bool> done{false};
        std::thread audio(
            [&]
            {
                m.feed(t0);
                done = true;
            });
        audio.join(); // returns although the reader holds the lock
        EXPECT_TRUE(done);
    }
    EXPECT_EQ(m.ch(0).last_update, 0u); // that refresh was skipped
    m.feed(t0 + 1'000);
    EXPECT_EQ(m.ch(0).last_update, t0 + 1'000);
}
