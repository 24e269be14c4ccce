/*
 * Loads settings from a JSON file over built-in defaults, derives the coordinator addresses from
 * them and keeps the current settings as a shared immutable snapshot. Reading creates the folders,
 * fetches the text through the bounded reader, parses it and copies it key by key; an exception on
 * the way goes to stderr, read_error and the alert hook, and the caller still gets the fields read
 * so far. Reading does not publish: the result takes effect for others once it is passed to the
 * holder's set(). The alert hook is process-wide too, behind its own mutex.
 */
#include "common/config.h"

#include "common/credentials.h"
#include "common/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/bounded_file.h"
#include "common/config_alert.h"
#include "common/config_folders.h"

const char* const config_t::c_default_host = "coord.sonvia.kestrova.com";

config_holder_t g_config;

namespace
{
constexpr const char* c_coordinator_endpoint = "/coord/login/";

// The file's text; empty when there is none or it cannot be opened. Anything else that keeps it
// from being read (a FIFO, a device, a huge file) is an error the user is told of.
std::string read_whole_file(const std::string& path)
{
    bounded_read_t file = read_bounded_file(path);
    // The empty text makes read_from_file() keep the defaults without an alert.
    if (file.result == bounded_read_e::missing || file.result == bounded_read_e::unopenable)
        return {};
    if (file.result != bounded_read_e::ok)
        throw std::runtime_error(file.why);
    // The text is a member of a local, which a plain return would copy; hence the explicit move.
    return std::move(file.text);
}

// A parse error's own text quotes the input around the fault, and the file may hold the
// scrambler's phrases: only the position is reported.
nlohmann::json parse_config_text(const std::string& text)
{
    try
    {
        return nlohmann::json::parse(text);
    }
    catch (const nlohmann::json::parse_error& e)
    {
        throw std::runtime_error("JSON parse error at byte " + std::to_string(e.byte));
    }
}

void create_folder(const std::string& path)
{
    // A failure here is not reported: without the settings folder the later read finds no file and
    // the defaults stand.
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
}

// Log lines name sessions, hosts and users: our log folder is closed to other users, also when
// an earlier version made it open.
void create_private_folder(const std::string& path)
{
    // mkdir creates only the last level, so the parent must exist already. An existing folder goes
    // on to the permission check.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return;
    struct stat st
    {
    };
    // lstat does not follow a link, so a link at this path is left alone, as is a folder of
    // another user. 077 covers the group and other bits: 0755 & 077 is 055, so such a folder is
    // changed to 0700.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::chmod(path.c_str(), 0700);
}

std::mutex& alert_hook_mx()
{
    static std::mutex mx;
    return mx;
}

config_alert_hook_t& alert_hook()
{
    static config_alert_hook_t hook = config_alert_default;
    return hook;
}

void show_alert(const std::string& title, const std::string& text)
{
    // The hook is copied under the lock and called outside it, so a slow hook holds up nobody and
    // a hook may itself call set_config_alert_hook() without deadlock.
    config_alert_hook_t hook;
    {
        std::lock_guard<std::mutex> lock(alert_hook_mx());
        hook = alert_hook();
    }
    if (hook)
        hook(title, text);
}

// The match is exact and case-sensitive; other text, such as "DEBUG" or an empty one, gives 4, one
// above debug.
int32_t lgr_lod_from_text(const std::string& text)
{
    if (text == "no")
        return -1;
    if (text == "dth" || text == "death")
        return 0;
    if (text == "err" || text == "error")
        return 1;
    if (text == "msg" || text == "message")
        return 2;
    if (text == "dbg" || text == "debug")
        return 3;
    return 4;
}

uint32_t lgr_area_from_json(const nlohmann::json& value)
{
    if (value.is_string())
        return lgr_area_from_str(value.get<std::string>());
    if (value.is_number_float())
    {
        const double d = std::trunc(value.get<double>());
        // Out-of-range numbers have no meaningful low bits; treat them as no areas.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
            return 0;
        // Going through int64_t gives negative numbers a defined result: -1.0 becomes 0xffffffff,
        // whereas a direct cast from a negative double to an unsigned type is undefined. The limit
        // above lies just below 2^63, so this first cast always fits.
        return static_cast<uint32_t>(static_cast<int64_t>(d));
    }
    if (value.is_boolean())
        return value.get<bool>() ? 1u : 0u;
    // integers keep their low 32 bits; null, arrays and objects throw the type error
    return static_cast<uint32_t>(value.get<int64_t>());
}

// Returns a complete list or throws, so the caller's assignment never happens with a partial one.
// A value that is not an array of texts throws the JSON library's type error.
std::vector<std::string> scrambler_phrases_from_json(const nlohmann::json& value)
{
    auto phrases = value.get<std::vector<std::string>>();
    if (phrases.size() != shared::credentials_t::c_num_phrases)
        throw std::invalid_argument("scrambler_phrases must hold exactly 7 texts");
    for (const auto& p : phrases)
        if (p.empty())
            throw std::invalid_argument("scrambler_phrases must not hold an empty text");
    return phrases;
}

std::string with_final_slash(std::string path)
{
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}
} // namespace

