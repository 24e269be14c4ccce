#include "receiver/recorder/audio_recorder.h"

#include <gtest/gtest.h>

#include "common/logger.h"
#include "receiver/recorder/audio_player.h"
#include "receiver/recorder/record_file.h"
#include "receiver/recorder/take_format.h"
#include "tests/receiver/recorder/recorder_test_util.h"
#include "tests/receiver/recorder/wav_test_util.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/eventually.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/file_text.h"
#include "tests/support/tr_temp_home.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace
{
/// A player's owner that shows nothing.
struct quiet_player_owner_t : audio_player_helper_t
{
    void update_playhead(const std::string&) override {}
    void draw_audio_thumbnails(thumbnail_buffer_t*) override {}
    void recorder_player_state_changed() override {}
};

/// A take the recorder ended by itself (a full or slow disk) is reported once, and the record
/// control shows recording off; a take that did not end is stopped, so the test goes on.
void expect_take_ended_by_itself(audio_recorder_t& rec, recorder_owner_t& owner)
{
    const bool ended = eventually([&] { return owner.count() == 1; }, std::chrono::seconds(5));
    EXPECT_TRUE(ended);
    EXPECT_FALSE(rec.record_request());
    if (!ended)
    {
        rec.set_record_request(false);
        ASSERT_TRUE(eventually([&] { return owner.count() == 1; }));
    }
}

/// The header of a mono or stereo take: 24-bit, no metadata.
constexpr int64_t c_take_header_bytes = 104;

/// What a take's file at `path` holds at this moment, as a host killed now would leave it: the
/// frames its header names (0 when it names none) and the whole frames of data after it.
struct take_extent_t
{
    int64_t named = 0;
    int64_t held = 0;
};

take_extent_t take_extent(const std::string& path, int channels)
{
    take_extent_t extent;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st
    {
    };
    if (fd < 0 || fstat(fd, &st) != 0)
    {
        if (fd >= 0)
            close(fd);
        return extent;
    }
    take_format_t format;
    const auto read = [fd](int64_t offset, void* into, int64_t bytes)
    { return (int64_t)pread(fd, into, (size_t)bytes, (off_t)offset); };
    if (check_take(read, st.st_size, format).empty())
        extent.named = format.frames;
    extent.held = std::max<int64_t>(0, st.st_size - c_take_header_bytes) / (3 * channels);
    close(fd);
    return extent;
}
} // namespace

TEST(audio_recorder, take_is_a_24_bit_wav_of_what_was_pushed)
{
    tr_temp_home_t home;
    recorder_owner_t owner;
    audio_recorder_t rec(&owner);
    rec.set_record_request(true);
    // 3 s of 6 channels at 48000 Hz in odd blocks: the FIFO wraps many times.
    push_signal(rec, 6, 0, 144000, 487, 48000);
    rec.set_record_request(false);
    ASSERT_TRUE(eventually([&] { return owner.count() == 1; }));
    EXPECT_EQ(rec.dropped_blocks(), 0u);
    EXPECT_TRUE(owner.name(0).startsWith("Live streampath_thru 2024-05-01 ")) << owner.name(0);
    const wav_content_t wav = read_wav(recording(owner.name(0)));
    EXPECT_EQ(wav.rate, 48000);
    expect_signal(wav, 6, 144000);
}

TEST(audio_recorder, takes_of_at_most_0_3_s_are_deleted)
{
    tr_temp_home_t home;
    recorder_owner_t owner;
    audio_recorder_t rec(&owner);
    const struct
    {
        int frames;
        bool kept;
    } rows[] = {{13230, false}, {13231, true}, {1, false}};
    for (size_t i = 0; i < std::size(rows); ++i)
    {
        rec.set_record_request(true);
        push_signal(rec, 2, 0, rows[i].frames, 512, 44100);
        rec.set_record_request(false);
        ASSERT_TRUE(eventually([&] { return owner.count() == i + 1; }));
        const juce::String name = owner.name(i);
        EXPECT_EQ(name.isNotEmpty(), rows[i].kept) << rows[i].frames;
        if (rows[i].kept)
            expect_signal(read_wav(recording(name)), 2, rows[i].frames);
    }
    // Only the kept take is left in the folder.
    EXPECT_EQ(recordings_folder().getNumberOfChildFiles(juce::File::findFiles), 1);
}

