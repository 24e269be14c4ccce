#pragma once

#include "tests/support/headless_host.h"
#include "tests/support/message_pump.h"
#include "tests/support/tr_temp_home.h"

#include <gtest/gtest.h>

namespace sonvia::test
{

// One layout and whether the bundle must accept it.
struct layout_case_t
{
    const char* what;
    juce::AudioProcessor::BusesLayout layout;
    bool accepted;
};

inline juce::AudioProcessor::BusesLayout make_layout(std::initializer_list<juce::AudioChannelSet> ins,
                                                     std::initializer_list<juce::AudioChannelSet> outs)
{
    juce::AudioProcessor::BusesLayout l;
    for (auto& s : ins)
        l.inputBuses.add(s);
    for (auto& s : outs)
        l.outputBuses.add(s);
    return l;
}

inline std::unique_ptr<headless_host_t> load_bundle(const char* binary)
{
    juce::String error;
    auto host = headless_host_t::load(juce::File(binary), error);
    EXPECT_NE(host, nullptr) << error;
    return host;
}

/// Loads a built bundle with one stereo input and one stereo output and prepares it to play;
/// null (with a test failure) when it does not load or refuses the layout.
inline std::unique_ptr<headless_host_t> load_stereo_bundle(const char* binary, double sample_rate, int block_size)
{
    auto host = load_bundle(binary);
    if (host == nullptr)
        return nullptr;
    if (!host->set_layout(make_layout({juce::AudioChannelSet::stereo()}, {juce::AudioChannelSet::stereo()})))
    {
        ADD_FAILURE() << binary << " refuses a stereo layout";
        return nullptr;
    }
    host->prepare(sample_rate, block_size);
    return host;
}

// Runs `blocks` blocks of a deterministic signal through the plug-in with a moving play-head
// and checks every output channel against what `expected` says the channel must carry.
// `expected(ch)` returns the input channel the output should equal, or -1 for silence.
template <typename expected_fn>
void run_blocks_and_check(headless_host_t& host, int channels_in, int channels_out, int blocks, expected_fn expected)
{
    constexpr double rate = 48000.0;
    constexpr int block = 512;
    host.prepare(rate, block);

    const int channels = std::max(channels_in, channels_out);
    juce::AudioBuffer<float> buffer(channels, block);
    juce::AudioBuffer<float> input(channels_in, block);
    play_head_state_t ph;
    ph.is_playing = true;

    for (int b = 0; b < blocks; ++b)
    {
        for (int ch = 0; ch < channels_in; ++ch)
            for (int i = 0; i < block; ++i)
                input.setSample(ch, i, 0.5f * std::sin(0.01f * float((b * block + i) * (ch + 1))));
        buffer.clear();
        for (int ch = 0; ch < channels_in; ++ch)
            buffer.copyFrom(ch, 0, input, ch, 0, block);

        juce::MidiBuffer midi;
        ph.time_in_samples = int64_t(b) * block;
        ph.time_in_seconds = double(ph.time_in_samples) / rate;
        ph.ppq_position = ph.time_in_seconds * ph.bpm / 60.0;
        host.process(buffer, midi, ph);

        for (int ch = 0; ch < channels_out; ++ch)
        {
            const int src = expected(ch);
            for (int i = 0; i < block; ++i)
            {
                const float want = src < 0 ? 0.0f : input.getSample(src, i);
                ASSERT_EQ(buffer.getSample(ch, i), want) << "block " << b << " channel " << ch << " sample " << i;
            }
        }
    }
    host.release();
}

// Loads the bundle in a temporary HOME and opens its window in the host twice: each time the
// window has the bundle's fixed size and shows on the desktop, and once closed the plug-in holds
// no editor any more. A second round catches state the first window left behind.
inline void expect_window_opens_and_closes(const char* binary, int width, int height)
{
    tr_temp_home_t home;
    auto host = load_bundle(binary);
    ASSERT_NE(host, nullptr);
    host->prepare(48000, 512);
    ASSERT_TRUE(host->instance().hasEditor());
    for (int round = 0; round < 2; ++round)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor(host->instance().createEditorIfNeeded());
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(editor->getWidth(), width);
        EXPECT_EQ(editor->getHeight(), height);
        editor->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
        editor->setVisible(true);
        sonvia_test::pump_messages(300);
        EXPECT_TRUE(editor->isShowing());
        editor.reset();
        sonvia_test::pump_messages(50);
        EXPECT_EQ(host->instance().getActiveEditor(), nullptr);
    }
    host->release();
    host.reset();
}

} // namespace sonvia::test
