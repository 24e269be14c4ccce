/*
 * Turns the listener's saved sessions and chat identity into bounded JSON and back, and moves that
 * text to and from disk through the shared settings-file helpers. Writing and parsing apply the
 * same limits through the small fit checks, so a pair that one side stores is accepted by the
 * other. An update parses what the file holds at that moment, hands it to the caller's merge and
 * serializes the result, all inside the callback given to update_settings_file; a plain write is
 * an update whose merge ignores the stored settings. The state shared between calls is a
 * mutex-guarded set of refused paths, which limits repeated log lines.
 */
#include "receiver/core/rc_gui_settings.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/bounded_file.h"
#include "common/logger.h"
#include "common/settings_file_guard.h"
#include "common/settings_file_update.h"

const char* const c_rc_gui_settings_file_name = "com.kestrova.sonvia-recv";

namespace
{
// JSON writes a string in at most 6 bytes per byte ("\u0001"); with the indents and quotes of
// each pair, the fullest file still fits what a read takes.
constexpr std::size_t c_json_bytes_per_byte = 6;
// With a 4-space indent a pair takes 10 + 16 + 15 + 11 = 52 bytes besides its two strings: the
// opening bracket's line, the quoted name with its comma, the quoted link and the closing bracket.
// 64 leaves some room.
constexpr std::size_t c_pair_overhead_bytes = 64;
// The closing 256 bytes stand for the braces, keys and indents outside the pairs. An invalid byte
// replaced on writing becomes a 3-byte character, which stays below the 6 bytes counted for it.
constexpr std::size_t c_fullest_file_bytes =
    c_max_saved_sessions *
        (c_pair_overhead_bytes + c_json_bytes_per_byte * (shared::c_max_name_bytes + c_max_link_length)) +
    c_json_bytes_per_byte * (shared::c_max_id_bytes + shared::c_max_name_bytes) + 256;
// Raising a limit too far stops the build here, before a full file could be written that the next
// read refuses for its size.
static_assert(c_fullest_file_bytes <= c_max_settings_file_bytes, "a full settings file must read back");

// Files whose rewrite was refused and said so: a file that stays unreadable is reported once,
// not at every display-name change.
std::mutex s_refused_mx;
// Holds full paths and is guarded by s_refused_mx. A path leaves the set as soon as an update ends
// in something other than unreadable, so a later refusal is logged again.
std::set<std::string> s_refused;

// Sizes are counted in bytes, not characters, as the file-size bound above requires.
bool pair_fits(const std::string& name, const std::string& link)
{
    return !name.empty() && !link.empty() && name.size() <= shared::c_max_name_bytes &&
           link.size() <= c_max_link_length;
}

bool id_fits(const std::string& id)
{
    return id.size() <= shared::c_max_id_bytes;
}

// An empty name fits and is stored empty; "Unknown" replaces a name that is too long, not one left
// blank.
bool name_fits(const std::string& name)
{
    return name.size() <= shared::c_max_name_bytes;
}
} // namespace

juce::File gui_settings_path()
{
    const juce::File app_data = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory);
    // mkdir below makes a single level, so the parent folder has to exist first.
    app_data.createDirectory();
    const juce::File prefs = app_data.getChildFile("Preferences");
    // Calling mkdir directly gives the folder its 0700 mode from the moment it exists. EEXIST is
    // the usual case, and an existing folder keeps its mode. After another error the path is still
    // returned, so the caller's read or write has to cope with the failure.
    if (::mkdir(prefs.getFullPathName().toRawUTF8(), 0700) != 0 && errno != EEXIST)
        lgr_err(lgr_area_fs, "gui_settings_path - cannot create %s: %s\n", prefs.getFullPathName().toRawUTF8(),
                std::strerror(errno));
    return prefs.getChildFile(c_rc_gui_settings_file_name);
}

nlohmann::json rc_gui_settings_to_json(const rc_gui_settings_t& s)
{
    // An explicit array, since a default json value is null: with no pair kept, the reader would
    // refuse null as "not an array".
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, link] : s.session_list)
        if (list.size() < c_max_saved_sessions && pair_fits(name, link))
            list.push_back({name, link});
    return {{"session_list", list},
            {"user_id", id_fits(s.user_id) ? s.user_id : std::string()},
            {"user_name", name_fits(s.user_name) ? s.user_name : rc_gui_settings_t().user_name}};
}

