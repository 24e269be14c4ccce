// AAC encoder: ADTS framing, output rates, message layout and schedule, and a
// round trip through libavcodec's decoder reading our ADTS stream.

#include "common/logger.h"
#include "common/adts.h"
#include "transmitter/codec/encoder_aac_avcodec.h"
#include "transmitter/codec/encoder_mt.h"

#include "tests/transmitter/codec/encoder_test_util.h"
#include "tests/support/adts_test_decoder.h"

// Drives the AAC encoder with synthetic planar signals and checks the bytes, counts and delays it
// reports. Most tests go through feed, which pushes the signal block by block and cuts out_bytes
// into messages by packet_sizes; a sink then inspects the ADTS headers or hands the message to the
// decoder. Reading a message follows a fixed order: has_data_to_send, data_lock, read,
// data_was_sent. The last two tests put an encoder behind encoder_mt_t, where output surfaces one
// encode_samples call later than inline.
extern "C"
{
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <thread>

using encoder_test::make_format;
using encoder_test::planar_signal_t;

namespace
{
constexpr int c_aac = 2;

// Puts the 13-bit frame length, header included, back together: two bits from h[3], eight from
// h[4], the top three from h[5]. For the bytes 0x80 0x26 0x60 that is 0 + (0x26 << 3 = 304) +
// (0x60 >> 5 = 3) = 307.
int adts_length(const uint8_t* h)
{
    return ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
}

using adts_decoder_t = sonvia::test::adts_test_decoder_t;

// Feeds `signal` in blocks of the given sizes (cycled) and hands every
// message to `sink`.
template <typename sink_t>
void feed(encoder& enc, const planar_signal_t& signal, const std::vector<int>& blocks, sink_t sink)
{
    const int total = static_cast<int>(signal.data[0].size());
    for (int offset = 0, k = 0; offset < total; ++k)
    {
        // The last block is cut to what is left, so the signal is never read past its end.
        const int n = std::min(blocks[static_cast<size_t>(k) % blocks.size()], total - offset);
        auto ptrs = signal.at(offset);
        enc.encode_samples(ptrs.data(), n);
        // Has to come before the continue: a block that completes no message must still move the
        // offset, or the loop would feed the same audio for ever.
        offset += n;
        if (!enc.has_data_to_send())
            continue;
        enc.data_lock();
        size_t at = 0;
        // Messages lie back to back in out_bytes and packet_sizes gives only their lengths, so the
        // start of each one is the sum of the sizes before it.
        for (int32_t size : enc.packet_sizes)
        {
            sink(enc.out_bytes.data() + at, size);
            at += static_cast<size_t>(size);
        }
        // Nothing is flushed at the end of the signal, so a frame the codec still holds back never
        // reaches the sink. Expected counts in the tests allow for that.
        enc.data_was_sent();
    }
}
} // namespace

// adts_write_header takes the payload length and adds its own 7 bytes, so 300 is written as 307.
// The third byte carries the sampling index shifted by two (3 gives 0x0c, 4 gives 0x10), and the
// channel configuration starts at the top of the fourth (2 gives 0x80).
TEST(adts, header_bytes)
{
    uint8_t h[7];
    adts_write_header(h, 300, 3, 2); // frame length 307 = 0x133
    EXPECT_EQ(std::vector<uint8_t>(h, h + 7), (std::vector<uint8_t>{0xff, 0xf1, 0x0c, 0x80, 0x26, 0x60, 0x00}));
    // 8184 + 7 = 8191 = 0x1fff, so each length bit is set: the 3 in 0x43, the whole 0xff and the
    // top three bits of 0xe0.
    adts_write_header(h, 8184, 4, 1); // the largest length the 13 bits hold
    EXPECT_EQ(std::vector<uint8_t>(h, h + 7), (std::vector<uint8_t>{0xff, 0xf1, 0x10, 0x43, 0xff, 0xe0, 0x00}));
    EXPECT_EQ(adts_length(h), 8191);
}

TEST(adts, sample_rate_index_table)
{
    // 44100.9 shows that a rate with a fraction still finds the entry of its whole number.
    const std::pair<double, int> table[] = {{96000, 0}, {88200, 1}, {48000, 3}, {44100, 4}, {22050, 7}, {44100.9, 4}};
    for (const auto& entry : table)
        EXPECT_EQ(adts_sample_rate(entry.first), entry.second) << entry.first;
    // 32000 is refused here as well, which is why the encoder test below expects a 32000 Hz host
    // to be converted to 44100 Hz.
    for (double rate : {32000.0, 46000.0, 0.0})
    {
        try
        {
            adts_sample_rate(rate);
            ADD_FAILURE() << rate;
        }
        catch (const std::runtime_error& e)
        {
            // The message carries the rate as an integer, without the decimals std::to_string
            // would give a double.
            EXPECT_EQ(std::string(e.what()),
                      "adts_sample_rate - cannot map sample rate to AAC ADTS value. Sample Rate is: " +
                          std::to_string(static_cast<int>(rate)));
        }
    }
}

TEST(encoder_aac, output_rate_and_sampling_index_follow_the_host_rate)
{
    struct case_t
    {
        double host;
        double output;
        int index;
        bool resampled;
    };
    for (const case_t& c : {case_t{96000, 48000, 3, true}, case_t{32000, 44100, 4, true},
                            case_t{48000, 48000, 3, false}, case_t{44100, 44100, 4, false}})
    {
        SCOPED_TRACE(c.host);
        encoder_aac_avcodec enc(make_format(c_aac, c.host, 2, 128000), 1024);
        EXPECT_EQ(enc.format.sample_rate, c.output);
        EXPECT_EQ(static_cast<bool>(enc.resampler), c.resampled);
        std::vector<uint8_t> first;
        // A quarter of a second is enough to get past the frame the codec holds back: even 32000
        // Hz gives 8000 host frames, about 11025 after conversion, or ten full AAC frames.
        planar_signal_t sig(2, static_cast<int>(c.host / 4), c.host, 440);
        feed(enc, sig, {1024},
             [&](const uint8_t* data, int)
             {
                 if (first.empty())
                     first.assign(data, data + 7);
             });
        ASSERT_FALSE(first.empty());
        // The sampling index sits in bits 2 to 5 of the third header byte, so 0x0c gives 3.
        EXPECT_EQ((first[2] >> 2) & 0xf, c.index);
        EXPECT_EQ(first[0], 0xff);
        EXPECT_EQ(first[1], 0xf1);
    }
}

TEST(encoder_aac, an_output_rate_without_adts_index_is_refused_when_built)
{
    // 46000 Hz is neither converted nor given an index, so the constructor itself throws and no
    // half-usable encoder exists.
    EXPECT_THROW(encoder_aac_avcodec(make_format(c_aac, 46000, 2, 128000)), std::runtime_error);
}

TEST(encoder_aac, sample_delay_rule_with_the_measured_codec_delay)
{
    encoder_aac_avcodec at48(make_format(c_aac, 48000, 2, 256000));
    // The expected values fit 1024 + (ceil(1024 / n) - 1) * n for a block of n frames. With n =
    // 100, eleven blocks are needed to fill a frame, so 1024 + 10 * 100 = 2024; from n = 1024
    // upwards one block is enough and only 1024 remains.
    const std::pair<int, int> cases[] = {{1024, 1024}, {512, 1536}, {256, 1792}, {100, 2024}, {2048, 1024}};
    for (const auto& c : cases)
        EXPECT_EQ(at48.sample_delay(c.first), c.second) << c.first;
    // 96000 Hz is converted to 48000 Hz: the resampler's delay is added.
    encoder_aac_avcodec at96(make_format(c_aac, 96000, 2, 256000));
    EXPECT_EQ(at96.sample_delay(512), 1536 + 1853);
}

TEST(encoder_aac, sample_delay_writes_nothing_to_the_log)
{
    // 64000 Hz has no entry in the resampler delay table: the miss is logged,
    // but never from sample_delay, which runs on the audio thread.
    const std::string path = testing::TempDir() + "encoder_aac_delay_log.txt";
    lgr_init_t init;
    init.file_path = path;
    init.log_startup_line = false;
    lgr_init(init);
    encoder_aac_avcodec at64(make_format(c_aac, 64000, 2, 256000), 512);
    // Flushed before each size is taken, so that lines still pending from the construction are not
    // counted against sample_delay. Opening with ate puts tellg at the end of the file, which is
    // its size.
    lgr_flush();
    const auto size_after_construction = std::ifstream(path, std::ios::ate).tellg();
    // Without a table entry no resampler delay is added: the result equals that of 48000 Hz for
    // the same block.
    EXPECT_EQ(at64.sample_delay(512), 1536);
    EXPECT_EQ(at64.sample_delay(2048), 1024);
    lgr_flush();
    EXPECT_EQ(std::ifstream(path, std::ios::ate).tellg(), size_after_construction);
    // Points the logger away from the test file before the file is removed, and leaves later tests
    // with default settings.
    lgr_init(lgr_init_t{});
    std::remove(path.c_str());
}

TEST(encoder_aac, messages_per_block_once_the_codec_delivers)
{
    // The codec holds one frame back: the first message comes with the
    // second completed cycle.
    encoder_aac_avcodec small(make_format(c_aac, 48000, 2, 256000), 256);
    planar_signal_t sig(2, 256 * 40, 48000, 440);
    std::vector<int> counts;
    for (int b = 0; b < 40; ++b)
    {
        auto ptrs = sig.at(b * 256);
        small.encode_samples(ptrs.data(), 256);
        counts.push_back(static_cast<int>(small.packet_sizes.size()));
        // Called even when the block gave nothing, so that the next count holds that block's
        // messages alone.
        small.data_was_sent();
    }
    // Four blocks of 256 fill one frame of 1024. Block 4 completes the first frame, which is held
    // back; block 8 brings the first message, and each fourth block after it another.
    for (int b = 0; b < 40; ++b)
        EXPECT_EQ(counts[static_cast<size_t>(b)], (b + 1) % 4 == 0 && b + 1 >= 8 ? 1 : 0) << "block " << b + 1;

    encoder_aac_avcodec large(make_format(c_aac, 48000, 2, 256000), 2048);
    planar_signal_t big(2, 2048 * 4, 48000, 440);
    std::vector<int> big_counts;
    for (int b = 0; b < 4; ++b)
    {
        auto ptrs = big.at(b * 2048);
        large.encode_samples(ptrs.data(), 2048);
        big_counts.push_back(static_cast<int>(large.packet_sizes.size()));
        large.data_was_sent();
    }
    // Each block of 2048 completes two frames. The first call gives one message because one frame
    // is held back; from then on two come out per call.
    EXPECT_EQ(big_counts, (std::vector<int>{1, 2, 2, 2}));
}

TEST(encoder_aac, three_channels_give_a_stereo_and_a_mono_frame_per_message)
{
    encoder_aac_avcodec enc(make_format(c_aac, 48000, 3, 128000), 1024);
    EXPECT_EQ(enc.num_instances, 2);
    planar_signal_t sig(3, 1024 * 6, 48000, 440);
    int messages = 0;
    feed(enc, sig, {1024},
         [&](const uint8_t* data, int size)
         {
             ++messages;
             const int first = adts_length(data);
             // Guards the next read: a first length that reached the end of the message would put
             // the second header outside it.
             ASSERT_LT(first, size);
             const int second = adts_length(data + first);
             EXPECT_EQ(first + second, size);
             for (const uint8_t* h : {data, data + first})
             {
                 EXPECT_EQ(h[0], 0xff);
                 EXPECT_EQ(h[3] >> 6, 2); // channel configuration 2 in every frame
             }
         });
    // Six blocks of 1024 complete six frames, and the codec keeps the last one.
    EXPECT_EQ(messages, 5);
}

// Sends a single spike through encoder and decoder and takes the distance between its positions as
// the delay. This ties c_aac_avcodec_delay, on which hosts' delay compensation rests, to what the
// library really does.
TEST(encoder_aac, impulse_delay_through_libavcodec_matches_the_measured_constant)
{
    for (double rate : {48000.0, 44100.0})
    {
        for (int channels : {1, 2})
        {
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << channels << " ch");
            encoder_aac_avcodec enc(make_format(c_aac, rate, channels, 128000), 512);
            planar_signal_t sig(channels, 1024 * 12, rate, 440, 0.0);
            const int impulse = 5000;
            for (auto& channel : sig.data)
                channel[impulse] = 0.9f;
            adts_decoder_t dec(channels);
            feed(enc, sig, {512}, [&](const uint8_t* data, int size) { dec.decode(data, size); });

            const std::vector<float>& out = dec.decoded[0];
            size_t peak = 0;
            for (size_t i = 0; i < out.size(); ++i)
                if (std::fabs(out[i]) > std::fabs(out[peak]))
                    peak = i;
            // Without this check a silent output would leave peak at 0 and the next line would
            // report a misleading delay.
            EXPECT_GT(std::fabs(out[peak]), 0.5f);
            EXPECT_EQ(static_cast<int>(peak) - impulse, c_aac_avcodec_delay);
        }
    }
}

