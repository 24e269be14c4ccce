// Construction, settings file, sign-in, client lifecycle and destruction of
// the transmitter session core.

#include "transmitter/core/base_tr_processor.h"
#include "common/wire_constants.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include <unistd.h>

#include "common/config.h"
#include "common/logger.h"
#include "transmitter/client/auth.h"
#include "transmitter/client/login_telemetry.h"
#include "transmitter/core/tr_key_registry.h"
#include "transmitter/core/tr_settings_file.h"

namespace
{
// The process-wide configuration as the clients see it: every call reads the
// current snapshot, so a client never holds on to a replaced configuration.
class current_config_t final : public auth_config_it
{
public:
    std::string auc_coordinator_login_url() const override { return g_config->auc_coordinator_login_url(); }
    std::string auc_coordinator_agents_url() const override { return g_config->auc_coordinator_agents_url(); }
    std::string auc_machine_id() const override { return g_config->auc_machine_id(); }
    std::string auc_additional_server() const override { return g_config->auc_additional_server(); }
    std::string auc_coordinator_endpoint() const override { return g_config->auc_coordinator_endpoint(); }
};

current_config_t& current_config()
{
    static current_config_t s_config;
    return s_config;
}

thread_local bool t_on_audio_thread = false;

// Output id: (pid * 2^48 + seconds now + address / 4) mod 2^64 in "%llx".
std::string make_output_id(const void* address)
{
    const uint64_t v = (uint64_t(::getpid()) << 48) + uint64_t(std::time(nullptr)) +
                       uint64_t(reinterpret_cast<uintptr_t>(address) / 4);
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIx64, v);
    return text;
}
} // namespace

// ---- audio thread marker ----------------------------------------------------------

base_tr_processor_t::audio_thread_scope_t::audio_thread_scope_t() : previous(t_on_audio_thread)
{
    t_on_audio_thread = true;
}
base_tr_processor_t::audio_thread_scope_t::~audio_thread_scope_t()
{
    t_on_audio_thread = previous;
}
bool base_tr_processor_t::audio_thread_scope_t::active()
{
    return t_on_audio_thread;
}

// ---- construction and destruction -------------------------------------------------

base_tr_processor_t::base_tr_processor_t()
{
    stream_format.sample_rate = 48000;
    stream_format.bit_depth = 16;
    stream_format.is_float = false;
    stream_format.num_channels = 2;
    stream_format.codec = shared::c_codec_opus;
    stream_format.bitrate = 128000;
    stream_format.channel_mask = 0;
    creds.auto_login = true;
    creds.keep_signed_in = true;
    cur_output.base_num = -1;
}

void base_tr_processor_t::init_base()
{
    {
        std::lock_guard<std::mutex> lock(output_mx);
        cur_output.id = make_output_id(this);
        cur_output.name.clear();
        cur_output.base_num = -1;
        cur_output.num_channels = getTotalNumInputChannels();
        cur_output.flags = uint32_t(outputFlags());
    }
    quality_set = std::make_shared<quality_options_set_t>();
    {
        std::unique_lock<std::shared_mutex> lock(format_mx);
        stream_format = {48000, 16, false, 2, 3, 128000, 0};
        format_dirty.store(true);
    }

    tr_settings_t file;
    {
        std::lock_guard<std::mutex> lock(chat_mx);
        file.approve_listeners = approve_listeners;
    }
    file.creds = credentials();
    {
        std::lock_guard<std::mutex> lock(session_list_mx);
        file.session_list = session_list;
    }
    file.randomize_session_link = randomize_session_link;
    tr_settings_read_e outcome = tr_settings_read_e::ok;
    const bool read = tr_settings_read(credentials_path(), file, &outcome);
    // Its defaults must never replace what it could not see.
    settings_unreadable.store(outcome == tr_settings_read_e::unreadable);
    if (read)
    {
        {
            std::lock_guard<std::mutex> lock(session_list_mx);
            session_list = file.session_list;
        }
        randomize_session_link = file.randomize_session_link;
        send_approve_listeners(file.approve_listeners, false);
        send_disable_remote_recorder(file.disable_remote_recorder, false);
        choose_server(file.server_external_ip);
        // No server list yet, so a stored server is not found: its loss is this instance's
        // change, made at its start, and the next write takes it.
        {
            std::lock_guard<std::mutex> lock(server_mx);
            if (agent_host_hint != file.server_external_ip)
                server_change.mark();
        }
        {
            std::lock_guard<std::mutex> lock(con_mx);
            creds = file.creds;
        }
        for_each_listener([&](processor_events_t& l) { l.credentials_changed(file.creds); });
    }

    {
        std::string name = "Untitled";
        {
            // The entry added least recently names the session.
            std::lock_guard<std::mutex> lock(session_list_mx);
            if (!session_list.empty())
                name = session_list.back();
        }
        std::lock_guard<std::mutex> lock(session_mx);
        sess_name = name;
    }

    meter = std::make_shared<mtr::meter_info_t>();
    meter->sample_rate = 44100;

    talkback_reporter = talkback_socket_path.empty() ? std::make_unique<tb_session_reporter_t>()
                                                     : std::make_unique<tb_session_reporter_t>(talkback_socket_path);
}

