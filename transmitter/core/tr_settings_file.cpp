/*
 * Converts the transmitter's settings to JSON and back and keeps them in a file. A write parses
 * the current text, lets merge produce the new settings, and copies over the keys this version
 * does not know before the text is produced. A read fills a copy and assigns it last, so a damaged
 * file leaves the caller's settings untouched. Both paths use the same parser and converter, and
 * both tell a missing file from an unreadable one.
 */
#include "transmitter/core/tr_settings_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "common/settings_file_guard.h"
#include "common/settings_file_update.h"
#include "transmitter/core/tr_base64.h"

const char* const c_tr_settings_file_name = "com.kestrova.sonvia";

namespace
{
// The file's whole text (common/settings_file_guard.h): a folder in its place counts as no file
// (a write replaces an empty one); anything else that is not read whole counts as unreadable, so
// it is never replaced. `why` never quotes the file.
tr_settings_read_e read_tr_settings_text(const juce::File& file, std::string& text, std::string* why = nullptr)
{
    switch (read_settings_text(file.getFullPathName().toStdString(), text, why))
    {
    case settings_text_e::ok:
        return tr_settings_read_e::ok;
    case settings_text_e::missing:
        return tr_settings_read_e::missing;
    default:
        return tr_settings_read_e::unreadable;
    }
}

// Parsed without exceptions: a parse error's text quotes the file, scrambled password and all.
nlohmann::json parse_settings_text(const std::string& text)
{
    nlohmann::json js = nlohmann::json::parse(text, nullptr, false);
    if (js.is_discarded())
        throw std::runtime_error("the file is not valid JSON");
    return js;
}

// Carries the keys of `old` that this version does not write into `js`.
// "enc_password" is read but never written: carried over it would win over
// the password written now.
void keep_unknown_keys(const nlohmann::json& old, nlohmann::json& js)
{
    // Old values only fill gaps: a key already in js keeps the value written now.
    for (const auto& item : old.items())
        if (!js.contains(item.key()))
            js[item.key()] = item.value();
    // js already has a "credentials" object, so the loop above skips the old one whole; its
    // members need this second pass.
    const auto creds = old.find("credentials");
    if (creds == old.end() || !creds->is_object())
        return;
    for (const auto& item : creds->items())
        if (item.key() != "enc_password" && !js["credentials"].contains(item.key()))
            js["credentials"][item.key()] = item.value();
}
} // namespace

// Creates the folders on the way to the file if needed. A failure to create Preferences is only
// logged and the path is returned all the same. A folder that already exists keeps its
// permissions.
juce::File credentials_path()
{
    const juce::File app_data = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory);
    // mkdir below creates a single level, so the parent has to exist first.
    app_data.createDirectory();
    const juce::File prefs = app_data.getChildFile("Preferences");
    // The folder holds a scrambled password: private to the user from the start.
    if (::mkdir(prefs.getFullPathName().toRawUTF8(), 0700) != 0 && errno != EEXIST)
        lgr_err(lgr_area_fs, "credentials_path - cannot create %s: %s\n", prefs.getFullPathName().toRawUTF8(),
                std::strerror(errno));
    return prefs.getChildFile(c_tr_settings_file_name);
}

nlohmann::json tr_settings_to_json(const tr_settings_t& s)
{
    // Without keep_signed_in, the user name and password are written as empty strings rather than
    // left out. If the user name were left out, keep_unknown_keys would copy the old one back from
    // the file.
    const bool keep = s.creds.keep_signed_in;
    nlohmann::json creds = {
        {"auto_login", s.creds.auto_login},
        {"enc_password_b64", keep ? tr_base64_encode(s.creds.enc_password) : std::string()},
        {"keep_signed_in", keep},
        {"username", keep ? s.creds.username : std::string()},
    };
    return {
        {"approve_listeners", s.approve_listeners},
        {"credentials", std::move(creds)},
        {"disable_remote_recorder", s.disable_remote_recorder},
        {"randomize_session_link", s.randomize_session_link},
        {"server_external_ip", s.server_external_ip},
        {"session_list", s.session_list},
    };
}