TEST(encoder_aac, round_trip_through_libavcodec_reading_our_adts)
{
    // Irregular blocks, one of them larger than the 16384-frame rings: any
    // overwritten or repeated audio would break the alignment below.
    const int rate = 48000;
    encoder_aac_avcodec enc(make_format(c_aac, rate, 2, 256000), 512);
    planar_signal_t sig(2, rate * 2, rate, 440);
    sig.data[0][3000] = std::numeric_limits<float>::infinity(); // encoded as 0
    adts_decoder_t dec(2);
    feed(enc, sig, {512, 100, 20000, 333, 1024},
         [&](const uint8_t* data, int size)
         {
             ASSERT_EQ(adts_length(data), size); // stereo: one ADTS frame per message
             dec.decode(data, size);
         });
    EXPECT_EQ(dec.last_rate, rate);
    // The reference must hold what was really encoded, since an infinite sample would ruin the
    // comparison.
    sig.data[0][3000] = 0.0f;
    for (size_t c = 0; c < 2; ++c)
    {
        // 96000 frames fill 93 AAC frames and one is held back, so about 92 * 1024 = 94208 samples
        // can be expected against the 93952 asked for. The numbers given to aligned_snr_db also
        // add up to 93952 (4096 + 87808 + 2048), so change them together.
        ASSERT_GE(dec.decoded[c].size(), static_cast<size_t>(rate * 2 - 2048));
        const double snr = encoder_test::aligned_snr_db(sig.data[c], dec.decoded[c], 4096, rate * 2 - 8192, 2048);
        EXPECT_GE(snr, 30.0) << "channel " << c;
    }
}

