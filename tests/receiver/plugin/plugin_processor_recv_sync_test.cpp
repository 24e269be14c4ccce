// The receiver processor's sync switch while a session plays: a change restarts the session's
// playback from what arrives next; setting the switch to what it is changes nothing.

#include <algorithm>
#include <cmath>
#include <thread>

#include "tests/receiver/plugin/rc_proc_fixture.h"

namespace
{

struct plugin_processor_recv_sync_test : rc_proc_fixture_t
{
    // Runs both processors for `blocks` blocks of a sine; returns the receiver's loudest sample
    // of the last 10 blocks.
    float play(tr_test_plugin_t& tx, plugin_processor_recv_t& rx, int blocks)
    {
        constexpr int block = 480;
        juce::AudioBuffer<float> tb(2, block), rb(2, block);
        juce::MidiBuffer midi;
        float loudest = 0;
        for (int b = 0; b < blocks; ++b)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < block; ++i)
                    tb.setSample(ch, i, 0.4f * std::sin(0.0137f * float(sample + i)));
            sample += block;
            play_head.playing = true;
            tx.processBlock(tb, midi);
            play_head.samples += block;
            rb.clear();
            rx.processBlock(rb, midi);
            if (b >= blocks - 10)
                loudest = std::max(loudest, rb.getMagnitude(0, 0, block));
            std::this_thread::sleep_for(std::chrono::microseconds(9000)); // a little under real time
        }
        return loudest;
    }
    int64_t sample = 0;
};

TEST_F(plugin_processor_recv_sync_test, a_change_of_the_switch_restarts_the_sessions_playback)
{
    auto tx = make(false);
    prepare(*tx, 48000, 480);
    ASSERT_TRUE(connect(*tx, 2, 480));
    auto rx = make_receiver();
    prepare_rc(*rx, 48000, 480);
    const uint32_t id = rx->accept_session_link(link(), "");
    rx->start_connection(id);
    ASSERT_TRUE(eventually([&] { return connected(*rx); }));
    EXPECT_GT(play(*tx, *rx, 150), 0.1f);

    const auto client = rx->get_ws(id);
    ASSERT_TRUE(client);
    const auto dec = client->decoder();
    ASSERT_TRUE(dec);
    // The transmitter pauses: what the decoder holds stays there unless a reset empties it.
    const auto settle = [&]
    {
        return eventually(
            [&]
            {
                const uint64_t was = dec->write_position.load();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return was == dec->write_position.load();
            });
    };
    ASSERT_TRUE(settle());
    ASSERT_GT(dec->write_position.load(), dec->read_position.load());

    const bool initial = rx->is_sync_used();
    const struct
    {
        bool on;
        bool restarts;
    } steps[] = {{initial, false}, {!initial, true}, {!initial, false}, {initial, true}};
    for (const auto& s : steps)
    {
        SCOPED_TRACE(testing::Message() << "sync " << s.on);
        // Something queued before each change, so a restart shows.
        play(*tx, *rx, 20);
        ASSERT_TRUE(settle());
        ASSERT_GT(dec->write_position.load(), dec->read_position.load());
        const uint64_t queued = dec->write_position.load();
        rx->set_use_sync(s.on);
        EXPECT_EQ(rx->is_sync_used(), s.on);
        EXPECT_EQ(client->use_sync.load(), s.on);
        if (s.restarts)
        {
            // The next block plays none of what was queued...
            juce::AudioBuffer<float> rb(2, 480);
            juce::MidiBuffer midi;
            rb.clear();
            rx->processBlock(rb, midi);
            EXPECT_EQ(rb.getMagnitude(0, 0, 480), 0.0f);
            // ...and the rings start again with what arrives next.
            play(*tx, *rx, 5);
            EXPECT_TRUE(eventually([&] { return dec->write_position.load() < queued; }));
        }
        else
            EXPECT_EQ(dec->write_position.load(), queued);
    }

    // Playback goes on with what arrives after the restart.
    EXPECT_GT(play(*tx, *rx, 150), 0.1f);
    EXPECT_EQ(rx->get_ws(id), client);
}

} // namespace
