// Session name, session password, session link and listener settings of the
// transmitter session core.

#include "transmitter/core/base_tr_processor.h"

#include <algorithm>

#include "common/wire_constants.h"

#include "common/config.h"
#include "common/logger.h"
#include "common/shared_utils.h"
#include "transmitter/core/tr_session_link.h"

void base_tr_processor_t::set_session_name(const std::string& name, ESetNameMode /*mode*/)
{
    if (tr_is_blank_session_name(name))
        return;
    if (name.size() > shared::c_max_name_bytes)
    {
        lgr_err(lgr_area_info, "base_tr_processor_t::set_session_name - a name of %zu bytes is refused\n", name.size());
        return;
    }
    bool changed;
    {
        std::lock_guard<std::mutex> lock(session_mx);
        changed = name != sess_name;
        sess_name = name;
    }
    // The password proof hashes the session id: it follows the new name.
    if (changed)
        refresh_password_proof();
    bool connected = false;
    {
        // No reference is kept across create_ws: the old client must be free to go.
        const std::shared_ptr<ws_client_t> c = client();
        connected = c && c->connected.load();
    }
    // A connected stream moves to the new session id at once; a client that is
    // not connected picks it up with its next connection attempt.
    if (changed && auth_con_info().code == shared::c_code_signed_in && connected)
        create_ws();
}

void base_tr_processor_t::add_to_session_list(const std::string& name)
{
    std::lock_guard<std::mutex> lock(session_list_mx);
    tr_add_to_session_list(session_list, name);
    session_edits.put_first(name);
}

std::vector<std::string> base_tr_processor_t::get_session_list() const
{
    std::lock_guard<std::mutex> lock(session_list_mx);
    return session_list;
}

void base_tr_processor_t::remove_from_session_list(const std::string& name)
{
    std::lock_guard<std::mutex> lock(session_list_mx);
    const auto it = std::find(session_list.begin(), session_list.end(), name);
    if (it != session_list.end())
        session_list.erase(it);
    session_edits.remove(name);
}

void base_tr_processor_t::set_req_password(const std::string& password, bool on)
{
    // The window hands back the mask that stands for a password set elsewhere.
    if (password == password_mask)
        return;
    const std::string sid = session_id();
    bool pwd_changed, sid_changed, send;
    {
        std::lock_guard<std::mutex> lock(session_mx);
        pwd_changed = password != sess_pwd_text || !on;
        sid_changed = sess_pwd_hash.empty();
        // Always exchanged, so every instance keeps the shared value current.
        sid_changed = tr_exchange_prev_session_id(sid) || sid_changed;
        send = pwd_changed || sid_changed || req_password_on != on;
        sess_pwd_text = password;
        req_password_on = on;
    }
    if (pwd_changed || sid_changed)
    {
        const std::string proof = on ? tr_sess_pwd_proof(password, sid) : std::string();
        std::lock_guard<std::mutex> lock(session_mx);
        sess_pwd_hash = proof;
    }
    const std::shared_ptr<ws_client_t> c = client();
    if (send && c)
        c->send_session_password(enc_sess_password());
}

void base_tr_processor_t::refresh_password_proof()
{
    const std::string sid = session_id();
    std::lock_guard<std::mutex> lock(session_mx);
    // Without a typed password (only the relay's proof, shown as the mask)
    // there is nothing to hash again; the relay's proof stays.
    if (!req_password_on || sess_pwd_text == password_mask)
        return;
    sess_pwd_hash = tr_sess_pwd_proof(sess_pwd_text, sid);
}

std::pair<std::string, bool> base_tr_processor_t::req_password() const
{
    std::lock_guard<std::mutex> lock(session_mx);
    return {sess_pwd_text, req_password_on};
}

std::string base_tr_processor_t::sessionLink() const
{
    std::string user;
    {
        std::lock_guard<std::mutex> lock(con_mx);
        user = creds.username;
    }
    return session_link_for(user);
}

std::string base_tr_processor_t::session_link_for(const std::string& user) const
{
    const std::string name = session_name();
    const shared::output_t o = output();
    const auto cfg = g_config.get();
    return tr_session_link(cfg->use_https, cfg->host, shared::gen_session_id(user, name), o.id);
}

void base_tr_processor_t::send_approve_listeners(bool on, bool user_initiated)
{
    bool old;
    {
        std::lock_guard<std::mutex> lock(chat_mx);
        old = approve_listeners;
        approve_listeners = on;
    }
    if (user_initiated)
        approve_change.mark();
    if (on == old && !user_initiated)
        return;
    if (const std::shared_ptr<ws_client_t> c = client())
        c->send_p2s_chat_req_auth(on, user_initiated);
}

void base_tr_processor_t::send_disable_remote_recorder(bool on, bool user_initiated)
{
    remote_recorder_disabled.store(on);
    if (user_initiated)
        recorder_change.mark();
    if (const std::shared_ptr<ws_client_t> c = client())
        c->send_p2s_disable_remote_recorder(on, user_initiated);
}

void base_tr_processor_t::a2s_chat_list_users()
{
    if (const std::shared_ptr<ws_client_t> c = client())
        c->a2s_chat_list_users();
}

void base_tr_processor_t::set_server(const std::string& s)
{
    choose_server(s);
    server_change.mark();
}

void base_tr_processor_t::set_randomize_session_link(bool on)
{
    randomize_session_link = on;
    randomize_change.mark();
}

void base_tr_processor_t::choose_server(const std::string& s)
{
    std::lock_guard<std::mutex> lock(server_mx);
    std::string hint;
    if (!s.empty())
        for (const auto& server : server_list)
            if (server && server->external_ip.find(s) != std::string::npos)
                hint = server->external_ip; // the last match decides
    agent_host_hint = hint;
}