TEST(audio_recorder, rate_change_starts_a_new_take_and_same_named_takes_are_both_kept)
{
    tr_temp_home_t home;
    recorder_owner_t owner;
    audio_recorder_t rec(&owner);
    rec.set_record_request(true);
    push_signal(rec, 2, 0, 22050, 441, 44100);
    push_signal(rec, 1, 0, 24000, 480, 48000);
    rec.set_record_request(false);
    ASSERT_TRUE(eventually([&] { return owner.count() == 2; }));
    ASSERT_NE(owner.name(0), owner.name(1));
    const wav_content_t first = read_wav(recording(owner.name(0)));
    const wav_content_t second = read_wav(recording(owner.name(1)));
    EXPECT_EQ(first.rate, 44100);
    expect_signal(first, 2, 22050);
    EXPECT_EQ(second.rate, 48000);
    expect_signal(second, 1, 24000);
}

// Whatever the sender names its session and output, every take is written, and takes of the
// same second keep their number and extension within the file system's 255 bytes.
TEST(audio_recorder, takes_with_long_and_multi_byte_names_are_written)
{
    const juce::String e_acute = juce::CharPointer_UTF8("\xc3\xa9");
    const juce::String clef = juce::CharPointer_UTF8("\xf0\x9d\x84\x9e"); // 4 bytes
    const record_source_t sources[] = {
        {true, "Live", true, "Output " + juce::String::repeatedString("o", 300)},
        {true, juce::String::repeatedString(e_acute, 200), true, "Output " + juce::String::repeatedString(clef, 100)},
        {true, juce::String::repeatedString(clef, 100), false, ""},
        {true, juce::String::repeatedString("s", 40), true, "Output " + juce::String::repeatedString(e_acute, 300)},
    };
    for (const record_source_t& source : sources)
    {
        SCOPED_TRACE(source.session_name.substring(0, 8) + "/" + source.output_name.substring(0, 10));
        tr_temp_home_t home;
        recorder_owner_t owner;
        owner.source = source;
        audio_recorder_t rec(&owner);
        for (size_t take = 0; take < 3; ++take)
        {
            rec.set_record_request(true);
            push_signal(rec, 2, 0, 24000, 480, 48000);
            rec.set_record_request(false);
            ASSERT_TRUE(eventually([&] { return owner.count() == take + 1; }));
            const juce::String name = owner.name(take);
            ASSERT_TRUE(name.isNotEmpty());
            EXPECT_LE(name.getNumBytesAsUTF8(), 255u) << name;
            if (take == 0)
                EXPECT_TRUE(name.endsWith(".wav") && !name.contains(" (")) << name;
            else
                EXPECT_TRUE(name.endsWith(" (" + juce::String(take + 1) + ").wav")) << name;
            EXPECT_TRUE(juce::CharPointer_UTF8::isValidString(name.toRawUTF8(), 1000)) << name;
            expect_signal(read_wav(recording(name)), 2, 24000);
        }
        EXPECT_EQ(recordings_folder().getNumberOfChildFiles(juce::File::findFiles), 3);
    }
}

