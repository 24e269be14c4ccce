#pragma once

#include <string>

#include <nlohmann/json.hpp>

// The "telemetry" object sent with a sign-in. At most four members:
// "host_description" (the host as JUCE's host detection names it; left out
// when that is "Unknown"), "plugin_type" ("vst3" when the plug-in runs in its
// VST3 client, else left out), "os" ("Linux " + the kernel release) and
// "os_kind" ("linux").
nlohmann::json make_login_telemetry();

// The same from given facts.
nlohmann::json make_login_telemetry(const std::string& host_description, bool runs_as_vst3, const std::string& os_text);

// "Linux " followed by the running kernel's release, e.g. "Linux 6.1.0-18-amd64".
std::string linux_os_text();
