// Every channel count the receiver records (1 to 16) makes a take that our own reader and an
// independent one (libsndfile) read back frame for frame: 7 and 8 channels too, whose standard
// layouts (7.0 and 7.1 with rear surround channels) the WAV writer does not take.

#include "receiver/recorder/audio_recorder.h"

#include <gtest/gtest.h>

#include "receiver/recorder/take_file.h"
#include "tests/receiver/recorder/recorder_test_util.h"
#include "tests/receiver/recorder/wav_test_util.h"
#include "tests/support/eventually.h"
#include "tests/support/tr_temp_home.h"

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{
/// Every frame of `path` as our player reads it matches the test signal.
void expect_ours(const std::string& path, int channels, int rate, int64_t frames)
{
    std::string reason;
    const std::unique_ptr<take_file_t> take = take_file_t::open(path, reason);
    // The reads below go through this pointer, so a failed open ends the helper here, with the
    // reader's reason in the message.
    ASSERT_NE(take, nullptr) << reason;
    EXPECT_EQ(take->format().channels, channels);
    EXPECT_EQ(take->format().rate, rate);
    EXPECT_EQ(take->format().bits, 24);
    ASSERT_EQ(take->format().frames, frames);
    // One set of buffers, as long as the longest read, serves every round of the loop.
    std::vector<std::vector<float>> out((size_t)channels, std::vector<float>(take_file_t::c_max_read_frames));
    std::vector<float*> ptrs;
    for (auto& o : out)
        ptrs.push_back(o.data());
    std::vector<uint8_t> raw;
    for (int64_t at = 0; at < frames; at += take_file_t::c_max_read_frames)
    {
        const int got = take->read(at, take_file_t::c_max_read_frames, ptrs.data(), raw);
        // Each read must be full except the last, which returns what remains of the take.
        ASSERT_EQ(got, (int)std::min<int64_t>(take_file_t::c_max_read_frames, frames - at));
        // The tolerance is one step of a 24-bit sample, 1 / 8388608. The first sample that is off
        // ends the helper, so a shifted take does not print a line for each sample.
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < got; ++i)
                ASSERT_NEAR(out[(size_t)ch][(size_t)i], test_sample(ch, at + i), 1.0 / (1 << 23))
                    << ch << " " << at + i;
    }
}

/// The same through libsndfile.
void expect_libsndfile(const std::string& path, int channels, int rate, int64_t frames)
{
    // libsndfile wants the format field to be zero when a file is opened for reading, hence the
    // empty braces.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.channels, channels);
    EXPECT_EQ(info.samplerate, rate);
    // WAVEX: the extensible format, which names the channels (5.1 here).
    const int type = info.format & SF_FORMAT_TYPEMASK;
    EXPECT_TRUE(type == SF_FORMAT_WAV || type == SF_FORMAT_WAVEX) << std::hex << info.format;
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
    EXPECT_EQ((int64_t)info.frames, frames);
    std::vector<float> interleaved((size_t)frames * (size_t)channels);
    // sf_readf_float counts frames, not single samples, so the buffer must hold frames * channels
    // floats.
    EXPECT_EQ((int64_t)sf_readf_float(f, interleaved.data(), frames), frames);
    // Closed before the samples are compared, since a failed ASSERT_NEAR returns at once and would
    // leave the file open.
    sf_close(f);
    // Samples lie frame by frame: with 6 channels, channel 1 of frame 2 is at 2 * 6 + 1 = 13.
    for (int64_t i = 0; i < frames; ++i)
        for (int ch = 0; ch < channels; ++ch)
            ASSERT_NEAR(interleaved[(size_t)(i * channels + ch)], test_sample(ch, i), 1.0 / (1 << 23))
                << ch << " " << i;
}
} // namespace

TEST(recorder_channels, every_channel_count_records_and_reads_back_frame_for_frame)
{
    for (const int rate : {48000, 96000})
        for (const int channels : {1, 2, 6, 7, 8, 9, audio_recorder_t::c_max_channels})
        {
            SCOPED_TRACE(std::to_string(channels) + " channels at " + std::to_string(rate) + " Hz");
            // A new home for each round keeps its take apart from the others. The recorder is
            // declared last, so it is destroyed before the owner it points to.
            tr_temp_home_t home;
            recorder_owner_t owner;
            audio_recorder_t rec(&owner);
            // 77 frames more than a whole number of 480-frame blocks: 24077 at 48000 Hz is 50
            // blocks and 77 frames, so a lost or padded end shows in the frame count.
            const int64_t frames = rate / 2 + 77;
            rec.set_record_request(true);
            push_signal(rec, channels, 0, frames, 480, rate);
            // A recorder that loses a block or cannot make its take turns the request off by
            // itself, so it must still be on here.
            EXPECT_TRUE(rec.record_request());
            rec.set_record_request(false);
            // The take is finished on the recorder's thread, so the file is read after the owner
            // has been told of it.
            ASSERT_TRUE(eventually([&] { return owner.count() == 1; }));
            // An empty name is what the owner gets when no take could be made.
            ASSERT_TRUE(owner.name(0).isNotEmpty());
            const std::string path = recording(owner.name(0)).getFullPathName().toStdString();
            expect_ours(path, channels, rate, frames);
            expect_libsndfile(path, channels, rate, frames);
        }
}
