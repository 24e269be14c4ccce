#pragma once
// Writing and reading WAV data for the recorder tests, through JUCE's own WAV format.

#include <juce_audio_formats/juce_audio_formats.h>

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

/// A test signal that uses the whole 24-bit range: channel ch, frame i.
inline float test_sample(int ch, int64_t i)
{
    return 0.9f * std::sin(0.001f * (float)(i % 100000) * (float)(ch + 1)) * ((ch % 2) != 0 ? -1.0f : 1.0f);
}

struct wav_content_t
{
    double rate = 0;
    int channels = 0;
    int bits = 0;
    std::vector<std::vector<float>> samples; ///< per channel
};

inline wav_content_t read_wav(const juce::File& file)
{
    wav_content_t c;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> r(wav.createReaderFor(file.createInputStream().release(), true));
    if (r == nullptr)
        return c;
    c.rate = r->sampleRate;
    c.channels = (int)r->numChannels;
    c.bits = (int)r->bitsPerSample;
    juce::AudioBuffer<float> buf(c.channels, (int)r->lengthInSamples);
    r->read(&buf, 0, (int)r->lengthInSamples, 0, true, true);
    for (int ch = 0; ch < c.channels; ++ch)
        c.samples.emplace_back(buf.getReadPointer(ch), buf.getReadPointer(ch) + buf.getNumSamples());
    return c;
}

/// A WAV file of `frames` frames of test_sample.
inline void write_wav(const juce::File& file, double rate, int channels, int frames)
{
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    juce::WavAudioFormat wav;
    auto out = file.createOutputStream();
    std::unique_ptr<juce::AudioFormatWriter> w(
        wav.createWriterFor(out.get(), rate, juce::AudioChannelSet::canonicalChannelSet(channels), 24, {}, 0));
    out.release();
    juce::AudioBuffer<float> buf(channels, frames);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            buf.setSample(ch, i, test_sample(ch, i));
    w->writeFromAudioSampleBuffer(buf, 0, frames);
}

/// `v` as `bytes` little-endian bytes, as WAV headers hold numbers.
inline std::string le(uint64_t v, int bytes)
{
    std::string s;
    for (int i = 0; i < bytes; ++i)
        s += char((v >> (8 * i)) & 0xff);
    return s;
}

/// A 16-byte fmt body; block_align -1: channels x bytes per sample.
inline std::string fmt_body(int tag, int channels, uint32_t rate, int bits, int block_align = -1)
{
    const int align = block_align >= 0 ? block_align : channels * bits / 8;
    return le(tag, 2) + le(channels, 2) + le(rate, 4) + le(uint64_t(rate) * align, 4) + le(align, 2) + le(bits, 2);
}

/// A take of `frames` frames that takes no room on disk: an RF64 header (good for any length)
/// claiming integer PCM of `bits` bits or 32-bit float, then a hole the file system reads as
/// silence. False when the file could not be made.
inline bool write_sparse_wav(const juce::File& file, int channels, int rate, int bits, bool is_float, int64_t frames)
{
    const uint64_t align = uint64_t(channels) * uint64_t(bits / 8);
    const uint64_t data = uint64_t(frames) * align;
    const std::string fmt = fmt_body(is_float ? 3 : 1, channels, uint32_t(rate), bits);
    const std::string chunks = "ds64" + le(28, 4) + le(0, 8) + le(data, 8) + le(uint64_t(frames), 8) + le(0, 4) +
                               "fmt " + le(fmt.size(), 4) + fmt + "data" + le(0xFFFFFFFF, 4);
    const std::string header = "RF64" + le(0xFFFFFFFF, 4) + "WAVE" + chunks;
    file.getParentDirectory().createDirectory();
    const std::string path = file.getFullPathName().toStdString();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << header;
    return ::truncate(path.c_str(), (off_t)(header.size() + data)) == 0;
}
