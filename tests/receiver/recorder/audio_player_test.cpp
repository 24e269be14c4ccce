#include "receiver/recorder/audio_player.h"

#include <gtest/gtest.h>

#include "receiver/recorder/record_file.h"
#include "tests/receiver/recorder/wav_test_util.h"
#include "tests/support/block_pacer.h"
#include "tests/support/eventually.h"
#include "tests/support/message_pump.h"
#include "tests/support/tr_temp_home.h"

#include <mutex>
#include <thread>

namespace
{
struct fake_owner_t : audio_player_helper_t
{
    std::atomic<int> state_changes{0};
    std::atomic<int> pictures{0};
    void update_playhead(const std::string&) override {}
    void draw_audio_thumbnails(thumbnail_buffer_t* buffer) override
    {
        if (buffer != nullptr)
            ++pictures;
    }
    void recorder_player_state_changed() override { ++state_changes; }
};

/// The processor's audio callback while a recording plays: C = the player's channel count,
/// the player renders into the block's channels.
struct block_t
{
    std::vector<std::vector<float>> data;
    std::vector<float*> ptrs;
    block_t(int channels, int frames) : data((size_t)channels, std::vector<float>((size_t)frames, 9.0f))
    {
        for (auto& d : data)
            ptrs.push_back(d.data());
    }
    /// The frames that came from the take.
    int render(audio_player_t& player)
    {
        for (auto& d : data)
            std::fill(d.begin(), d.end(), 0.0f); // the processor clears its outputs first
        return player.render(ptrs.data(), player.num_channels(), (int)data[0].size());
    }
};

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

// A take as wide and fast as takes come, 64 channels of float at 768 kHz (196 MB a second),
// played into a 48 kHz host from a disk that keeps up (a sparse file, read as silence): from the
// first block on, every block the host asks for in real time is full, while the waveform is
// worked out besides. Counted in blocks and frames.
TEST(audio_player, a_wide_fast_take_fills_every_block_while_its_waveform_is_computed)
{
    tr_temp_home_t home;
    constexpr int c_channels = 64;
    constexpr int c_rate = 768000;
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
        player.set_play_state(true);
        EXPECT_FALSE(player.is_playing()) << name;
    }
}

TEST(audio_player, play_head_text)
{
    const struct
    {
        double seconds;
        const char* text;
    } rows[] = {{0, "00:00:00"}, {59.99, "00:00:59"}, {3661.5, "01:01:01"}, {90000, "01:00:00"}, {-3, "00:00:00"}};
    for (const auto& row : rows)
        EXPECT_EQ(play_time_text(row.seconds), row.text) << row.seconds;
}
