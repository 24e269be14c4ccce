#pragma once
// Writing and reading WAV data for the recorder tests, through JUCE's own WAV format.

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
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
