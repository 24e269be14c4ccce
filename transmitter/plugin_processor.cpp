/*
 * Passes audio through in place: the buffer arrives holding the input, and processBlock only
 * clears surplus output channels. JucePlugin_IsSynth picks the buses, the name and MIDI acceptance
 * at compile time. The constructor hands the buses to the base class, and isBusesLayoutSupported
 * then answers for each layout the host proposes.
 */
#include "transmitter/plugin_processor.h"

plugin_processor_t::plugin_processor_t() : juce::AudioProcessor(make_buses()) {}

plugin_processor_t::~plugin_processor_t() = default;

juce::AudioProcessor::BusesProperties plugin_processor_t::make_buses()
{
#if JucePlugin_IsSynth
    return BusesProperties()
        .withOutput("Output", juce::AudioChannelSet::stereo(), true)
        .withInput("Sidechain", juce::AudioChannelSet::stereo(), true);
#else
    return BusesProperties()
        .withInput("Input", juce::AudioChannelSet::stereo(), true)
        .withOutput("Output", juce::AudioChannelSet::stereo(), true);
#endif
}

const juce::String plugin_processor_t::getName() const
{
#if JucePlugin_IsSynth
    return "Sonvia Instrument";
#else
    return "Sonvia";
#endif
}

bool plugin_processor_t::acceptsMidi() const
{
#if JucePlugin_IsSynth
    return true;
#else
    return false;
#endif
}

void plugin_processor_t::prepareToPlay(double, int) {}

void plugin_processor_t::releaseResources() {}

bool plugin_processor_t::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    // The stream carries what comes in: the output must mirror the main input, at most 16 channels.
    const auto in = layouts.getMainInputChannelSet();
    if (in.size() > 16)
        return false;
    // In the instrument build the sidechain is the first input bus, so it is the main input
    // compared here.
    return layouts.getMainOutputChannelSet() == in;
}

void plugin_processor_t::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // Input channels pass through unchanged; outputs without a matching input are silenced.
    const int ins = getTotalNumInputChannels();
    // Surplus channels can hold leftover data. With 2 inputs and 2 outputs the loop ends at once.
    for (int ch = ins; ch < getTotalNumOutputChannels(); ++ch)
        buffer.clear(ch, 0, buffer.getNumSamples());
}

void plugin_processor_t::getStateInformation(juce::MemoryBlock&) {}

void plugin_processor_t::setStateInformation(const void*, int) {}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    // The caller owns the new processor.
    return new plugin_processor_t();
}
