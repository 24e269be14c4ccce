#include "receiver/core/rc_gui_settings.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/bounded_file.h"
#include "common/logger.h"
#include "common/private_file.h"

const char* const c_rc_gui_settings_file_name = "com.kestrova.sonvia-recv";

namespace
{
// Serialises this process's writers; other processes are kept apart by the
// rename (each writes its own temporary file).
std::mutex s_write_mx;
} // namespace

juce::File gui_settings_path()
{
    const juce::File app_data = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory);
    app_data.createDirectory();
    const juce::File prefs = app_data.getChildFile("Preferences");
    if (::mkdir(prefs.getFullPathName().toRawUTF8(), 0700) != 0 && errno != EEXIST)
        lgr_err(lgr_area_fs, "gui_settings_path - cannot create %s: %s\n", prefs.getFullPathName().toRawUTF8(),
                std::strerror(errno));
    return prefs.getChildFile(c_rc_gui_settings_file_name);
}

nlohmann::json rc_gui_settings_to_json(const rc_gui_settings_t& s)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, link] : s.session_list)
        if (!name.empty() && !link.empty())
            list.push_back({name, link});
    return {{"session_list", list}, {"user_id", s.user_id}, {"user_name", s.user_name}};
}

void rc_gui_settings_from_json(const nlohmann::json& js, rc_gui_settings_t& settings)
{
    if (!js.is_object())
        throw std::runtime_error("the file is not a JSON object");
    rc_gui_settings_t s = settings;
    s.session_list.clear();
    if (js.contains("session_list"))
    {
        const nlohmann::json& list = js.at("session_list");
        if (!list.is_array())
            throw std::runtime_error("\"session_list\" is not an array");
        for (const auto& entry : list)
        {
            if (!entry.is_array() || entry.size() < 2)
                throw std::runtime_error("a \"session_list\" entry is not a [name, link] pair");
            const std::string name = entry.at(0).get<std::string>();
            const std::string link = entry.at(1).get<std::string>();
            if (!name.empty() && !link.empty())
                s.session_list.emplace_back(name, link);
        }
    }
    s.user_id = js.value("user_id", std::string());
    if (js.contains("user_name"))
        s.user_name = js.at("user_name").get<std::string>();
    settings = std::move(s);
}

bool rc_gui_settings_write(const juce::File& file, const rc_gui_settings_t& settings)
{
    // Names typed by the user could hold invalid UTF-8; replace rather than throw.
    const std::string text =
        rc_gui_settings_to_json(settings).dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string path = file.getFullPathName().toStdString();

    std::lock_guard<std::mutex> lock(s_write_mx);
    std::string error;
    if (!shared::write_private_file(path, text, error))
    {
        lgr_err(lgr_area_fs, "rc_gui_settings_write - cannot write %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    return true;
}

bool rc_gui_settings_read(const juce::File& file, rc_gui_settings_t& settings)
{
    const std::string path = file.getFullPathName().toStdString();
    const bounded_read_t in = read_bounded_file(path);
    if (in.result == bounded_read_e::missing || in.result == bounded_read_e::unopenable)
        return false;
    try
    {
        if (in.result != bounded_read_e::ok)
            throw std::runtime_error(in.why);
        const nlohmann::json js = nlohmann::json::parse(in.text, nullptr, false);
        if (js.is_discarded())
            throw std::runtime_error("the file is not valid JSON");
        rc_gui_settings_from_json(js, settings);
        return true;
    }
    catch (const std::exception& e)
    {
        lgr_err(lgr_area_fs, "rc_gui_settings_read - %s is damaged and ignored: %s\n", path.c_str(), e.what());
        return false;
    }
}
