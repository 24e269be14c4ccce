// The process-wide time line of the receivers.

#include "receiver/sync/sync.h"

#include <gtest/gtest.h>

namespace
{
// The defaults suit a plain clock: no latency, a block of 512 samples and no restart, so a step
// names only what it is about.
p2s_clock_t clock_of(const char* daw, int64_t smp, uint64_t time_us, uint64_t latency_us = 0, int32_t bs = 512,
                     bool restart = false)
{
    p2s_clock_t c;
    c.daw = daw;
    c.smp = smp;
    c.time_us = time_us;
    c.latency_us = latency_us;
    c.bs = bs;
    c.restart = restart;
    return c;
}
} // namespace

TEST(sync, clock_sequences)
{
    // Only the addresses of these two count; they stand for two plug-in instances as user keys.
    int user_a = 0, user_b = 0;
    struct step_t
    {
        // The steps share one sync_t and run in order, so each expected value builds on the anchor
        // and pending_delta left by the step before.
        const char* what;
        p2s_clock_t clock;
        int rate;
        void* user;
        uint64_t expected;
        // These three are the state of entry A after the call, not before it.
        int64_t anchor_sample;
        uint64_t anchor_time_us;
        int64_t pending_delta;
    };
    // While the sample moves forward, the result is anchor time plus samples since the anchor, and
    // the clock's own time is ignored: 48000 samples at 48000 give 5000000 + 1000000. When it
    // stands or falls back, the anchor moves on by pending_delta plus one block: the fourth step
    // adds 480 samples, 10000 us, to 6010666.
    const step_t steps[] = {
        {"first clock of a DAW", clock_of("A", 1000, 5000000, 2500), 48000, nullptr, 4997500, 1000, 5000000, 0},
        {"forward: anchor stays", clock_of("A", 49000, 7777777), 48000, nullptr, 6000000, 1000, 5000000, 48000},
        // 5000000 + (512 + 48000) x 1000000 / 48000 = 6010666 (the fraction dropped)
        {"standing: one block on", clock_of("A", 1000, 1), 48000, nullptr, 6010666, 1000, 6010666, 0},
        {"jump back: one block on", clock_of("A", 0, 1, 0, 480), 48000, nullptr, 6020666, 0, 6020666, 0},
        {"rate 0: unchanged, no latency", clock_of("A", 99, 123, 100), 0, nullptr, 123, 0, 6020666, 0},
        {"received restart re-anchors", clock_of("A", 500, 9000000, 0, 512, true), 48000, nullptr, 9000000, 500,
         9000000, 0},
        {"second received restart keeps the anchor", clock_of("A", 700, 9500000, 0, 512, true), 48000, nullptr, 9000000,
         500, 9000000, 0},
        {"a user's restart always re-anchors", clock_of("A", 800, 9900000, 0, 512, true), 48000, &user_a, 9900000, 800,
         9900000, 0},
        {"a second instance joins the entry", clock_of("A", 800 + 48000, 1, 0), 48000, &user_b, 10900000, 800, 9900000,
         48000},
        {"latency above the time gives 0", clock_of("A", 800 + 96000, 1, 99999999), 48000, nullptr, 0, 800, 9900000,
         96000},
        {"relay counters far apart: clamped, not wrapped", clock_of("A", INT64_MAX, 1), 1, nullptr, UINT64_MAX, 800,
         9900000, INT64_MAX - 800},
        {"a jump back after that: clamped too", clock_of("A", INT64_MIN, 1, 0, INT32_MIN), 48000, nullptr, UINT64_MAX,
         INT64_MIN, UINT64_MAX, 0},
        {"restart", clock_of("A", 0, 1000, 0, 512, true), 48000, &user_a, 1000, 0, 1000, 0},
        {"a negative block: clamped at 0", clock_of("A", 0, 1, 0, INT32_MIN), 48000, nullptr, 0, 0, 0, 0},
    };
    sync_t sync;
    for (const step_t& s : steps)
    {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(sync.sync_adjust(s.clock, s.rate, s.user), s.expected);
        const sync_t::daw_t& e = sync.daws.at("A");
        EXPECT_EQ(e.anchor_sample, s.anchor_sample);
        EXPECT_EQ(e.anchor_time_us, s.anchor_time_us);
        EXPECT_EQ(e.pending_delta, s.pending_delta);
    }
    // The null user of the received clocks is not counted, and the entry lives until the last of
    // its users is removed.
    EXPECT_EQ(sync.daws.at("A").users.size(), 2u);
    sync.sync_daw_user_remove("A", &user_a);
    EXPECT_EQ(sync.daws.count("A"), 1u);
    sync.sync_daw_user_remove("A", &user_b);
    EXPECT_EQ(sync.daws.count("A"), 0u);
}

TEST(sync, received_clocks_use_their_channels_rate)
{
    sync_t sync;
    const shared::sess_n_output_t key{"sess", "out"};
    // Unknown channel: the time comes back unchanged and the key is registered with rate 0.
    EXPECT_EQ(sync.sync_adjust(key, clock_of("T", 0, 1000, 10)), 1000u);
    EXPECT_EQ(sync.channels.count(key), 1u);
    shared::audio_format format;
    format.sample_rate = 44100.9;
    sync.sync_create_channel(key, format);
    // Had the call at rate 0 left an anchor at time 1000, this standing sample would give one
    // block after it instead of its own time.
    EXPECT_EQ(sync.sync_adjust(key, clock_of("T", 0, 1000000)), 1000000u);
    // The rate is cut to 44100, so 44100 samples are exactly one second; at 44100.9 the sum would
    // fall about 20 us short.
    EXPECT_EQ(sync.sync_adjust(key, clock_of("T", 44100, 5)), 2000000u);
    EXPECT_TRUE(sync.daws.at("T").users.empty());
    sync.sync_remove_channel(key);
    EXPECT_EQ(sync.channels.count(key), 0u);
}

TEST(sync, the_last_client_leaving_forgets_everything)
{
    sync_t sync;
    sync.sync_client_added();
    sync.sync_client_added();
    sync.sync_create_channel({"s", "o"}, {});
    sync.sync_adjust(clock_of("A", 1, 1), 48000, nullptr);
    sync.sync_client_removed();
    // This entry has no user, yet it stays while one client is left.
    EXPECT_EQ(sync.daws.size(), 1u);
    sync.sync_client_removed();
    EXPECT_TRUE(sync.daws.empty());
    EXPECT_TRUE(sync.channels.empty());
    EXPECT_EQ(sync.client_count, 0);
    EXPECT_EQ(&kx_sync_cx(), &kx_sync_cx());
}
