#include "receiver/plugin/plugin_processor_recv.h"

plugin_processor_recv_t::plugin_processor_recv_t()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), false)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), false))
{
}

plugin_processor_recv_t::~plugin_processor_recv_t() = default;

void plugin_processor_recv_t::prepareToPlay(double, int) {}

void plugin_processor_recv_t::releaseResources() {}

bool plugin_processor_recv_t::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    // Without an input the receiver only plays what it receives; otherwise the output mirrors
    // the main input, up to 16 channels.
    const auto in = layouts.getMainInputChannelSet();
    if (layouts.inputBuses.isEmpty() || in.isDisabled())
        return true;
    if (in.size() > 16)
        return false;
    return layouts.getMainOutputChannelSet() == in;
}

void plugin_processor_recv_t::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int ins = getTotalNumInputChannels();
    for (int ch = ins; ch < getTotalNumOutputChannels(); ++ch)
        buffer.clear(ch, 0, buffer.getNumSamples());
}

void plugin_processor_recv_t::getStateInformation(juce::MemoryBlock&) {}

void plugin_processor_recv_t::setStateInformation(const void*, int) {}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new plugin_processor_recv_t();
}