base_tr_processor_t::~base_tr_processor_t()
{
    {
        std::lock_guard<std::mutex> lock(talkback_mx);
        if (talkback_reporter)
            talkback_reporter->report_removal(talkback_plugin_id.get(), talkback_registered);
    }
    save_credentials();
    delete_ws(false);
    tr_key_registry::erase_all(this);
    {
        // A parked client may still be inside its status report until release_all below.
        std::lock_guard<std::mutex> lock(talkback_mx);
        talkback_reporter.reset();
    }
    // Parked clients still point at this object: they go before its members do.
    del_clients.release_all();
}

// ---- settings file ----------------------------------------------------------------

juce::File base_tr_processor_t::credentials_path()
{
    return ::credentials_path();
}

void base_tr_processor_t::save_credentials()
{
    if (settings_unreadable.load())
    {
        lgr_err(lgr_area_fs, "save_credentials - the settings file could not be read at start-up; it is not "
                             "overwritten\n");
        return;
    }
    using edits_t = decltype(session_edits);
    edits_t::pending_t edits;
    uint64_t creds_mark = 0, approve_mark = 0, recorder_mark = 0, randomize_mark = 0, server_mark = 0;
    tr_settings_update(
        credentials_path(),
        [&](const tr_settings_t* stored)
        {
            // Marks before values: a change made in between is carried again next time.
            creds_mark = creds_change.pending();
            approve_mark = approve_change.pending();
            recorder_mark = recorder_change.pending();
            randomize_mark = randomize_change.pending();
            server_mark = server_change.pending();
            tr_settings_t ours;
            ours.creds = credentials();
            {
                std::lock_guard<std::mutex> lock(chat_mx);
                ours.approve_listeners = approve_listeners;
            }
            ours.disable_remote_recorder = remote_recorder_disabled.load();
            ours.randomize_session_link = randomize_session_link;
            {
                std::lock_guard<std::mutex> lock(server_mx);
                ours.server_external_ip = agent_host_hint;
            }
            {
                std::lock_guard<std::mutex> lock(session_list_mx);
                edits = session_edits.pending();
                ours.session_list = session_list;
            }
            if (stored == nullptr)
                return ours;
            tr_settings_t s = *stored;
            if (creds_mark != 0)
                s.creds = ours.creds;
            if (approve_mark != 0)
                s.approve_listeners = ours.approve_listeners;
            if (recorder_mark != 0)
                s.disable_remote_recorder = ours.disable_remote_recorder;
            if (randomize_mark != 0)
                s.randomize_session_link = ours.randomize_session_link;
            if (server_mark != 0)
                s.server_external_ip = ours.server_external_ip;
            edits_t::replay(edits, s.session_list);
            return s;
        },
        [&]
        {
            creds_change.written(creds_mark);
            approve_change.written(approve_mark);
            recorder_change.written(recorder_mark);
            randomize_change.written(randomize_mark);
            server_change.written(server_mark);
            std::lock_guard<std::mutex> lock(session_list_mx);
            session_edits.written(edits);
        });
}

shared::credentials_t base_tr_processor_t::credentials() const
{
    std::lock_guard<std::mutex> lock(con_mx);
    return creds;
}

void base_tr_processor_t::set_keep_signed_in(bool on)
{
    {
        std::lock_guard<std::mutex> lock(con_mx);
        creds.keep_signed_in = on;
    }
    creds_change.mark();
}

bool base_tr_processor_t::set_talkback_plugin_id(const std::string& id)
{
    return talkback_plugin_id.set_talkback_plugin_id(id);
}

// ---- listeners ----------------------------------------------------------------------

