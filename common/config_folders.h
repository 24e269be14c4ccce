#pragma once
// Where the configuration and the log files live.

#include <string>

struct config_folders_t
{
    std::string settings_dir; ///< holds "config.json"
    std::string log_base_dir; ///< the user's folder of logs
    std::string log_dir;      ///< this product's log folder inside log_base_dir
};

/// settings: userApplicationDataDirectory (~/.config or $XDG_CONFIG_HOME) +
/// "/com.kestrova.sonvia"; logs: $XDG_STATE_HOME (or ~/.local/state) +
/// "/com.kestrova.sonvia".
config_folders_t default_config_folders();
