/*
 * Drives the player as a host would: the test renders blocks itself while the message loop is
 * pumped between steps, and compares what comes out with the samples written to the WAV. One long
 * scenario takes a single player through play to the end, replay, stop and replay after a stop, so
 * its owner's counts accumulate across steps. The remaining tests cover names that must not load
 * and the text of the play position.
 */
#include "receiver/recorder/audio_player.h"

#include <gtest/gtest.h>

#include "receiver/recorder/record_file.h"
#include "tests/receiver/recorder/player_test_util.h"
#include "tests/receiver/recorder/wav_test_util.h"
#include "tests/support/message_pump.h"
#include "tests/support/tr_temp_home.h"

#include <mutex>
#include <thread>

namespace
{
// Owner callbacks are counted only after this has run, since they arrive through the message loop.
void settle(int ms)
{
    sonvia_test::pump_messages(ms);
}
} // namespace

TEST(audio_player, plays_a_take_into_the_block_and_restarts_from_the_beginning)
{
    tr_temp_home_t home;
    write_wav(recordings_folder().getChildFile("take.wav"), 48000, 2, 24000);
    fake_owner_t owner;
    // Declared after its owner, so it is destroyed first and its pointer never outlives the owner.
    audio_player_t player(&owner);
    player.prepare_to_play(512, 48000);

    ASSERT_TRUE(player.load_file("take.wav"));
    EXPECT_EQ(player.num_channels(), 2);
    EXPECT_FALSE(player.is_playing());
    settle(300); // the read-ahead thread buffers the file; the waveform is drawn
    EXPECT_EQ(owner.pictures, 1);

    player.set_play_state(true);
    EXPECT_TRUE(player.is_playing());
    settle(50);
    EXPECT_EQ(owner.state_changes, 1);
    block_t block(2, 512);
    std::vector<std::vector<float>> heard(2);
    // The take's 24000 frames fill 46 blocks and 448 samples of the 47th. The limit of 100 makes a
    // player that never ends fail the test instead of hanging it.
    for (int i = 0; i < 100 && player.is_playing(); ++i)
    {
        block.render(player);
        for (int ch = 0; ch < 2; ++ch)
            heard[(size_t)ch].insert(heard[(size_t)ch].end(), block.data[(size_t)ch].begin(),
                                     block.data[(size_t)ch].end());
    }
    EXPECT_FALSE(player.is_playing()); // the end of the file stops it
    for (int ch = 0; ch < 2; ++ch)
    {
        ASSERT_GE(heard[(size_t)ch].size(), 24000u);
        // Past frame 24000 the rest of the last block must be silence; the tolerance is one 24-bit
        // step.
        for (size_t i = 0; i < heard[(size_t)ch].size(); ++i)
            ASSERT_NEAR(heard[(size_t)ch][i], i < 24000 ? test_sample(ch, (int64_t)i) : 0.0f, 1.0 / (1 << 23))
                << ch << " " << i;
    }
    settle(50);
    EXPECT_EQ(owner.state_changes, 2); // started, ended

    // Play again: from the file's start, then stop without the message thread waiting.
    player.set_play_state(true);
    settle(200);
    EXPECT_EQ(owner.state_changes, 3);
    block.render(player);
    for (int i = 0; i < 512; ++i)
        ASSERT_NEAR(block.data[0][(size_t)i], test_sample(0, i), 1.0 / (1 << 23)) << i;
    const auto before = std::chrono::steady_clock::now();
    player.set_play_state(false);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    // Playback may go on for some blocks after the request, so blocks are rendered until it ends.
    for (int i = 0; i < 200 && player.is_playing(); ++i)
    {
        block.render(player);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(player.is_playing());
    settle(100);
    EXPECT_EQ(owner.state_changes, 4);

    // Stopped in its middle, the take plays from its beginning again once that is read again.
    player.set_play_state(true);
    std::vector<float> heard_again;
    // Only the frames a render reports are kept, so empty blocks during the wait don't shift the
    // comparison.
    for (int i = 0; i < 5000 && heard_again.size() < 512; ++i)
    {
        const int n = block.render(player);
        heard_again.insert(heard_again.end(), block.data[0].begin(), block.data[0].begin() + n);
        if (n == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(heard_again.size(), 512u);
    for (int i = 0; i < 512; ++i)
        ASSERT_NEAR(heard_again[(size_t)i], test_sample(0, i), 1.0 / (1 << 23)) << i;
}

TEST(audio_player, opens_only_readable_recordings_of_the_folder)
{
    tr_temp_home_t home;
    write_wav(juce::File(juce::String(home.path.string())).getChildFile("outside.wav"), 48000, 1, 4800);
    recordings_folder().getChildFile("empty.wav").create();
    fake_owner_t owner;
    audio_player_t player(&owner);
    for (const char* name : {"../outside.wav", "missing.wav", "empty.wav", ""})
    {
        EXPECT_FALSE(player.load_file(name)) << name;
        EXPECT_EQ(player.num_channels(), 0);
        // A play request after a failed load must not start anything.
        player.set_play_state(true);
        EXPECT_FALSE(player.is_playing()) << name;
    }
}

TEST(audio_player, play_head_text)
{
    const struct
    {
        double seconds;
        // Fractions are cut, not rounded, hours wrap at 24 (90000 s is 25 h, shown as 01), and
        // negative times show as zero.
        const char* text;
    } rows[] = {{0, "00:00:00"}, {59.99, "00:00:59"}, {3661.5, "01:01:01"}, {90000, "01:00:00"}, {-3, "00:00:00"}};
    for (const auto& row : rows)
        EXPECT_EQ(play_time_text(row.seconds), row.text) << row.seconds;
}
