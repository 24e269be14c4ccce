// The recorder on disks that do not answer at once: one write stalling for seconds now and then,
// every write slow, a stall longer than the FIFO lasts, a folder where no take can be made.
//
// Time is simulated: it is the audio the host has pushed. A write on the simulated disk returns
// once the host has pushed as much audio as the write takes; meanwhile the host plays on without
// waiting, as a host's audio thread does. Between writes the host waits until the recorder's
// thread has taken what waits, which it would have done in real time while the blocks played.
// So the test runs as fast as the machine allows, and a loaded machine changes nothing it checks.

#include "receiver/recorder/audio_recorder.h"

#include <gtest/gtest.h>

#include "common/logger.h"
#include "receiver/recorder/record_file.h"
#include "tests/receiver/recorder/recorder_test_util.h"
#include "tests/receiver/recorder/wav_test_util.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/tr_temp_home.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
/// A disk in simulated time. Every write takes `write_frames` of audio; from `first_stall` on,
/// once every `stall_every` frames of audio, one write of samples takes `stall_frames` instead.
struct sim_disk_t
{
    int64_t write_frames = 0;
    int64_t stall_frames = 0;
    int64_t first_stall = INT64_MAX;
    int64_t stall_every = INT64_MAX;

    std::mutex mx;
    std::condition_variable moved;
    int64_t pushed = 0;
    /// The write under way ends when `pushed` reaches it; -1: none under way.
    int64_t busy_until = -1;
    int64_t writes = 0, stalls = 0;
    bool released = false;

    take_write_t write_fn()
    {
        return [this](int fd, const void* data, size_t bytes, off_t at)
        {
            std::unique_lock<std::mutex> lk(mx);
            int64_t takes = write_frames;
            if (at > 0 && pushed >= first_stall)
            {
                takes = stall_frames;
                first_stall += stall_every;
                ++stalls;
            }
            ++writes;
            busy_until = pushed + takes;
            moved.notify_all();
            moved.wait(lk, [&] { return pushed >= busy_until || released; });
            busy_until = -1;
            moved.notify_all();
            lk.unlock();
            return pwrite(fd, data, bytes, at);
        };
    }
    /// A write is under way that still takes audio time. (One that takes none is under way only
    /// as long as the machine lets the recorder's thread run: the host waits for it, or a loaded
    /// machine would pass for a slow disk.)
    bool writing()
    {
        std::lock_guard<std::mutex> lk(mx);
        return busy_until > pushed;
    }
    void advance(int64_t frames)
    {
        std::lock_guard<std::mutex> lk(mx);
        pushed += frames;
        moved.notify_all();
    }
    /// Lets every write through at once (the test is ending).
    void release()
    {
        std::lock_guard<std::mutex> lk(mx);
        released = true;
        moved.notify_all();
    }
};

/// The host: pushes `frames` of test_sample from frame `first` in blocks of `block`. While no
/// write is under way it waits before a block until the FIFO holds less than `pace` frames.
/// `after_block`, when set, sees every block pushed and may end the pushing early. With
/// `allocations`, what the pushing allocated goes there.
void play(audio_recorder_t& rec, sim_disk_t& disk, int channels, double rate, int64_t first, int64_t frames, int block,
          uint64_t pace, const std::function<bool(int64_t pushed)>& after_block = {},
          std::vector<std::string>* allocations = nullptr)
{
    std::vector<std::vector<float>> data((size_t)channels, std::vector<float>((size_t)block));
    std::vector<const float*> ptrs;
    for (auto& d : data)
        ptrs.push_back(d.data());
    if (allocations != nullptr)
        alloc_counter::start();
    for (int64_t at = 0; at < frames; at += block)
    {
        const int n = (int)std::min<int64_t>(block, frames - at);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < n; ++i)
                data[(size_t)ch][(size_t)i] = test_sample(ch, first + at + i);
        while (!disk.writing() && rec.pending_frames() > pace)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        rec.push_block(ptrs.data(), channels, n, rate);
        disk.advance(n);
        if (after_block && !after_block(at + n))
            break;
    }
    if (allocations != nullptr)
        *allocations = alloc_counter::stop();
}

/// The FIFO the recorder's thread may leave waiting before it is woken, and a few blocks.
uint64_t pace_for(double, int block)
{
    return audio_recorder_t::c_wake_frames + 4 * (uint64_t)block;
}