TEST(audio_recorder, stop_from_another_thread_while_the_audio_thread_pushes)
{
    tr_temp_home_t home;
    recorder_owner_t owner;
    auto rec = std::make_unique<audio_recorder_t>(&owner);
    rec->set_record_request(true);
    std::atomic<bool> pushing{true};
    std::thread window(
        [&]
        {
            while (pushing)
            {
                rec->stop_recording(false);
                std::this_thread::sleep_for(std::chrono::milliseconds(7));
            }
        });
    for (int64_t at = 0; at < 96000; at += 2560)
    {
        push_signal(*rec, 2, at, 2560, 256, 48000);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pushing = false;
    window.join();
    rec->set_record_request(false);
    // Every take reported is a whole WAV file; the take still open at destruction is finished.
    ASSERT_TRUE(eventually([&] { return rec->pending_frames() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rec.reset();
    int kept = 0;
    for (size_t i = 0; i < owner.count(); ++i)
        if (owner.name(i).isNotEmpty())
        {
            const wav_content_t wav = read_wav(recording(owner.name(i)));
            EXPECT_EQ(wav.bits, 24);
            EXPECT_EQ(wav.channels, 2);
            ++kept;
        }
    EXPECT_EQ(recordings_folder().getNumberOfChildFiles(juce::File::findFiles), kept);
}

TEST(audio_recorder, destruction_finishes_the_open_take_without_calling_the_owner)
{
    tr_temp_home_t home;
    recorder_owner_t owner;
    {
        audio_recorder_t rec(&owner);
        rec.set_record_request(true);
        push_signal(rec, 2, 0, 24000, 480, 48000);
    }
    EXPECT_EQ(owner.count(), 0u);
    const auto files = recordings_folder().findChildFiles(juce::File::findFiles, false);
    ASSERT_EQ(files.size(), 1);
    expect_signal(read_wav(files[0]), 2, 24000);
}

namespace
{
/// Starts rc_record_take_child with every write of its take stalling `stall_ms`, kills it as a
/// crashing host dies once it has played 2.5 s, and checks what it left: the take reads whole
/// but for at most its last second of what was played, and its header names all the data in
/// the file but at most a second.
void kill_a_recording_host(int stall_ms)
{
    tr_temp_home_t home; // the child records under this HOME
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char path[] = SONVIA_RECORD_TAKE_CHILD;
    std::string stall = std::to_string(stall_ms);
    char* argv[] = {path, stall.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    ASSERT_EQ(spawned, 0);

    // Read what it had pushed when it was killed.
    int64_t pushed = 0;
    bool killed = false;
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    {
        text.append(buf, (size_t)n);
        const size_t end = text.rfind('\n');
        if (end == std::string::npos)
            continue;
        pushed = std::stoll(text.substr(text.rfind('\n', end - 1) + 1));
        text.erase(0, end + 1);
        if (!killed && pushed >= 120000)
            killed = kill(pid, SIGKILL) == 0;
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    const juce::Array<juce::File> takes = recordings_folder().findChildFiles(juce::File::findFiles, false);
    ASSERT_EQ(takes.size(), 1);
    const take_extent_t extent = take_extent(takes[0].getFullPathName().toStdString(), 2);
    EXPECT_LE(extent.held - extent.named, 48000) << "named " << extent.named << ", held " << extent.held;
    const wav_content_t wav = read_wav(takes[0]);
    EXPECT_EQ(wav.rate, 48000);
    ASSERT_FALSE(wav.samples.empty());
    const int64_t frames = (int64_t)wav.samples[0].size();
    EXPECT_GE(frames, pushed - 48000) << "pushed " << pushed;
    EXPECT_LE(frames, pushed);
    expect_signal(wav, 2, frames);

    // The receiver's own player takes it too.
    quiet_player_owner_t player_owner;
    audio_player_t player(&player_owner);
    EXPECT_TRUE(player.load(takes[0]));
}
} // namespace

// On a disk whose every write takes longer than a block lasts (10.7 ms here: a busy drive, a
// network share, a USB stick), the header must be written again all the same. Both disks keep up
// with the stream: a stalled write takes half a second of audio in 15 ms. The header is rewritten at least every 0.5 s
// and a write, so it names all but about 0.5 s of what was played (0.48 to 0.51 s measured,
// also with two cores kept busy): the second's bound leaves the rest for a loaded machine's
// scheduling.
TEST(audio_recorder, a_take_cut_by_a_killed_host_reads_whole_but_for_its_last_second)
{
    for (const int stall_ms : {0, 15})
    {
        SCOPED_TRACE("writes stalling " + std::to_string(stall_ms) + " ms");
        kill_a_recording_host(stall_ms);
    }
}

// The same slow disk while the take records: at every write, the file is what a host killed at
// that moment would leave.
TEST(audio_recorder, the_header_follows_a_slow_disk_while_the_take_records)
{
    tr_temp_home_t home;
    recorder_owner_t owner;
    std::atomic<int64_t> looks{0}, worst{0};
    audio_recorder_t rec(&owner, audio_recorder_t::c_header_interval,
                         [&](int fd, const void* data, size_t bytes, off_t at)
                         {
                             // No write is under way: the file is as a kill would leave it.
                             const take_extent_t now = take_extent("/proc/self/fd/" + std::to_string(fd), 2);
                             worst = std::max(worst.load(), now.held - now.named);
                             ++looks;
                             std::this_thread::sleep_for(std::chrono::milliseconds(15));
                             return pwrite(fd, data, bytes, at);
                         });
    rec.set_record_request(true);
    // 2 s of stereo at 48000 Hz, pushed as fast as the FIFO stays under a second: the header's
    // bound is in frames, so it holds however fast the test runs.
    push_signal(rec, 2, 0, 96000, 512, 48000);
    rec.set_record_request(false);
    ASSERT_TRUE(eventually([&] { return owner.count() == 1; }));
    // Pieces of 256 KiB or half a second's audio, each followed by the header: a dozen looks.
    EXPECT_GE(looks.load(), 8);
    EXPECT_LE(worst.load(), 48000);
    EXPECT_EQ(rec.dropped_blocks(), 0u);
    expect_signal(read_wav(recording(owner.name(0))), 2, 96000);
}

namespace
{
/// Makes the recordings folder's disk fill up at a given size, and later have room again.
struct disk_filler_t
{
    virtual ~disk_filler_t() = default;
    virtual void make_room() = 0;
};

/// The take's file may not grow past a size.
struct quota_t final : disk_filler_t
{
    file_size_limit_t limit;
    explicit quota_t(rlim_t bytes) : limit(bytes) {}
    void make_room() override { limit.lift(); }
};

/// A file system of `bytes` (whole pages) mounted on `folder`, in a mount namespace of this
/// test's own so no other process sees it.
struct small_disk_t final : disk_filler_t
{
    std::string at;
    bool mounted = false;

    small_disk_t(const juce::File& folder, size_t bytes) : at(folder.getFullPathName().toStdString())
    {
        const std::string size = "size=" + std::to_string(bytes);
        mounted = private_mounts() && mount("tmpfs", at.c_str(), "tmpfs", 0, size.c_str()) == 0;
    }
    /// Mounts made from here on are this test's own.
    static bool private_mounts()
    {
        return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
    /// Whether this process may mount a file system here (root, and not in a container that
    /// forbids it).
    static bool can_mount()
    {
        char dir[] = "/tmp/sonvia-mount-XXXXXX";
        if (!private_mounts() || mkdtemp(dir) == nullptr)
            return false;
        const bool ok = mount("tmpfs", dir, "tmpfs", 0, "size=4k") == 0;
        if (ok)
            umount2(dir, MNT_DETACH);
        rmdir(dir);
        return ok;
    }
    /// Leaves no room at all: a file in a folder of its own takes every free byte.
    void fill()
    {
        const juce::File other = juce::File(at).getChildFile("other");
        other.createDirectory();
        juce::FileOutputStream out(other.getChildFile("file"));
        const std::vector<char> page(4096, 1);
        while (out.write(page.data(), page.size()) && out.getStatus().wasOk())
        {
        }
    }
    void make_room() override { mount("tmpfs", at.c_str(), "tmpfs", MS_REMOUNT, "size=16m"); }
    ~small_disk_t() override
    {
        if (mounted)
            umount2(at.c_str(), MNT_DETACH);
    }
};

/// A take recorded until its disk (made by `disk`) fills up, `disk_bytes` into the take's file
/// (0: at once). The take must end by itself with recording off, the log must name `error`
/// once, and the file must hold what reached the disk, read whole; then, with room again, the
/// next take must record as any take does.
void record_until_the_disk_fills(const std::function<std::unique_ptr<disk_filler_t>()>& disk_for_take,
                                 int64_t disk_bytes, int channels, int block, const char* error)
{
    const int64_t frame_bytes = 3 * channels;
    tr_temp_home_t home;
    const std::string log_path = (home.path / "log.txt").string();
    lgr_init_t log;
    log.file_path = log_path;
    log.log_startup_line = false;
    lgr_init(log);
    ASSERT_TRUE(recordings_folder().createDirectory());
    std::unique_ptr<disk_filler_t> disk = disk_for_take();

    recorder_owner_t owner;
    audio_recorder_t rec(&owner);
    rec.set_record_request(true);
    // 10 s of audio: far more than the disk takes.
    push_signal(rec, channels, 0, 480000, block, 48000);
    // The take ends by itself and the record control shows it: nothing more is tried.
    ASSERT_NO_FATAL_FAILURE(expect_take_ended_by_itself(rec, owner));
    lgr_flush();
    const std::string text = read_text(log_path);
    EXPECT_EQ(count_of(text, "cannot write"), 1u) << text;
    EXPECT_EQ(count_of(text, error), 1u) << text;

    const auto files = recordings_folder().findChildFiles(juce::File::findFiles, false);
    if (disk_bytes == 0)
    {
        // Nothing of it could be written: no file is left that no reader opens.
        EXPECT_EQ(owner.name(0), juce::String());
        EXPECT_EQ(files.size(), 0);
    }
    else
    {
        ASSERT_EQ(files.size(), 1);
        const juce::File take = recording(owner.name(0));
        const wav_content_t wav = read_wav(take);
        ASSERT_EQ(wav.channels, channels);
        const int64_t frames = (int64_t)wav.samples[0].size();
        // All the disk took but at most a second, every frame as pushed, and nothing past what
        // the header names but the pad byte after an odd length.
        EXPECT_GE(frames, (disk_bytes - c_take_header_bytes) / frame_bytes - 48000);
        expect_signal(wav, channels, frames);
        EXPECT_EQ(take.getSize(), c_take_header_bytes + frames * frame_bytes + ((frames * frame_bytes) & 1));
        quiet_player_owner_t player_owner;
        audio_player_t player(&player_owner);
        EXPECT_TRUE(player.load(take));
    }

    // With room again, the next take records as any take does.
    disk->make_room();
    rec.set_record_request(true);
    push_signal(rec, channels, 0, 48000, block, 48000);
    rec.set_record_request(false);
    ASSERT_TRUE(eventually([&] { return owner.count() == 2; }));
    ASSERT_NE(owner.name(1), juce::String());
    expect_signal(read_wav(recording(owner.name(1))), channels, 48000);
    disk.reset();
    lgr_init(lgr_init_t{});
}
} // namespace

// A file that may grow no further, as under a quota: any machine can make one.
TEST(audio_recorder, a_take_past_its_quota_ends_and_keeps_what_reached_the_disk)
{
    struct case_t
    {
        const char* name;
        int channels;
        int block;
    };
    // Mono in odd blocks ends on an odd length, which takes a pad byte.
    for (const case_t c : {case_t{"stereo", 2, 480}, case_t{"mono, odd blocks", 1, 481}})
    {
        SCOPED_TRACE(c.name);
        record_until_the_disk_fills([] { return std::make_unique<quota_t>(1 << 20); }, 1 << 20, c.channels, c.block,
                                    "File too large");
    }
}

// A file system that fills up, mid-take or before the take's header: where this test may mount.
TEST(audio_recorder, a_take_on_a_full_file_system_ends_and_keeps_what_reached_the_disk)
{
    if (!small_disk_t::can_mount())
        GTEST_SKIP() << "this test may not mount a file system here";
    for (const bool full_at_start : {false, true})
    {
        SCOPED_TRACE(full_at_start ? "full before the take" : "fills mid-take");
        record_until_the_disk_fills(
            [&]
            {
                auto small = std::make_unique<small_disk_t>(recordings_folder(), (size_t)1 << 20);
                EXPECT_TRUE(small->mounted);
                if (full_at_start)
                    small->fill();
                return small;
            },
            full_at_start ? 0 : 1 << 20, 2, 480, "No space left on device");
    }
}
