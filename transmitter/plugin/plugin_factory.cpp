// The bundle's entry point: the VST3 wrapper asks for one processor per instance.
// The bundle targets define JucePlugin_IsSynth: 1 for Sonvia Instrument, 0 for Sonvia.

#include "transmitter/plugin/plugin_processor.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    plugin_processor_options_t options;
    options.instrument = JucePlugin_IsSynth != 0;
    return new plugin_processor_t(std::move(options));
}