// Absent keys are not treated alike: session_list, randomize_session_link and approve_listeners
// keep the caller's values, while the others fall back to fixed defaults, such as true for
// keep_signed_in and false for auto_login. A present value of the wrong type throws.
void tr_settings_from_json(const nlohmann::json& js, tr_settings_t& settings)
{
    if (!js.is_object())
        throw std::runtime_error("the settings file is not a JSON object");

    tr_settings_t s = settings; // applied only when every value reads
    if (auto it = js.find("session_list"); it != js.end())
    {
        // A list in the file replaces the caller's list, even when it is empty.
        s.session_list.clear();
        // get_ref throws unless the value is an array. Looping over the json value itself would
        // take a lone string as a list of one.
        for (const auto& v : it->get_ref<const nlohmann::json::array_t&>())
        {
            // Null and empty containers hold no name and are skipped; any other entry that is not
            // a string, such as 7, makes get throw.
            if (v.is_null() || ((v.is_array() || v.is_object()) && v.empty()))
                continue;
            s.session_list.push_back(v.get<std::string>());
        }
    }
    s.randomize_session_link = js.value("randomize_session_link", s.randomize_session_link);
    s.approve_listeners = js.value("approve_listeners", s.approve_listeners);
    s.disable_remote_recorder = js.value("disable_remote_recorder", false);
    s.server_external_ip = js.value("server_external_ip", std::string());

    const nlohmann::json creds = js.value("credentials", nlohmann::json::object());
    if (!creds.is_object())
        throw std::runtime_error("\"credentials\" is not an object");
    s.creds.username = creds.value("username", std::string());
    const std::string raw = creds.value("enc_password", std::string());
    const std::string b64 = creds.value("enc_password_b64", std::string());
    // The Base64 form is decoded only when "enc_password" is absent or empty.
    s.creds.enc_password = !raw.empty() ? raw : tr_base64_decode(b64);
    s.creds.auto_login = creds.value("auto_login", false);
    s.creds.keep_signed_in = creds.value("keep_signed_in", true);

    settings = std::move(s);
}

// merge receives the stored settings, or null when there is no current text, and what it returns
// is written. The result is true only when the file was really written.
bool tr_settings_update(const juce::File& file, const tr_settings_merge_t& merge, const std::function<void()>& written)
{
    const std::string path = file.getFullPathName().toStdString();
    const settings_update_e r = update_settings_file(
        path, "tr_settings_write",
        [&](const std::string* current)
        {
            // old keeps the whole document for its unknown keys, while stored holds the values
            // this version understands.
            std::optional<nlohmann::json> old;
            std::optional<tr_settings_t> stored;
            if (current)
            {
                try
                {
                    old = parse_settings_text(*current);
                    stored.emplace();
                    tr_settings_from_json(*old, *stored); // throws when damaged
                }
                catch (const std::exception& e)
                {
                    // Marks damaged content by its own class. merge is called outside this try, so
                    // an exception from it keeps its type.
                    throw settings_damaged_error(e.what());
                }
            }
            nlohmann::json js = tr_settings_to_json(merge(stored ? &*stored : nullptr));
            if (old)
                keep_unknown_keys(*old, js);
            // Texts typed by the user could hold invalid UTF-8; replace rather than throw.
            return js.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
        },
        written);
    if (r == settings_update_e::unreadable)
        // It may hold credentials we could not see: never replace it.
        lgr_err(lgr_area_fs, "tr_settings_write - %s cannot be read; it is left as it is and not written\n",
                path.c_str());
    return r == settings_update_e::written;
}

bool tr_settings_write(const juce::File& file, const tr_settings_t& settings)
{
    // The stored settings are ignored, but going through the update keeps unknown keys and the
    // refusal to replace an unreadable file. Damaged content is still detected, because the old
    // text is parsed before this merge is called.
    return tr_settings_update(file, [&](const tr_settings_t*) { return settings; });
}

// A missing file is reported through outcome without a log line, as on a first start; unreadable
// and damaged files are logged. outcome may be null.
bool tr_settings_read(const juce::File& file, tr_settings_t& settings, tr_settings_read_e* outcome)
{
    std::string text, why;
    tr_settings_read_e r = read_tr_settings_text(file, text, &why);
    if (r == tr_settings_read_e::unreadable)
        lgr_err(lgr_area_fs, "tr_settings_read - %s is not read, the defaults stay: %s\n",
                file.getFullPathName().toRawUTF8(), why.c_str());
    if (r == tr_settings_read_e::ok)
    {
        try
        {
            tr_settings_from_json(parse_settings_text(text), settings);
        }
        catch (const std::exception& e)
        {
            lgr_err(lgr_area_fs, "tr_settings_read - %s is damaged, the defaults stay: %s\n",
                    file.getFullPathName().toRawUTF8(), e.what());
            r = tr_settings_read_e::damaged;
        }
    }
    if (outcome)
        *outcome = r;
    return r == tr_settings_read_e::ok;
}
