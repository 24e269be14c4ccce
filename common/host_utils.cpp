/*
 * Recognises Ableton Live by JUCE's host type, with the path deciding where the type alone is not
 * enough.
 */
#include "common/host_utils.h"

#include "common/string_utils.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace shared
{
bool is_ableton_host(int host_type, const std::string& host_path)
{
    // The range test relies on these enumerators being consecutive in HostType.
    if (host_type >= juce::PluginHostType::AbletonLive7 && host_type <= juce::PluginHostType::AbletonLive11)
        return true;
    if (host_type != juce::PluginHostType::AbletonLive6 && host_type != juce::PluginHostType::AbletonLiveGeneric)
        return false;
    // The path is lowered first, so the search text must stay lower case.
    return to_lower(host_path).find("ableton") != std::string::npos;
}

bool is_ableton(const juce::PluginHostType& host)
{
    return is_ableton_host(static_cast<int>(host.type), juce::PluginHostType::getHostPath().toStdString());
}
} // namespace shared
