#pragma once
// Process-wide configuration read from "config.json" and the coordinator
// addresses derived from it.
//
// Every new processor reads the file again (config_t::read_from_file) and
// publishes the result with g_config.set(); other instances keep reading
// through g_config.get() or g_config->field on their own threads. A snapshot
// is immutable: publication swaps a whole shared_ptr<const config_t>
// atomically, so a reader never sees a half-read file.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

/// What the account requests, the transmitter's WebSocket client and the
/// receiver's discovery need to know about the coordinator.
class auth_config_it
{
public:
    virtual ~auth_config_it() = default;
    /// base URL + "/coord/login/": sign-in, token refresh, one-time token.
    virtual std::string auc_coordinator_login_url() const = 0;
    /// base URL + "/coord/agents/": the relay server list.
    virtual std::string auc_coordinator_agents_url() const = 0;
    /// 12 lower-case hex digits identifying this computer.
    virtual std::string auc_machine_id() const = 0;
    virtual std::string auc_additional_server() const = 0;
    /// The constant "/coord/login/".
    virtual std::string auc_coordinator_endpoint() const = 0;
};

class config_t : public auth_config_it
{
public:
    /// Default coordinator host.
    static const char* const c_default_host;

    std::string host = c_default_host;
    int32_t port = 443;
    bool use_https = true;
    bool always_keep_signed_in = true;
    std::string additional_server;
    // receiver switches
    bool sync = false;
    bool expose_latency_to_daw = false;
    double midi_latency = 0.1;
    bool gather_telemetry = true;
    bool mtc_daw_out = false;
    bool mtc_averaging = false;
    bool video_player_loop_button = false;
    bool asio_enum_device_validation = true;
    /// The receiver plays its stream at the sender's clock rather than free-running at the
    /// host's; on unless "config.json" says false.
    bool audio_clock_drift_compensation = true;
    // logger
    std::string lgr_file_folder; ///< joined directly with file names; the reader's default ends in "/"
    uint32_t lgr_area = 0xffffffff;
    std::string lgr_file; ///< explicit path, "stderr" or "stdout"; empty: a file per instance
    int32_t lgr_lod = 1;
    /// The seven phrases of the stored-password scrambler ("scrambler_phrases").
    /// Defaults to the built-in phrases; changing them makes stored passwords
    /// unreadable.
    std::vector<std::string> scrambler_phrases;
    /// Why the last reading of "config.json" stopped early (the alert's text);
    /// empty when the file was read whole or is absent. Each processor's
    /// lgr_start_instance logs it into the instance's new log.
    std::string read_error;

    config_t();

    /// Reads "config.json" from the settings folder
    /// (userApplicationDataDirectory/com.kestrova.sonvia) with the log folder
    /// $XDG_STATE_HOME (or ~/.local/state)/com.kestrova.sonvia. Never fails: a
    /// bad file is reported on stderr and through the alert hook, and the
    /// fields read before the failing key keep their values.
    static config_t read_from_file();
    /// The same with explicit folders (tests). log_base_dir is the parent of
    /// log_dir; all three folders are created when missing.
    static config_t read_from_file(const std::string& settings_dir, const std::string& log_base_dir,
                                   const std::string& log_dir);

    /// Reads the keys of a parsed "config.json" into cfg in the file's order.
    /// Throws nlohmann::json exceptions (type and parse errors) on bad values;
    /// the fields read before the failing key keep their new values.
    static void read_from_js(const nlohmann::json& js, config_t& cfg);

    /// scheme + "://" + host, plus ":" + port unless it is the scheme's default.
    std::string coordinator_base_url() const;

    /// The machine identifier, computed once per process (machine_id.linux.cpp).
    static std::string machine_id();

    std::string auc_coordinator_login_url() const override;
    std::string auc_coordinator_agents_url() const override;
    std::string auc_machine_id() const override;
    std::string auc_additional_server() const override;
    std::string auc_coordinator_endpoint() const override;
};

/// The logger area mask of an "lgr_area" text: "0x..." is hexadecimal,
/// anything else a comma-separated list of area names (blanks and tabs
/// ignored); unknown names are reported on stderr and add nothing.
uint32_t lgr_area_from_str(const std::string& text);

/// Shows the "Config read error!" alert (title, text). Must not block and
/// must not take the host down: the default opens no window (see
/// config_alert.h). Tests install their own.
using config_alert_hook_t = std::function<void(const std::string& title, const std::string& text)>;
/// Replaces the hook; an empty function restores the default. Returns the previous one.
config_alert_hook_t set_config_alert_hook(config_alert_hook_t hook);

/// Holder of the process-wide configuration. Statically starts with the
/// defaults; replaced as a whole.
class config_holder_t
{
public:
    /// The current snapshot; never null. Keep it for a consistent view of
    /// several fields.
    std::shared_ptr<const config_t> get() const;
    /// Publishes a new configuration atomically.
    void set(std::shared_ptr<const config_t> cfg);
    void set(config_t cfg);
    /// g_config->field: reads through a snapshot that lives for the expression.
    std::shared_ptr<const config_t> operator->() const { return get(); }
};

extern config_holder_t g_config;