TEST(encoder_aac, a_libavcodec_that_cannot_be_opened_fails_the_construction_with_its_reason)
{
    // Only the codec library's name is bogus; avutil keeps its default names, so the failure can
    // be pinned to the one library.
    av_library_t missing({"libavcodec.so.0-sonvia-missing", av_library_t::default_names().avutil});
    try
    {
        encoder_aac_avcodec enc(make_format(c_aac, 48000, 2, 128000), 512, missing);
        ADD_FAILURE() << "built without libavcodec";
    }
    catch (const std::runtime_error& e)
    {
        // The text after the first colon comes from the system's loader and differs between
        // systems, so it is taken from missing.error() while the part before it is spelled out.
        EXPECT_EQ(std::string(e.what()), "encoder_aac_avcodec - libavcodec is not available: cannot load "
                                         "libavcodec.so.0-sonvia-missing: " +
                                             missing.error().substr(missing.error().find(": ") + 2));
    }
}

// The worker hands the inner encoder the host's blocks as they came, so the
// messages are those of the encoder run inline, bit for bit; each block's
// messages come out with the next block, and the delay rule says one block
// more. The worker is given time to finish between blocks (wait_idle), as it
// has in a host when it keeps up.
TEST(encoder_mt, aac_on_the_worker_sends_the_inline_bytes_one_block_later)
{
    struct case_t
    {
        int channels;
        double rate;
        std::vector<int> blocks;
    };
    const case_t cases[] = {
        {8, 48000, {512}},
        {3, 44100, {256, 100, 1024, 333}},
        {16, 96000, {512, 4096, 5000}}, // resampled; a block larger than the largest is queued in pieces
    };
    for (const case_t& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.channels << " ch at " << c.rate);
        const auto fmt = make_format(c_aac, c.rate, c.channels, 128000);
        encoder_aac_avcodec inline_enc(fmt, 4096);
        encoder_mt_t worker(std::make_shared<encoder_aac_avcodec>(fmt, 4096), 4096);
        EXPECT_EQ(worker.format.sample_rate, inline_enc.format.sample_rate);
        for (int block : {64, 512, 1024, 2048})
            EXPECT_EQ(worker.sample_delay(block), inline_enc.sample_delay(block) + block) << block;

        planar_signal_t sig(c.channels, static_cast<int>(c.rate), c.rate, 330);
        std::vector<std::vector<std::vector<uint8_t>>> inline_out, worker_out; // per block, its messages
        // Copies the messages out before data_was_sent, because the encoder may reuse out_bytes
        // for the next block.
        auto take = [](encoder& enc)
        {
            std::vector<std::vector<uint8_t>> messages;
            if (!enc.has_data_to_send())
                return messages;
            enc.data_lock();
            size_t at = 0;
            for (int32_t size : enc.packet_sizes)
            {
                messages.emplace_back(enc.out_bytes.begin() + static_cast<long>(at),
                                      enc.out_bytes.begin() + static_cast<long>(at) + size);
                at += static_cast<size_t>(size);
            }
            enc.data_was_sent();
            return messages;
        };
        const int total = static_cast<int>(sig.data[0].size());
        for (int offset = 0, k = 0; offset < total; ++k)
        {
            const int n = std::min(c.blocks[static_cast<size_t>(k) % c.blocks.size()], total - offset);
            const auto ptrs = sig.at(offset);
            inline_enc.encode_samples(ptrs.data(), n);
            inline_out.push_back(take(inline_enc));
            worker.encode_samples(ptrs.data(), n);
            worker_out.push_back(take(worker));
            // Waits only after the worker's output was taken, so this block's messages are ready
            // when the next call collects them. Without the wait a slow machine could deliver them
            // later still, and the block by block comparison would fail.
            worker.wait_idle();
            offset += n;
        }
        size_t messages = 0;
        ASSERT_TRUE(worker_out.front().empty());
        // Stops one short: the messages of the last block would need one more call to come out of
        // the worker.
        for (size_t k = 0; k + 1 < inline_out.size(); ++k)
        {
            EXPECT_EQ(worker_out[k + 1], inline_out[k]) << "block " << k;
            messages += inline_out[k].size();
        }
        // Keeps the comparison from passing on empty lists alone.
        EXPECT_GT(messages, 20u);
    }
}

