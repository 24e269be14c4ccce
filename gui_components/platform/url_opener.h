#pragma once
// Opening web pages in the user's browser and local folders in the file manager.
//
// URLs and folders go to xdg-open as one argument (never through a shell). Only http and https
// URLs with a host and without control characters or blanks are opened, and only absolute paths
// of existing folders without control characters.

#include <functional>
#include <string>

namespace shared
{
/// True for an http or https URL (scheme in any case) with a host and no byte below 0x21 or 0x7F.
bool is_openable_url(const std::string& url);

/// Opens url in the default browser when is_openable_url; otherwise logs and returns false.
/// Returns whether the opener was started. Never blocks on the browser.
bool open_url_in_browser(const std::string& url);

/// The function that starts the browser; the default spawns xdg-open. Tests put a recorder here.
/// An empty function restores the default. Returns the previous function (empty for the default).
using url_opener_fn = std::function<bool(const std::string& url)>;
url_opener_fn set_url_opener(url_opener_fn opener);

/// True for an absolute path of an existing folder without control characters.
bool is_openable_folder(const std::string& path);

/// Opens path in the file manager when is_openable_folder; otherwise logs and returns false.
/// Returns whether the opener was started. Never blocks on the file manager.
bool open_folder_in_file_manager(const std::string& path);
} // namespace shared
