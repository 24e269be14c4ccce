#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// The receiver's plug-in object ("Sonvia Receiver"): stereo "Input" and "Output", both left
// for the host to activate, and MIDI output.
class plugin_processor_recv_t : public juce::AudioProcessor
{
public:
    plugin_processor_recv_t();
    ~plugin_processor_recv_t() override;

    const juce::String getName() const override { return "Sonvia Receiver"; }
    void prepareToPlay(double sample_rate, int samples_per_block) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return true; }

    bool hasEditor() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}

    void getStateInformation(juce::MemoryBlock& dest) override;
    void setStateInformation(const void* data, int size) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(plugin_processor_recv_t)
};
