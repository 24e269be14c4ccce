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
constexpr uint64_t t0 = 1'700'000'000'000'000ull; // an arbitrary time on the meter clock, µs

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
    m.feed(t0 + 10'000); // second update: times are the clock's from here on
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

namespace
{
void expect_same_channel(const channel& a, const channel& b, size_t i)
{
    EXPECT_EQ(a.level_db, b.level_db) << "channel " << i;
    EXPECT_EQ(a.hold_db, b.hold_db) << "channel " << i;
    EXPECT_EQ(a.peak_db, b.peak_db) << "channel " << i;
    EXPECT_EQ(a.block_max, b.block_max) << "channel " << i;
    EXPECT_EQ(a.block_min, b.block_min) << "channel " << i;
    EXPECT_EQ(a.hold_time, b.hold_time) << "channel " << i;
    EXPECT_EQ(a.peak_time, b.peak_time) << "channel " << i;
    EXPECT_EQ(a.last_update, b.last_update) << "channel " << i;
}
} // namespace

// Extremes left by the audio thread and turned into levels by a reader give, block for block,
// what the immediate update gives, whenever the reader comes: after every block, after a few,
// after many (ballistics, hold steps and the overall extremes alike).
TEST(meter, block_peaks_read_later_give_the_levels_of_the_immediate_update)
{
    struct block_t
    {
        uint64_t at;
        float left, right;
    };
    // A loud start, a step down, silence long enough for the hold to drop, a negative peak, a NaN.
    std::vector<block_t> blocks;
    for (int i = 0; i < 40; ++i)
    {
        const float v = i < 5 ? 0.9f : i < 12 ? 0.1f : i < 30 ? 0.0f : i == 31 ? -0.7f : 0.02f;
        blocks.push_back({t0 + uint64_t(i) * 100'000, v, i == 33 ? std::numeric_limits<float>::quiet_NaN() : v / 2});
    }
    for (const size_t read_every : {size_t(1), size_t(3), size_t(40)})
    {
        SCOPED_TRACE(read_every);
        meter_fixture_t now(2, 64), later(2, 64);
        for (size_t k = 0; k < blocks.size(); ++k)
        {
            for (meter_fixture_t* m : {&now, &later})
            {
                m->fill(0, blocks[k].left);
                m->fill(1, blocks[k].right);
            }
            now.feed(blocks[k].at);
            push_block_peaks(later.info, later.ptrs.data(), 2, 64, blocks[k].at);
            if ((k + 1) % read_every == 0)
            {
                const std::unique_lock<std::mutex> lock = lock_for_reading(later.info);
                for (size_t i = 0; i < 2; ++i)
                    expect_same_channel(now.ch(i), later.ch(i), i);
                EXPECT_EQ(now.info.overall_max, later.info.overall_max);
                EXPECT_EQ(now.info.overall_min, later.info.overall_min);
            }
        }
    }
}

// A reader that comes after more blocks than the ring holds reads the newest ones only; the
// state it reads is theirs (nothing older sticks as a stale peak), and blocks written while it
// was away are neither read twice nor lost afterwards.
TEST(meter, a_late_reader_reads_the_newest_blocks)
{
    meter_fixture_t m(1, 16);
    m.fill(0, 1.0f);
    push_block_peaks(m.info, m.ptrs.data(), 1, 16, t0); // full scale, then far more quiet blocks than kept
    m.fill(0, 0.01f);
    for (int i = 1; i <= 3 * c_pending_blocks; ++i)
        push_block_peaks(m.info, m.ptrs.data(), 1, 16, t0 + uint64_t(i) * 10'000);
    {
        const std::unique_lock<std::mutex> lock = lock_for_reading(m.info);
        EXPECT_NEAR(m.ch(0).level_db, -40.0f, 0.01f);
        EXPECT_NEAR(m.ch(0).hold_db, -40.0f, 0.01f) << "the full-scale block is older than the ring";
        EXPECT_EQ(m.info.overall_max, 0.01f);
        EXPECT_EQ(m.ch(0).last_update, t0 + uint64_t(3 * c_pending_blocks) * 10'000);
    }
    m.fill(0, 0.5f);
    push_block_peaks(m.info, m.ptrs.data(), 1, 16, t0 + 10'000'000);
    const std::unique_lock<std::mutex> lock = lock_for_reading(m.info);
    EXPECT_EQ(m.ch(0).block_max, 0.5f);
    EXPECT_EQ(m.ch(0).last_update, t0 + 10'000'000);
}

// The first window to open starts from the floor: neither the levels and peaks it held when the
// last window closed nor blocks left unread then are shown. A second window changes nothing.
TEST(meter, the_first_reader_starts_from_the_floor)
{
    meter_fixture_t m(1, 16);
    m.fill(0, 1.0f);
    m.feed(t0); // held levels, as the transmitter's immediate update leaves them
    push_block_peaks(m.info, m.ptrs.data(), 1, 16, t0 + 10'000); // and a block nobody read
    {
        const reader_t first(&m.info);
        EXPECT_TRUE(is_read(m.info));
        EXPECT_FALSE(m.info.above_floor.load());
        {
            const std::unique_lock<std::mutex> lock = lock_for_reading(m.info);
            EXPECT_EQ(m.ch(0).level_db, c_floor_db);
            EXPECT_EQ(m.ch(0).hold_db, c_floor_db);
            EXPECT_EQ(m.ch(0).peak_db, c_floor_db);
            EXPECT_EQ(m.info.overall_max, 0.0f);
        }
        m.fill(0, 0.01f);
        push_block_peaks(m.info, m.ptrs.data(), 1, 16, t0 + 20'000);
        const reader_t second(&m.info);
        const std::unique_lock<std::mutex> lock = lock_for_reading(m.info);
        EXPECT_NEAR(m.ch(0).hold_db, -40.0f, 0.01f) << "the quiet block, and only it";
        EXPECT_NEAR(m.ch(0).peak_db, -40.0f, 0.01f);
    }
    EXPECT_FALSE(is_read(m.info));
}

// The audio thread writes while a reader folds: every block is read once or passed over whole
// (never torn), and the reader never waits on the writer nor the writer on the reader.
TEST(meter, block_peaks_and_a_reader_on_two_threads)
{
    meter_fixture_t m(2, 32);
    std::atomic<bool> stop{false};
    std::thread audio(
        [&]
        {
            std::vector<float> a(32), b(32);
            const float* ptrs[2] = {a.data(), b.data()};
            for (int i = 0; i < 20000; ++i)
            {
                // Both channels carry the same value, so a torn block would show as a difference.
                const float v = float(i % 1000) / 1000.0f;
                std::fill(a.begin(), a.end(), v);
                std::fill(b.begin(), b.end(), v);
                push_block_peaks(m.info, ptrs, 2, 32, t0 + uint64_t(i) * 700);
            }
            stop = true;
        });
    int reads = 0;
    while (!stop.load() || reads == 0)
    {
        const std::unique_lock<std::mutex> lock = lock_for_reading(m.info);
        EXPECT_EQ(m.ch(0).block_max, m.ch(1).block_max);
        ++reads;
    }
    audio.join();
    EXPECT_GT(reads, 0);
}
