#pragma once
// Default way of telling the user that "config.json" could not be read.

#include <string>

/// Posts a non-modal alert window to the JUCE message thread and returns at
/// once; does nothing when the process has no message manager (a host always
/// has one). Plug-ins run no modal loops, so this never blocks the caller.
void config_alert_default(const std::string& title, const std::string& text);
