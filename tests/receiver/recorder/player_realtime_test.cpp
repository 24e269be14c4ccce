// The player against the wall clock: a host asks for its blocks in real time while the player's
// thread reads a take ahead and works out its waveform. Run alone, so that other tests do not
// take the time the player's thread is given.

#include "receiver/recorder/audio_player.h"

#include <gtest/gtest.h>

#include "receiver/recorder/record_file.h"
#include "tests/receiver/recorder/player_test_util.h"
#include "tests/receiver/recorder/wav_test_util.h"
#include "tests/support/block_pacer.h"
#include "tests/support/eventually.h"
#include "tests/support/tr_temp_home.h"

// A take as wide as takes come, 64 channels of float at 384 kHz (98 MB a second), played into
// a 48 kHz host from a disk that keeps up (a sparse file, read as silence): from the first block
// on, every block the host asks for in real time is full, while the waveform is worked out
// besides. Counted in blocks and frames.
TEST(audio_player, a_wide_fast_take_fills_every_block_while_its_waveform_is_computed)
{
    tr_temp_home_t home;
    constexpr int c_channels = 64;
    constexpr int c_rate = 384000;
    constexpr int c_block = 512;
    ASSERT_TRUE(
        write_sparse_wav(recordings_folder().getChildFile("wide.wav"), c_channels, c_rate, 32, true, 20 * c_rate));
    fake_owner_t owner;
    audio_player_t player(&owner);
    player.prepare_to_play(c_block, 48000);
    ASSERT_TRUE(player.load_file("wide.wav"));
    // The waveform starts once the read-ahead holds the take's beginning.
    ASSERT_TRUE(eventually([&] { return player.work_counts().bytes_read > 0; }));
    const thumbnail_work_t before = player.work_counts();

    player.set_play_state(true);
    block_t block(c_channels, c_block);
    int64_t asked = 0;
    int64_t heard = 0;
    int blocks = 0;
    int short_blocks = 0;
    sonvia::test::block_pacer_t pacer(48000);
    pacer.start(0);
    pacer.settle(
        [&]
        {
            const int n = block.render(player);
            ++blocks;
            short_blocks += n < c_block ? 1 : 0;
            heard += n;
            asked += c_block;
        },
        asked, [&] { return asked >= 2 * 48000; }, std::chrono::seconds(20));
    EXPECT_EQ(blocks, 188);
    EXPECT_EQ(short_blocks, 0);
    EXPECT_EQ(heard, asked);
    EXPECT_TRUE(player.is_playing());
    EXPECT_GT(player.work_counts().bytes_read, before.bytes_read); // the waveform went on meanwhile
}
