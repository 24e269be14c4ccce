// The recorder's and the player's threads while nothing records or plays: they wait for work
// instead of waking on a timer, and still take a record start and a play start at once.

#include "receiver/recorder/audio_player.h"
#include "receiver/recorder/audio_recorder.h"

#include <gtest/gtest.h>

#include "receiver/recorder/record_file.h"
#include "tests/receiver/recorder/wav_test_util.h"
#include "tests/support/eventually.h"
#include "tests/support/thread_wakeups.h"
#include "tests/support/tr_temp_home.h"

#include <mutex>
#include <thread>

namespace
{
using namespace std::chrono_literals;

const char* const c_recorder_thread = "sv-rc-recorder";
const char* const c_player_thread = "sv-rc-player";

struct owner_t : audio_recorder_helper_t, audio_player_helper_t
{
    std::mutex mx;
    std::vector<juce::String> takes;

    void update_records(const juce::String& name) override
    {
        std::lock_guard<std::mutex> lk(mx);
        takes.push_back(name);
    }
    juce::File get_record_file() override { return ::get_record_file({true, "Idle", false, ""}, 1714575789); }
    void update_playhead(const std::string&) override {}
    void draw_audio_thumbnails(thumbnail_buffer_t*) override {}
    void recorder_player_state_changed() override {}

    std::vector<juce::String> taken()
    {
        std::lock_guard<std::mutex> lk(mx);
        return takes;
    }
};

// Wake-ups of both threads over `time`.
std::pair<uint64_t, uint64_t> wakeups_over(std::chrono::milliseconds time)
{
    const auto before = sonvia::test::read_thread_activity();
    std::this_thread::sleep_for(time);
    const auto after = sonvia::test::read_thread_activity();
    return {sonvia::test::wakeups_of(before, after, c_recorder_thread),
            sonvia::test::wakeups_of(before, after, c_player_thread)};
}

// Once both threads have settled (a load still reads ahead and draws the waveform), a whole
// second passes without either of them waking.
void expect_both_asleep(const char* when)
{
    EXPECT_TRUE(eventually([] { return wakeups_over(200ms) == std::pair<uint64_t, uint64_t>{0, 0}; })) << when;
    const auto [recorder, player] = wakeups_over(1000ms);
    EXPECT_EQ(recorder, 0u) << when;
    EXPECT_EQ(player, 0u) << when;
}
} // namespace

TEST(recorder_player_idle, threads_sleep_while_idle_and_take_work_at_once)
{
    tr_temp_home_t home;
    write_wav(recordings_folder().getChildFile("take.wav"), 48000, 2, 24000);
    owner_t owner;
    audio_recorder_t recorder(&owner);
    audio_player_t player(&owner);
    player.prepare_to_play(512, 48000);
    // Each thread names itself as it starts.
    ASSERT_TRUE(eventually(
        []
        {
            size_t recorders = 0, players = 0;
            for (const auto& [tid, thread] : sonvia::test::read_thread_activity())
            {
                recorders += thread.name == c_recorder_thread;
                players += thread.name == c_player_thread;
            }
            return recorders == 1 && players == 1;
        }));
    expect_both_asleep("nothing loaded");

    ASSERT_TRUE(player.load_file("take.wav"));
    expect_both_asleep("a recording loaded, read ahead and drawn");

    // A record start: the sleeping recorder opens the take and writes what the audio thread
    // pushes; the stop closes it.
    recorder.set_record_request(true);
    std::vector<std::vector<float>> data(2, std::vector<float>(480));
    const float* ptrs[2] = {data[0].data(), data[1].data()};
    for (int b = 0; b < 50; ++b)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 480; ++i)
                data[(size_t)ch][(size_t)i] = test_sample(ch, b * 480 + i);
        recorder.push_block(ptrs, 2, 480, 48000);
    }
    recorder.set_record_request(false);
    ASSERT_TRUE(eventually([&] { return owner.taken().size() == 1; }));
    const wav_content_t wav = read_wav(recordings_folder().getChildFile(owner.taken()[0]));
    ASSERT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.samples[0].size(), 24000u);

    // A play start: the first block already holds the file's beginning, as before the player
    // slept.
    player.set_play_state(true);
    std::vector<std::vector<float>> out(2, std::vector<float>(512, 0.0f));
    float* outs[2] = {out[0].data(), out[1].data()};
    player.render(outs, 2, 512);
    for (int i = 0; i < 512; ++i)
        ASSERT_NEAR(out[0][(size_t)i], test_sample(0, i), 1.0 / (1 << 23)) << i;
    for (int b = 0; b < 100 && player.is_playing(); ++b)
        player.render(outs, 2, 512);
    EXPECT_FALSE(player.is_playing()); // the end of the file stops it

    expect_both_asleep("after a take and a playback");
}

// A take of a day (25 GB claimed, a sparse file) costs the player's thread nothing once its
// first picture's bars are made: it sleeps, using no CPU time, however much of the take is left.
TEST(recorder_player_idle, a_day_long_take_loaded_costs_no_cpu_once_drawn)
{
    tr_temp_home_t home;
    ASSERT_TRUE(write_sparse_wav(recordings_folder().getChildFile("day.wav"), 2, 48000, 24, false, 86400LL * 48000));
    owner_t owner;
    audio_player_t player(&owner);
    player.prepare_to_play(512, 48000);
    ASSERT_TRUE(player.load_file("day.wav"));
    ASSERT_TRUE(eventually([&] { return player.work_counts().bars_computed >= 100; }));

    const auto player_over = [](std::chrono::milliseconds time)
    {
        const auto before = sonvia::test::read_thread_activity();
        std::this_thread::sleep_for(time);
        return sonvia::test::activity_by_name(before, sonvia::test::read_thread_activity())[c_player_thread];
    };
    EXPECT_TRUE(eventually([&] { return player_over(200ms).cpu_ns == 0; }));
    const sonvia::test::thread_activity_t second = player_over(1000ms);
    EXPECT_EQ(second.cpu_ns, 0u);
    EXPECT_EQ(second.voluntary, 0u);
}
