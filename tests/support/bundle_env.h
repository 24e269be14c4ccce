#pragma once

// What a test that loads built bundles sets up around them: environment variables the bundles
// read (trusted CA, state and runtime folders), restored afterwards, and host states in the form
// a VST3 host hands them back.

#include "tests/support/fake_coordinator.h"
#include "tests/support/fake_relay.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include <cstdlib>
#include <optional>
#include <string>

namespace sonvia::test
{

/// Sets an environment variable for the lifetime of the object, then restores (or removes) it.
struct scoped_env_t
{
    std::string name;
    std::optional<std::string> old;
    scoped_env_t(const std::string& n, const std::string& value) : name(n)
    {
        if (const char* v = std::getenv(n.c_str()))
            old = v;
        setenv(n.c_str(), value.c_str(), 1);
    }
    ~scoped_env_t() { old ? (void)setenv(name.c_str(), old->c_str(), 1) : (void)unsetenv(name.c_str()); }
    scoped_env_t(const scoped_env_t&) = delete;
    scoped_env_t& operator=(const scoped_env_t&) = delete;
};

/// A VST3 host keeps the component's bytes as Base64 inside its own XML.
inline juce::MemoryBlock as_host_state(const std::string& component_state)
{
    juce::XmlElement state("VST3PluginState");
    state.createNewChildElement("IComponent")
        ->addTextElement(juce::MemoryBlock(component_state.data(), component_state.size()).toBase64Encoding());
    juce::MemoryBlock out;
    juce::AudioProcessor::copyXmlToBinary(state, out);
    return out;
}

/// Points bundles run with the given HOME at the fake coordinator (their config.json) and makes
/// the coordinator's sign-in send them to the fake relay; also makes the runtime folder.
inline void point_bundles_at(const std::filesystem::path& home, fake_coordinator_t& coordinator,
                             const fake_relay_t& relay)
{
    using nlohmann::json;
    std::filesystem::create_directories(home / "run");
    const auto dir = home / ".config" / "com.kestrova.sonvia";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.json")
        << json({{"host", "localhost"}, {"port", coordinator.port()}, {"use_https", true}}).dump();
    coordinator.reply_to("login", fake_http_reply_t::json(
                                      {{"code", 0},
                                       {"access_token", "test-token"},
                                       {"token_expires_in", 3600},
                                       {"connection_info",
                                        {{"proto", "wss"}, {"host", relay.host()}, {"ws_root", "connections/p2s/"}}}}));
}

} // namespace sonvia::test
