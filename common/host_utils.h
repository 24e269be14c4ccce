#pragma once
// Tests for particular hosts.

#include <string>

namespace juce
{
class PluginHostType;
}

namespace shared
{
/// True for the framework's Ableton Live host types. Live 7 to 11 are trusted
/// as detected; Live 6 and the generic Live type are confirmed by "Ableton"
/// (any letter case) in the host application's path.
bool is_ableton(const juce::PluginHostType& host);

/// The same rule for a host type number (juce::PluginHostType::HostType) and
/// the host application's path.
bool is_ableton_host(int host_type, const std::string& host_path);
} // namespace shared
