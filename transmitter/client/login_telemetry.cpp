/*
 * Gathers the host and system facts for a sign-in and packs them into one JSON object. The
 * overload without arguments asks JUCE and the kernel, then passes the answers to the other
 * overload, which reads no system state and so depends on its arguments alone.
 */
#include "transmitter/client/login_telemetry.h"

#include <sys/utsname.h>

#include <juce_audio_processors/juce_audio_processors.h>

nlohmann::json make_login_telemetry(const std::string& host_description, bool runs_as_vst3, const std::string& os_text)
{
    nlohmann::json telemetry = nlohmann::json::object();
    if (host_description != "Unknown")
        telemetry["host_description"] = host_description;
    if (runs_as_vst3)
        telemetry["plugin_type"] = "vst3";
    telemetry["os"] = os_text;
    telemetry["os_kind"] = "linux";
    return telemetry;
}

nlohmann::json make_login_telemetry()
{
    const juce::PluginHostType host;
    const bool vst3 = juce::PluginHostType::getPluginLoadedAs() == juce::AudioProcessor::wrapperType_VST3;
    return make_login_telemetry(host.getHostDescription(), vst3, linux_os_text());
}

std::string linux_os_text()
{
    struct utsname names = {};
    // A failed call still gives a usable text, so "os" is filled in either way.
    if (uname(&names) != 0)
        return "Linux";
    return std::string("Linux ") + names.release;
}