void base_tr_processor_t::add_listener(processor_events_t* listener)
{
    std::unique_lock<std::shared_mutex> lock(listeners_mx);
    listeners.insert(listener);
}

void base_tr_processor_t::remove_listener(processor_events_t* listener)
{
    std::unique_lock<std::shared_mutex> lock(listeners_mx);
    listeners.erase(listener);
}

// ---- key registry -------------------------------------------------------------------

uint64_t base_tr_processor_t::gen_key(base_tr_processor_t* p)
{
    return tr_key_registry::add(p);
}

// ---- sign-in ------------------------------------------------------------------------

void base_tr_processor_t::login(const std::string& user, const std::string& password, bool keep_signed_in,
                                bool auto_login, bool use_stored_password, login_callback_t callback)
{
    const std::string pwd = use_stored_password ? shared::credentials_t::decode_password(password) : password;
    const uint64_t key = gen_key(this);
    const nlohmann::json telemetry = make_login_telemetry();
    std::string hint;
    {
        std::lock_guard<std::mutex> lock(server_mx);
        hint = agent_host_hint;
    }
    auto on_reply = [key, user, password, keep_signed_in, auto_login, use_stored_password,
                     callback = std::move(callback)](const con_info_t& info)
    {
        base_tr_processor_t* p = tr_key_registry::take(key);
        if (p == nullptr)
            return; // the instance is gone
        p->on_login_reply(info, user, password, keep_signed_in, auto_login, use_stored_password, callback);
    };
    auth_t::login_async(current_config(), user, pwd, hint, telemetry, std::move(on_reply));
}

void base_tr_processor_t::on_login_reply(const con_info_t& info, const std::string& user, const std::string& password,
                                         bool keep_signed_in, bool auto_login, bool use_stored_password,
                                         const login_callback_t& callback)
{
    {
        std::lock_guard<std::mutex> lock(con_mx);
        creds.username = user;
        creds.enc_password = use_stored_password ? password : shared::credentials_t::encode_password(password);
        creds.keep_signed_in = keep_signed_in;
        creds.auto_login = auto_login;
        con_info = info;
    }
    creds_change.mark();
    // Another account means another session id.
    refresh_password_proof();
    save_credentials();
    if (info.code != shared::c_code_signed_in)
        delete_ws(false);
    else
        create_ws();
    connection_status_changed();
    if (callback)
        callback(info);
}

void base_tr_processor_t::relogin()
{
    const shared::credentials_t cr = credentials();
    const con_info_t ci = auth_con_info();
    if (cr.enc_password.empty())
    {
        lgr_dbg(lgr_area_curl | lgr_area_websocket, "%s - password is empty; giving up", "relogin");
        return;
    }
    lgr_dbg(lgr_area_curl | lgr_area_websocket, "%s - trying re-login, ci.code == %d\n", "relogin", ci.code);
    if (ci.code == shared::c_code_signed_out_by_server || ci.code == shared::c_code_not_signed_in)
        login(cr.username, cr.enc_password, cr.keep_signed_in, cr.auto_login, true, {});
}

void base_tr_processor_t::logout()
{
    lgr_dbg(lgr_area_user_auth | lgr_area_ui | lgr_area_websocket, "base_tr_processor_t::logout");
    shared::credentials_t copy;
    {
        std::lock_guard<std::mutex> lock(con_mx);
        if (!creds.keep_signed_in)
        {
            creds.enc_password.clear();
            // The stored sign-in goes too, at the next write; with keep-signed-in on it stays.
            creds_change.mark();
        }
        copy = creds;
        con_info.code = shared::c_code_not_signed_in;
    }
    delete_ws(false);
    connection_status_changed();
    for_each_listener([&](processor_events_t& l) { l.credentials_changed(copy); });
}

// ---- client lifecycle ---------------------------------------------------------------

std::shared_ptr<ws_client_t> base_tr_processor_t::client() const
{
    std::lock_guard<std::mutex> lock(client_mx);
    return cur_client;
}

