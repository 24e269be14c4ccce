// The bundle's entry point: the VST3 wrapper asks for one processor per instance.

#include "receiver/plugin/plugin_processor_recv.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new plugin_processor_recv_t();
}