// The audio thread never waits: with the worker held up, blocks are queued
// until the queue is full, then dropped whole; whatever was queued comes out
// intact once the worker runs again.
TEST(encoder_mt, a_worker_that_falls_behind_costs_dropped_blocks_never_a_wait)
{
    // An inner encoder that blocks while hold is set and then reports one 16-byte message per
    // block. Its flags and counter are atomic because the worker thread and the test both use
    // them, and out_bytes is sized up front so that the reported 16 bytes exist.
    struct slow_t : encoder
    {
        std::atomic<bool> hold{true};
        std::atomic<bool> entered{false};
        std::atomic<int> frames_seen{0};
        explicit slow_t(const shared::audio_format& f) : encoder(f) { out_bytes.resize(16); }
        void encode_samples(float const* const*, int frames) override
        {
            entered = true;
            while (hold.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            frames_seen += frames;
            packet_sizes.assign(1, 16);
        }
    };
    auto slow = std::make_shared<slow_t>(make_format(c_aac, 48000, 4, 128000));
    encoder_mt_t worker(slow, 512);
    planar_signal_t sig(4, 512, 48000, 440);
    worker.encode_samples(sig.ptrs.data(), 512);
    // Makes the count exact: the first block has to be out of the queue before it is filled.
    // Otherwise it could still take up room there and one block more would be dropped.
    while (!slow->entered.load()) // the worker holds the first block
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto started = std::chrono::steady_clock::now();
    // Of these 39 blocks the queue takes (4096 + 2048) / 512 = 12, and the other 27 are dropped.
    for (int k = 1; k < 40; ++k) // 20480 frames; the queue holds 4096 + 4 x 512
        worker.encode_samples(sig.ptrs.data(), 512);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    // Must come before wait_idle, which could not end while the inner encoder is held. Keep the
    // checks above as EXPECT: an ASSERT returning early would leave the worker in its loop.
    slow->hold = false;
    worker.wait_idle();
    // The block the worker held when it stopped, plus the queue's 12 blocks.
    EXPECT_EQ(slow->frames_seen.load(), 13 * 512);
    // Finished messages are handed over by the next encode_samples call, so one more block is
    // needed to collect the 13; its own message is not among them.
    worker.encode_samples(sig.ptrs.data(), 512);
    EXPECT_EQ(worker.packet_sizes.size(), 13u);
}