bool base_tr_processor_t::try_get_client(std::shared_ptr<ws_client_t>& out) const noexcept
{
    // Other threads (a window's timer, the sender) hold the lock only to copy the pointer:
    // trying again for a few microseconds rides that out, so such a copy does not cost the
    // block its audio. A client being installed or retired holds it longer and still reads
    // as busy. The clock is read only once the lock was found busy.
    std::chrono::steady_clock::time_point give_up{};
    for (;;)
    {
        {
            std::unique_lock<std::mutex> lock(client_mx, std::try_to_lock);
            if (lock.owns_lock())
            {
                out = cur_client;
                return true;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (give_up == std::chrono::steady_clock::time_point{})
            give_up = now + c_client_lock_patience;
        else if (now >= give_up)
            return false;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

void base_tr_processor_t::create_ws()
{
    const int inputs = getTotalNumInputChannels();
    {
        std::lock_guard<std::mutex> lock(output_mx);
        cur_output.num_channels = inputs;
    }
    // The old client stops reconnecting now but stays installed until the new one is.
    if (const std::shared_ptr<ws_client_t> old = client())
        old->stop_event_loop();
    // Built and started without a session-core lock: its first attempt reads the
    // connection data through this object and tells the windows the session id,
    // and a window may call back in.
    std::shared_ptr<ws_client_t> c;
    try
    {
        c = std::make_shared<ws_client_t>(current_config(), this, client_options);
        c->start_connection();
    }
    catch (const std::exception& e)
    {
        // Signed in without a stream: the windows show "connecting" until the user acts.
        lgr_err(lgr_area_websocket, "base_tr_processor_t::create_ws - cannot create the session client: %s\n",
                e.what());
        c.reset();
    }
    std::shared_ptr<ws_client_t> previous;
    {
        std::lock_guard<std::mutex> client_lock(client_mx);
        std::unique_lock<std::shared_mutex> format_lock(format_mx);
        previous = std::move(cur_client);
        cur_client = c;
        if (c)
        {
            c->start_transmission_thread();
            format_dirty.exchange(true);
        }
    }
    // No session-core lock is held while the old client lets go of this object.
    del_clients.release(std::move(previous));
}

void base_tr_processor_t::delete_ws(bool deferred)
{
    std::shared_ptr<ws_client_t> c;
    {
        std::lock_guard<std::mutex> client_lock(client_mx);
        std::unique_lock<std::shared_mutex> format_lock(format_mx);
        c = std::move(cur_client);
        cur_client.reset();
        // It stops reconnecting now; its connection is still closed (1000) at the closer.
        if (c)
            c->stop_event_loop();
    }
    if (!c)
        return;
    if (deferred)
        del_clients.park(std::move(c));
    else
        del_clients.release(std::move(c));
}

void base_tr_processor_t::block_done() noexcept
{
    del_clients.block_done();
}

void base_tr_processor_t::connection_status_changed()
{
    const std::shared_ptr<ws_client_t> c = client();
    if (c && !c->authorised.load())
    {
        lgr_dbg(lgr_area_curl | lgr_area_websocket, "%s - we are not authorized", "connection_status_changed");
        // Usually on the client's own network thread: it must not die here.
        delete_ws(true);
        const shared::credentials_t cr = credentials();
        const bool wanted = !cr.enc_password.empty() && g_config->always_keep_signed_in;
        bool now = false;
        {
            std::lock_guard<std::mutex> lock(con_mx);
            con_info.code = shared::c_code_signed_out_by_server;
            // A relay that keeps refusing fresh tokens must not get a sign-in storm.
            const auto t = std::chrono::steady_clock::now();
            if (wanted && (!auto_relogin_done || t - last_auto_relogin >= relogin_min_interval))
            {
                auto_relogin_done = true;
                last_auto_relogin = t;
                now = true;
            }
        }
        if (now)
            relogin();
        else if (wanted)
            lgr_err(lgr_area_curl | lgr_area_websocket,
                    "%s - automatic re-login skipped: the last one was less than %lld ms ago\n",
                    "connection_status_changed", static_cast<long long>(relogin_min_interval.count()));
    }
    else if (c && c->error.load())
    {
        {
            std::lock_guard<std::mutex> lock(con_mx);
            con_info.code = shared::c_code_connection_error;
            con_info.message = c->get_error_text();
        }
        delete_ws(true);
    }
    for_each_listener([](processor_events_t& l) { l.connection_status_changed(); });
    report_talkback_status(c);
}

void base_tr_processor_t::report_talkback_status(const std::shared_ptr<ws_client_t>& c)
{
    const bool has_session = c && c->authorised.load() && c->connected.load();
    const std::string sid = has_session ? session_id() : std::string();
    const std::string name = has_session ? session_name() : std::string();
    std::lock_guard<std::mutex> lock(talkback_mx);
    if (talkback_reporter)
        talkback_reporter->report_status(talkback_plugin_id.get(), true, talkback_registered, has_session, sid, name,
                                         g_config->coordinator_base_url());
}
