#pragma once

// What a test that loads built bundles sets up around them: environment variables the bundles
// read (trusted CA, state and runtime folders), restored afterwards, and host states in the form
// a VST3 host hands them back.

#include <juce_audio_processors/juce_audio_processors.h>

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

} // namespace sonvia::test
