#pragma once
// The widget kit's one way of reporting misuse (an image name missing from the bundle's table, an
// unsupported justification, a template without the images it must carry).

#include <string>

namespace helper
{
/// Logs the message as the kit's misuse line (debug level, user-interface area) and throws
/// std::runtime_error with the message. Window code that builds controls inside a JUCE callback
/// catches it, logs it and goes on: an exception escaping into the host would end it.
[[noreturn]] void report_misuse(const std::string& message);
} // namespace helper