/// One take of `frames` recorded through the simulated disk as a host plays it, then stopped;
/// the blocks it dropped.
uint64_t record_take(recorder_owner_t& owner, sim_disk_t& disk, int channels, double rate, int64_t frames, int block)
{
    audio_recorder_t rec(&owner, audio_recorder_t::c_header_interval, disk.write_fn());
    rec.set_record_request(true);
    play(rec, disk, channels, rate, 0, frames, block, pace_for(rate, block));
    EXPECT_TRUE(rec.record_request());
    // The host stops; time goes on, and with it a write under way.
    disk.release();
    rec.set_record_request(false);
    EXPECT_TRUE(eventually([&] { return owner.count() == 1; }));
    return rec.dropped_blocks();
}

struct log_to_file_t
{
    std::string path;
    explicit log_to_file_t(const tr_temp_home_t& home) : path((home.path / "log.txt").string())
    {
        lgr_init_t log;
        log.file_path = path;
        log.log_startup_line = false;
        lgr_init(log);
    }
    ~log_to_file_t() { lgr_init(lgr_init_t{}); }
    std::string text()
    {
        lgr_flush();
        return read_text(path);
    }
};
} // namespace

// A disk that answers at once but for one write now and then that stalls for seconds (a USB
// stick, a spinning disk busy with something else, a network folder): the FIFO holds more than
// any such stall, so the take goes on whole. Two stalls in every take, 30 s apart.
TEST(recorder_disk, a_write_stalling_for_seconds_costs_no_frame)
{
    struct row_t
    {
        double rate;
        int channels;
        double stall_s;
    };
    std::vector<row_t> rows;
    for (const double rate : {48000.0, 96000.0})
        for (const int channels : {2, 9})
            for (const double stall_s : {1.0, 2.0, 4.0})
                rows.push_back({rate, channels, stall_s});
    for (const row_t& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.channels) + " channels at " + std::to_string((int)row.rate) +
                     " Hz, stalls of " + std::to_string(row.stall_s) + " s");
        tr_temp_home_t home;
        recorder_owner_t owner;
        sim_disk_t disk;
        disk.stall_frames = (int64_t)(row.stall_s * row.rate);
        disk.first_stall = (int64_t)(1 * row.rate);
        disk.stall_every = (int64_t)(30 * row.rate);
        const int block = 512;
        // Long enough for the second stall to end within the take.
        const int64_t frames = (int64_t)((33 + row.stall_s) * row.rate);
        EXPECT_EQ(record_take(owner, disk, row.channels, row.rate, frames, block), 0u);
        EXPECT_EQ(disk.stalls, 2);
        ASSERT_EQ(owner.count(), 1u);
        const juce::File take = recording(owner.name(0));
        expect_signal(read_wav(take), row.channels, frames);
        take.deleteFile();
    }
}

// A disk whose every write takes 10 ms keeps up with 16 channels at 96 kHz: the FIFO goes to it
// in pieces of 256 KiB (about 230 ms of that stream each).
TEST(recorder_disk, every_write_taking_10_ms_keeps_up_with_16_channels_at_96_khz)
{
    tr_temp_home_t home;
    recorder_owner_t owner;
    sim_disk_t disk;
    const double rate = 96000;
    const int channels = 16, block = 480;
    disk.write_frames = 960; // 10 ms
    const int64_t frames = (int64_t)(10 * rate);
    EXPECT_EQ(record_take(owner, disk, channels, rate, frames, block), 0u);
    // Each write takes what waits (up to 256 KiB), so while one is under way the next gathers:
    // far fewer writes than blocks.
    EXPECT_LT(disk.writes, frames / block / 2);
    ASSERT_EQ(owner.count(), 1u);
    expect_signal(read_wav(recording(owner.name(0))), channels, frames);
}