uint32_t lgr_area_from_str(const std::string& text)
{
    // Parsing stops at the first character that is not a hex digit, and the cast keeps the low 32
    // bits: "0x1ffffffff" gives 0xffffffff. An upper-case "0X" is treated as a name list.
    if (text.rfind("0x", 0) == 0)
        return static_cast<uint32_t>(std::strtoull(text.c_str() + 2, nullptr, 16));

    // Blanks are dropped inside names as well as around them, so "a b" is looked up as "ab".
    std::string compact;
    for (char c : text)
        if (c != ' ' && c != '\t')
            compact += c;
    if (compact.empty())
        return 0;

    const auto& table = get_logger_area_string();
    uint32_t mask = 0;
    size_t start = 0;
    while (true)
    {
        const size_t comma = compact.find(',', start);
        // For "a,b" the first pass takes "a" and moves start to 2; the second finds no comma,
        // takes "b" and ends. A trailing comma yields one last empty piece, which is looked up
        // like the others.
        const std::string piece = compact.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        auto it = table.find(piece);
        if (it != table.end())
            mask |= it->second;
        else
            fprintf(stderr, "lgr_area_from_str: lgr_area contains unrecognized token: %s, ignoring\n", piece.c_str());
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return mask;
}

config_t::config_t() : scrambler_phrases(shared::credentials_t::default_phrases()) {}

// value() falls back to its second argument only when the key is absent; a present key of the
// wrong type throws. The order of the lines therefore decides which fields are already set when a
// bad value stops the reading. "hostname" wins when both host keys are present.
void config_t::read_from_js(const nlohmann::json& js, config_t& cfg)
{
    // On a non-object, value() raises "cannot use value() with <type>".
    if (js.contains("hostname"))
        cfg.host = js.value("hostname", cfg.host);
    else
        cfg.host = js.value("host", cfg.host);
    cfg.use_https = js.value("use_https", cfg.use_https);
    // The fallback depends on use_https, which must be read first: a file with only "use_https":
    // false gets port 80. The port already in cfg is not kept when the key is absent.
    cfg.port = js.value("port", cfg.use_https ? 443 : 80);
    cfg.always_keep_signed_in = js.value("always_keep_signed_in", cfg.always_keep_signed_in);
    cfg.additional_server = js.value("additional_server", cfg.additional_server);
    cfg.lgr_file_folder = js.value("lgr_file_folder", cfg.lgr_file_folder);
    cfg.lgr_file = js.value("lgr_file", cfg.lgr_file);
    if (js.contains("lgr_area"))
        cfg.lgr_area = lgr_area_from_json(js.at("lgr_area"));
    if (js.contains("lgr_lod"))
    {
        const auto& lod = js.at("lgr_lod");
        // A number is stored as given, without a range check; only texts go through the name
        // mapping.
        cfg.lgr_lod = lod.is_string() ? lgr_lod_from_text(lod.get<std::string>()) : lod.get<int32_t>();
    }
    cfg.sync = js.value("sync", cfg.sync);
    cfg.expose_latency_to_daw = js.value("expose_latency_to_daw", cfg.expose_latency_to_daw);
    cfg.midi_latency = js.value("midi_latency", cfg.midi_latency);
    cfg.mtc_daw_out = js.value("mtc_daw_out", cfg.mtc_daw_out);
    cfg.mtc_averaging = js.value("mtc_averaging", cfg.mtc_averaging);
    cfg.video_player_loop_button = js.value("video_player_loop_button", cfg.video_player_loop_button);
    cfg.asio_enum_device_validation = js.value("asio_enum_device_validation", cfg.asio_enum_device_validation);
    cfg.audio_clock_drift_compensation = js.value("audio_clock_drift_compensation", cfg.audio_clock_drift_compensation);
    cfg.gather_telemetry = js.value("gather_telemetry", cfg.gather_telemetry);
    // Read last so that a bad value leaves every other key as read.
    if (js.contains("scrambler_phrases"))
        cfg.scrambler_phrases = scrambler_phrases_from_json(js.at("scrambler_phrases"));
}

config_t config_t::read_from_file()
{
    const config_folders_t folders = default_config_folders();
    return read_from_file(folders.settings_dir, folders.log_base_dir, folders.log_dir);
}

config_t config_t::read_from_file(const std::string& settings_dir, const std::string& log_base_dir,
                                  const std::string& log_dir)
{
    config_t cfg;
    create_folder(settings_dir);
    create_folder(log_base_dir);
    create_private_folder(log_dir);

    const std::string path = (std::filesystem::path(settings_dir) / "config.json").string();
    // Set before the file is read, so it holds when there is no file, while an "lgr_file_folder"
    // key can still replace it. A value from the file is taken as written, with no slash added.
    cfg.lgr_file_folder = with_final_slash(log_dir);
    try
    {
        const std::string text = read_whole_file(path);
        // A zero-byte file ends here too, and so counts as no settings rather than a parse error.
        if (text.empty())
            return cfg;
        read_from_js(parse_config_text(text), cfg);
    }
    catch (const std::exception& e)
    {
        fprintf(stderr, "config_t::read_from_file exception during reading file: %s and parsing JSON, it says: %s",
                path.c_str(), e.what());
        // Kept in the object as well because this may run before the instance has a log to write
        // to.
        cfg.read_error = "config_t::read_from_file exception during reading file : " + path +
                         " and parsing JSON, it says : " + e.what();
        show_alert("Config read error!", cfg.read_error);
    }
    return cfg;
}

std::string config_t::coordinator_base_url() const
{
    const std::string scheme = use_https ? "https" : "http";
    // The port is left out only when it matches the scheme: https with 443 drops it, https with 80
    // keeps ":80".
    const bool default_port = (use_https && port == 443) || (!use_https && port == 80);
    return scheme + "://" + host + (default_port ? std::string() : ":" + std::to_string(port));
}

std::string config_t::auc_coordinator_login_url() const
{
    return coordinator_base_url() + "/coord/login/";
}
std::string config_t::auc_coordinator_agents_url() const
{
    return coordinator_base_url() + "/coord/agents/";
}
std::string config_t::auc_machine_id() const
{
    return machine_id();
}
std::string config_t::auc_additional_server() const
{
    return additional_server;
}
std::string config_t::auc_coordinator_endpoint() const
{
    return c_coordinator_endpoint;
}

config_alert_hook_t set_config_alert_hook(config_alert_hook_t hook)
{
    std::lock_guard<std::mutex> lock(alert_hook_mx());
    // Moving out leaves the stored hook unspecified, so it must be refilled before the lock is
    // released.
    config_alert_hook_t previous = std::move(alert_hook());
    alert_hook() = hook ? std::move(hook) : config_alert_hook_t(config_alert_default);
    return previous;
}

namespace
{
// The snapshot lives here and not in config_holder_t, so every holder object shares it. It starts
// with a default config_t, which is what get() returns before the first set().
std::shared_ptr<const config_t>& current_config()
{
    // Function-local so that statics of other files may read it during their
    // own initialisation.
    static std::shared_ptr<const config_t> s_current = std::make_shared<const config_t>();
    return s_current;
}
} // namespace

std::shared_ptr<const config_t> config_holder_t::get() const
{
    // The caller gets its own reference: a snapshot replaced meanwhile stays alive until its last
    // reader lets go. Access to the pointer must go through the atomic functions, as a plain read
    // could race with set().
    return std::atomic_load(&current_config());
}

void config_holder_t::set(std::shared_ptr<const config_t> cfg)
{
    // A null pointer is ignored and the old snapshot stays, which keeps get() from ever returning
    // null.
    if (cfg)
        std::atomic_store(&current_config(), std::move(cfg));
}

// The argument is taken by value and moved into a const object, so later changes to the caller's
// copy do not reach readers.
void config_holder_t::set(config_t cfg)
{
    set(std::make_shared<const config_t>(std::move(cfg)));
}
