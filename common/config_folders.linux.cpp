/*
 * Builds the settings and log paths as strings; nothing here creates a folder or checks that one
 * exists.
 */
#include "common/config_folders.h"

#include <cstdlib>

#include <juce_core/juce_core.h>

namespace
{
constexpr const char* c_folder_name = "com.kestrova.sonvia";

std::string log_base_dir()
{
    // XDG: a relative $XDG_STATE_HOME is invalid and must be ignored.
    const char* state_home = std::getenv("XDG_STATE_HOME");
    // An unset, empty or relative value falls through to the default below.
    if (state_home != nullptr && state_home[0] == '/')
        return state_home;
    // juce::File expands the leading "~" to the home directory, so the result is absolute.
    return juce::File("~/.local/state").getFullPathName().toStdString();
}
} // namespace

config_folders_t default_config_folders()
{
    config_folders_t f;
    f.settings_dir = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
                         .getChildFile(c_folder_name)
                         .getFullPathName()
                         .toStdString();
    f.log_base_dir = log_base_dir();
    f.log_dir = juce::File(f.log_base_dir).getChildFile(c_folder_name).getFullPathName().toStdString();
    return f;
}
