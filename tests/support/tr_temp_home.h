/*
 * Creates a fresh directory, points HOME at it while the object lives, and deletes it with its
 * contents at the end. The environment belongs to the whole process, so the object must exist
 * before the tested code looks up HOME.
 */
#pragma once
// A temporary HOME for one test: JUCE's user folders (and so the transmitter's
// settings file) resolve inside it. The previous HOME and XDG_CONFIG_HOME come
// back afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <unistd.h>

struct tr_temp_home_t
{
    std::filesystem::path path;
    // Empty means the variable was not set, which differs from set to an empty string.
    std::optional<std::string> old_home, old_xdg;

    tr_temp_home_t()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "sonvia-tr-home-XXXXXX").string();
        path = mkdtemp(templ.data());
        if (const char* h = std::getenv("HOME"))
            old_home = h;
        if (const char* x = std::getenv("XDG_CONFIG_HOME"))
            old_xdg = x;
        setenv("HOME", path.c_str(), 1);
        // A value left here would take precedence over HOME/.config and lead outside the temporary
        // folder.
        unsetenv("XDG_CONFIG_HOME");
    }
    ~tr_temp_home_t()
    {
        old_home ? (void)setenv("HOME", old_home->c_str(), 1) : (void)unsetenv("HOME");
        if (old_xdg)
            setenv("XDG_CONFIG_HOME", old_xdg->c_str(), 1);
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path settings_file() const { return path / ".config" / "Preferences" / "com.kestrova.sonvia"; }
    void write_settings(const std::string& text) const
    {
        // The stream creates the file but not its folders.
        std::filesystem::create_directories(settings_file().parent_path());
        std::ofstream(settings_file(), std::ios::binary) << text;
    }
    std::string read_settings() const
    {
        // A missing file reads as an empty string.
        std::ifstream in(settings_file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};