// A stall longer than the FIFO lasts: the first block that does not fit ends the take, and
// recording is off at once, while the disk still holds the write, so the window shows it within
// its next look. Once the disk answers, the take is written whole up to that block, with a true
// header, and the log says so once. The audio thread neither waits nor allocates meanwhile.
TEST(recorder_disk, a_stall_longer_than_the_fifo_ends_the_take_whole_and_recording_at_once)
{
    struct row_t
    {
        double rate;
        int channels;
    };
    for (const row_t row : {row_t{48000, 2}, row_t{96000, 9}})
    {
        SCOPED_TRACE(std::to_string(row.channels) + " channels at " + std::to_string((int)row.rate) + " Hz");
        tr_temp_home_t home;
        log_to_file_t log(home);
        recorder_owner_t owner;
        sim_disk_t disk;
        disk.first_stall = 0; // the first write of samples
        disk.stall_every = INT64_MAX / 2;
        disk.stall_frames = (int64_t)(8 * row.rate);
        const int block = 512;
        audio_recorder_t rec(&owner, audio_recorder_t::c_header_interval, disk.write_fn());
        rec.set_record_request(true);

        int64_t kept = -1;
        bool off_while_stalled = false;
        std::vector<std::string> allocations;
        play(
            rec, disk, row.channels, row.rate, 0, (int64_t)(7 * row.rate), block, pace_for(row.rate, block),
            [&](int64_t pushed)
            {
                if (rec.dropped_blocks() == 0)
                    return true;
                kept = pushed - block;
                off_while_stalled = !rec.record_request() && disk.writing();
                return false;
            },
            &allocations);
        EXPECT_TRUE(allocations.empty()) << allocations.size() << " allocations, first by " << allocations.front();
        ASSERT_GT(kept, 0) << "no block was lost";
        EXPECT_EQ(rec.dropped_blocks(), 1u);
        EXPECT_TRUE(off_while_stalled);
        // At least the FIFO's seconds, and at most the small one's frames more.
        EXPECT_GE(kept, (int64_t)audio_recorder_t::buffer_frames(row.rate));
        EXPECT_LE(kept, (int64_t)audio_recorder_t::buffer_frames(row.rate) + audio_recorder_t::c_start_frames);

        // The host plays on until the disk answers; nothing more is recorded.
        play(rec, disk, row.channels, row.rate, kept + block, (int64_t)(4 * row.rate), block,
             pace_for(row.rate, block));
        ASSERT_TRUE(eventually([&] { return owner.count() == 1; }));
        EXPECT_FALSE(rec.record_request());
        const std::string text = log.text();
        EXPECT_EQ(count_of(text, "does not keep up"), 1u) << text;
        EXPECT_EQ(count_of(text, "not recorded"), 0u) << text;
        const juce::File take = recording(owner.name(0));
        expect_signal(read_wav(take), row.channels, kept);
        EXPECT_EQ(take.getSize(), 104 + kept * 3 * row.channels);

        // Asked again, the recorder records a whole take.
        rec.set_record_request(true);
        play(rec, disk, row.channels, row.rate, 0, (int64_t)row.rate, block, pace_for(row.rate, block));
        disk.release();
        rec.set_record_request(false);
        ASSERT_TRUE(eventually([&] { return owner.count() == 2; }));
        expect_signal(read_wav(recording(owner.name(1))), row.channels, (int64_t)row.rate);
    }
}

// Where no take can be made (here a file stands where the recordings folder should be), the
// recorder tries once, turns recording off, says why in the log once, and tries nothing more
// until asked again.
TEST(recorder_disk, a_take_that_cannot_be_made_is_tried_once_and_turns_recording_off)
{
    tr_temp_home_t home;
    log_to_file_t log(home);
    ASSERT_TRUE(recordings_folder().getParentDirectory().createDirectory());
    ASSERT_TRUE(recordings_folder().replaceWithText("not a folder"));
    recorder_owner_t owner;
    audio_recorder_t rec(&owner);
    rec.set_record_request(true);
    push_signal(rec, 2, 0, 4800, 480, 48000);
    ASSERT_TRUE(eventually([&] { return !rec.record_request() && owner.count() == 1; }));
    // Two seconds of blocks more: nothing is tried again.
    push_signal(rec, 2, 4800, 96000, 480, 48000);
    EXPECT_EQ(owner.files_asked.load(), 1);
    EXPECT_EQ(owner.name(0), juce::String());
    const std::string text = log.text();
    EXPECT_EQ(count_of(text, "cannot record into"), 1u) << text;
    EXPECT_EQ(count_of(text, "Not a directory"), 1u) << text;

    // Asked again, one more attempt.
    rec.set_record_request(true);
    push_signal(rec, 2, 0, 4800, 480, 48000);
    ASSERT_TRUE(eventually([&] { return !rec.record_request() && owner.count() == 2; }));
    EXPECT_EQ(owner.files_asked.load(), 2);
}