void rc_gui_settings_from_json(const nlohmann::json& js, rc_gui_settings_t& settings)
{
    if (!js.is_object())
        throw std::runtime_error("the file is not a JSON object");
    // All parsing goes into a copy that replaces the caller's settings on the last line, so a
    // throw anywhere in between leaves them untouched.
    rc_gui_settings_t s = settings;
    s.session_list.clear();
    size_t left_out = 0;
    if (js.contains("session_list"))
    {
        const nlohmann::json& list = js.at("session_list");
        if (!list.is_array())
            throw std::runtime_error("\"session_list\" is not an array");
        for (const auto& entry : list)
        {
            // Elements after the second are ignored. A name or link that is not a string makes get
            // throw, which rejects the whole document.
            if (!entry.is_array() || entry.size() < 2)
                throw std::runtime_error("a \"session_list\" entry is not a [name, link] pair");
            const std::string name = entry.at(0).get<std::string>();
            const std::string link = entry.at(1).get<std::string>();
            // The limit counts accepted pairs, so a rejected one takes no place: of 40 valid pairs
            // the first 32 stay and left_out becomes 8. Pairs with an empty half are dropped
            // uncounted.
            if (s.session_list.size() < c_max_saved_sessions && pair_fits(name, link))
                s.session_list.emplace_back(name, link);
            else if (!name.empty() && !link.empty())
                ++left_out;
        }
    }
    // Such entries are gone from the file at its next write: say so where they were read.
    if (left_out > 0)
        lgr_err(lgr_area_fs,
                "rc_gui_settings_from_json - %zu saved sessions left out: beyond the newest %zu or too long\n",
                left_out, c_max_saved_sessions);
    if (std::string id = js.value("user_id", std::string()); id_fits(id))
        s.user_id = std::move(id);
    else
        s.user_id.clear();
    if (js.contains("user_name"))
        if (std::string name = js.at("user_name").get<std::string>(); name_fits(name))
            s.user_name = std::move(name);
    settings = std::move(s);
}

bool rc_gui_settings_update(const juce::File& file, const rc_gui_settings_merge_t& merge,
                            const std::function<void()>& written)
{
    const std::string path = file.getFullPathName().toStdString();
    std::string why;
    const settings_update_e r = update_settings_file(
        path, "rc_gui_settings_write",
        [&](const std::string* current)
        {
            std::optional<rc_gui_settings_t> stored;
            if (current)
            {
                // Parse and shape errors alike leave as settings_damaged_error, so that
                // update_settings_file can tell a damaged file from other failures.
                try
                {
                    const nlohmann::json old = nlohmann::json::parse(*current, nullptr, false);
                    if (old.is_discarded())
                        throw std::runtime_error("the file is not valid JSON");
                    stored.emplace();
                    rc_gui_settings_from_json(old, *stored);
                }
                catch (const std::exception& e)
                {
                    throw settings_damaged_error(e.what());
                }
            }
            rc_gui_settings_t s = merge(stored ? &*stored : nullptr);
            // An identity too long to store does not replace the one stored.
            if (stored && !id_fits(s.user_id))
                s.user_id = stored->user_id;
            if (stored && !name_fits(s.user_name))
                s.user_name = stored->user_name;
            // Stored values passed the same limits when parsed, so a value still too long here has
            // no stored one to fall back on; the serializer then writes an empty id or "Unknown".
            if (!id_fits(s.user_id) || !name_fits(s.user_name))
                lgr_err(lgr_area_fs,
                        "rc_gui_settings_write - a listener identity of %zu and %zu bytes is too long to store\n",
                        s.user_id.size(), s.user_name.size());
            // Names typed by the user could hold invalid UTF-8; replace rather than throw.
            return rc_gui_settings_to_json(s).dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
        },
        written, &why);

    std::lock_guard<std::mutex> lock(s_refused_mx);
    if (r != settings_update_e::unreadable)
    {
        s_refused.erase(path);
        return r == settings_update_e::written;
    }
    // The saved sessions and identity we could not see are worth more than our defaults.
    if (s_refused.insert(path).second)
        lgr_err(lgr_area_fs, "rc_gui_settings_write - %s cannot be read (%s); it is left as it is and not written\n",
                path.c_str(), why.c_str());
    return false;
}

bool rc_gui_settings_write(const juce::File& file, const rc_gui_settings_t& settings)
{
    // Going through the update also keeps a stored identity where the new one is too long, and
    // leaves an unreadable file in place.
    return rc_gui_settings_update(file, [&](const rc_gui_settings_t*) { return settings; });
}

bool rc_gui_settings_read(const juce::File& file, rc_gui_settings_t& settings, rc_gui_settings_read_e* outcome)
{
    const std::string path = file.getFullPathName().toStdString();
    rc_gui_settings_read_e r = rc_gui_settings_read_e::ok;
    std::string text, why;
    switch (read_settings_text(path, text, &why))
    {
    case settings_text_e::missing:
        r = rc_gui_settings_read_e::missing;
        break;
    case settings_text_e::unreadable:
        lgr_err(lgr_area_fs, "rc_gui_settings_read - %s cannot be read (%s); it is kept as it is, never replaced\n",
                path.c_str(), why.c_str());
        r = rc_gui_settings_read_e::unreadable;
        break;
    case settings_text_e::ok:
        try
        {
            const nlohmann::json js = nlohmann::json::parse(text, nullptr, false);
            if (js.is_discarded())
                throw std::runtime_error("the file is not valid JSON");
            rc_gui_settings_from_json(js, settings);
        }
        catch (const std::exception& e)
        {
            lgr_err(lgr_area_fs, "rc_gui_settings_read - %s is damaged and ignored: %s\n", path.c_str(), e.what());
            r = rc_gui_settings_read_e::damaged;
        }
        break;
    }
    if (outcome)
        *outcome = r;
    return r == rc_gui_settings_read_e::ok;
}
