#pragma once

// What a test that loads built bundles sets up around them: a temporary HOME, environment
// variables the bundles read (trusted CA, state and runtime folders), restored afterwards, the
// fake coordinator and relay their configuration points at, and host states in the form a VST3
// host hands them back.

#include "tests/support/fake_coordinator.h"
#include "tests/support/fake_relay.h"
#include "tests/support/test_ca.h"
#include "tests/support/tr_temp_home.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

/// The user's folders a bundle reads and writes, in a temporary HOME of the test's own; for a
/// test that needs no coordinator or relay (bundle_services_t below has these folders too).
struct bundle_home_t
{
    tr_temp_home_t home;
    scoped_env_t state_env{"XDG_STATE_HOME", (home.path / "state").string()};
    scoped_env_t runtime_env{"XDG_RUNTIME_DIR", home.path.string()};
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
                             const std::string& relay_host)
{
    using nlohmann::json;
    std::filesystem::create_directories(home / "run");
    const auto dir = home / ".config" / "com.kestrova.sonvia";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.json")
        << json({{"host", "localhost"}, {"port", coordinator.port()}, {"use_https", true}}).dump();
    coordinator.reply_to(
        "login", fake_http_reply_t::json(
                     {{"code", 0},
                      {"access_token", "test-token"},
                      {"token_expires_in", 3600},
                      {"connection_info", {{"proto", "wss"}, {"host", relay_host}, {"ws_root", "connections/p2s/"}}}}));
}

/// The text messages of one "message_type" the relay received, parsed, in arrival order; with
/// `from_receiver`, only those from receivers (true) or from transmitters (false).
inline std::vector<nlohmann::json> relay_messages(const fake_relay_t& relay, const std::string& type,
                                                  std::optional<bool> from_receiver = {})
{
    const auto shakes = relay.handshakes();
    std::vector<nlohmann::json> out;
    for (const auto& f : relay.frames())
    {
        if (f.binary)
            continue;
        if (from_receiver && (f.connection >= int(shakes.size()) || shakes[f.connection].receiver != *from_receiver))
            continue;
        const auto j = nlohmann::json::parse(f.payload, nullptr, false);
        if (j.is_object() && j.value("message_type", "") == type)
            out.push_back(j);
    }
    return out;
}

/// How many binary (audio) frames the relay received, from every connection.
inline size_t relay_binary_frames(const fake_relay_t& relay)
{
    size_t n = 0;
    for (const auto& f : relay.frames())
        n += f.binary ? 1 : 0;
    return n;
}

/// Makes the coordinator's session look-up ("find_agent") send receivers to the relay.
inline void point_receivers_at(fake_coordinator_t& coordinator, const std::string& relay_host)
{
    coordinator.reply_to("find_agent",
                         fake_http_reply_t::json({{"http_status", 200}, {"host", relay_host}, {"tracker", "t"}}));
}

/// One test authority for the whole test process, and the PEM file of its certificate. A loaded
/// bundle keeps its HTTP client, and the CA file it read, for as long as it stays loaded: suites
/// that run several tests against bundles that stay loaded in the process need this one.
inline test_ca_t& process_test_ca()
{
    static test_ca_t ca;
    return ca;
}
inline const std::string& process_test_ca_file()
{
    static const std::string file = write_pem_file(process_test_ca().cert_pem(), "ca");
    return file;
}

/// The world built bundles loaded in this process run in, for the life of a test: a temporary
/// HOME with state and runtime folders inside it, a test CA that the bundles' HTTP and WebSocket
/// clients trust through the standard variable, and a fake coordinator (TLS) and relay that the
/// bundles' configuration and sign-in point at. A test fixture derives from it next to
/// ::testing::Test, so its members read as the fixture's own.
struct bundle_services_t
{
    /// Whose test authority the services use: one of the test's own, or process_test_ca().
    enum class authority_t
    {
        per_test,
        per_process
    };

    explicit bundle_services_t(authority_t authority = authority_t::per_test)
        : own_ca(authority == authority_t::per_test ? std::make_unique<test_ca_t>() : nullptr),
          ca(own_ca ? *own_ca : process_test_ca()),
          cert_env("SSL_CERT_FILE", own_ca ? write_pem_file(ca.cert_pem(), "ca") : process_test_ca_file())
    {
        point_bundles_at(home.path, coordinator, relay.host());
    }

    tr_temp_home_t home;

private:
    std::unique_ptr<test_ca_t> own_ca;

public:
    test_ca_t& ca;
    scoped_env_t cert_env;
    scoped_env_t state_env{"XDG_STATE_HOME", (home.path / "state").string()};
    scoped_env_t runtime_env{"XDG_RUNTIME_DIR", (home.path / "run").string()};
    fake_coordinator_t coordinator{{true, ca.issue()}};
    fake_relay_t relay{{ca.issue()}};
};

} // namespace sonvia::test
