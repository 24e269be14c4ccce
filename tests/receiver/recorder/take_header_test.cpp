// The recorder writes an open take's header again while it records (the writer's flush). A take
// of over 4 GiB switches to the 64-bit header form on the way: every rewrite, before and after
// the switch, must leave a file that reads as the frames written so far, with its audio where it
// was. The take is written into memory, of which only the first bytes are kept.

#include "receiver/recorder/take_format.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{
/// A file of which only the first bytes (the header and the first frames) are kept; the rest
/// reads as zeros.
struct sparse_file_t
{
    std::vector<char> head = std::vector<char>(65536);
    juce::int64 size = 0;
};

struct sparse_out_t : juce::OutputStream
{
    sparse_file_t& file;
    juce::int64 pos = 0;
    explicit sparse_out_t(sparse_file_t& f) : file(f) {}
    void flush() override {}
    bool setPosition(juce::int64 p) override
    {
        pos = p;
        return true;
    }
    juce::int64 getPosition() override { return pos; }
    bool write(const void* data, size_t n) override
    {
        if (pos < (juce::int64)file.head.size())
            std::memcpy(file.head.data() + pos, data, std::min<size_t>(n, file.head.size() - (size_t)pos));
        pos += (juce::int64)n;
        file.size = std::max(file.size, pos);
        return true;
    }
};

struct sparse_in_t : juce::InputStream
{
    const sparse_file_t& file;
    juce::int64 pos = 0;
    explicit sparse_in_t(const sparse_file_t& f) : file(f) {}
    juce::int64 getTotalLength() override { return file.size; }
    bool isExhausted() override { return pos >= file.size; }
    juce::int64 getPosition() override { return pos; }
    bool setPosition(juce::int64 p) override
    {
        pos = std::clamp<juce::int64>(p, 0, file.size);
        return true;
    }
    int read(void* dest, int n) override
    {
        n = (int)std::min<juce::int64>(n, file.size - pos);
        for (int i = 0; i < n; ++i, ++pos)
            static_cast<char*>(dest)[i] = pos < (juce::int64)file.head.size() ? file.head[(size_t)pos] : 0;
        return n;
    }
};

/// The first frames of the take: distinct on every frame and channel, exact in 24 bits.
int first_sample(int ch, int i)
{
    return (i + 1) * 256 * (ch == 0 ? 1 : -3);
}
constexpr int c_first_frames = 1000;

/// Reads the file as the receiver's player does: its length, and that its first frames are
/// where they were written.
void expect_reads(const sparse_file_t& file, juce::int64 frames)
{
    take_format_t format;
    const std::string reason = check_take(
        [&](int64_t offset, void* into, int64_t bytes)
        {
            sparse_in_t in(file);
            in.setPosition(offset);
            return (int64_t)in.read(into, (int)bytes);
        },
        file.size, format);
    ASSERT_EQ(reason, "");
    ASSERT_EQ(format.frames, frames);
    ASSERT_EQ(format.channels, 2);
    ASSERT_EQ(format.bits, 24);
    std::vector<char> bytes((size_t)c_first_frames * 6);
    sparse_in_t in(file);
    in.setPosition(format.data_offset);
    ASSERT_EQ(in.read(bytes.data(), (int)bytes.size()), (int)bytes.size());
    std::vector<float> a(c_first_frames), b(c_first_frames);
    float* dest[] = {a.data(), b.data()};
    decode_take_frames(format, reinterpret_cast<const uint8_t*>(bytes.data()), c_first_frames, dest);
    for (int i = 0; i < c_first_frames; ++i)
    {
        ASSERT_EQ(a[(size_t)i], (float)first_sample(0, i) / 2147483648.0f) << i;
        ASSERT_EQ(b[(size_t)i], (float)first_sample(1, i) / 2147483648.0f) << i;
    }
}
} // namespace

TEST(take_header, rewrites_stay_readable_across_the_switch_to_the_64_bit_form)
{
    sparse_file_t file;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(new sparse_out_t(file), 48000, juce::AudioChannelSet::stereo(), 24, {}, 0));
    ASSERT_NE(writer, nullptr);

    // Blocks of an odd frame count, so the switch falls inside a block.
    constexpr int block = (1 << 20) + 1;
    std::vector<int> left(block), right(block);
    for (int i = 0; i < c_first_frames; ++i)
    {
        left[(size_t)i] = first_sample(0, i);
        right[(size_t)i] = first_sample(1, i);
    }
    const int* data[] = {left.data(), right.data()};
    constexpr juce::int64 bytes_per_frame = 6;
    const juce::int64 total = (juce::int64)(4.05 * 1024 * 1024 * 1024) / bytes_per_frame;
    juce::int64 frames = 0, header_bytes = -1;
    bool seen_small = false, seen_large = false;
    while (frames < total)
    {
        ASSERT_TRUE(writer->write(data, block));
        frames += block;
        ASSERT_TRUE(writer->flush());
        const bool large = frames * bytes_per_frame >= (juce::int64)1 << 32;
        EXPECT_EQ(juce::String(file.head.data(), 4), large ? "RF64" : "RIFF");
        (large ? seen_large : seen_small) = true;
        // The header keeps its size, so each rewrite leaves the audio where it was.
        if (header_bytes < 0)
            header_bytes = file.size - frames * bytes_per_frame;
        ASSERT_EQ(file.size, header_bytes + frames * bytes_per_frame);
        // Reading every header costs little; the ones around the switch matter.
        if (frames < 3 * block || std::abs(frames * bytes_per_frame - ((juce::int64)1 << 32)) < 3 * block * 6)
            expect_reads(file, frames);
    }
    EXPECT_TRUE(seen_small && seen_large);
    writer.reset(); // the final header
    expect_reads(file, frames);
}
