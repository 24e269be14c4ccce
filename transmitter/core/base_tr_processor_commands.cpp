// The session core as the session client's owner: what each server message
// does to the session state and which event the windows receive.

#include "transmitter/core/base_tr_processor.h"
#include "common/wire_constants.h"

#include <cmath>

#include "common/logger.h"
#include "common/shared_utils.h"
#include "common/url_text.h"

namespace
{
// Latencies closer than this are the same latency.
constexpr double c_latency_epsilon = 0.00001;
} // namespace

// Passes the session client's event straight on to the windows; no core state changes here.
void base_tr_processor_t::output_name_changed()
{
    for_each_listener([](processor_events_t& l) { l.output_name_changed(); });
}

void base_tr_processor_t::audio_format_sent(const shared::audio_format& format)
{
    for_each_listener([&](processor_events_t& l) { l.audio_format_sent(format); });
}

// The relay's mute is stored inverted, as the sending switch. enable_sending writes the same
// switch from the local side, but tells the relay instead of the windows.
void base_tr_processor_t::s2p_mute(bool is_muted)
{
    // The exchange swaps and compares in one atomic step, so two threads reporting the same mute
    // raise one event. With sending on, a mute stores false, gets true back and counts as changed;
    // a second mute gets false back and stays silent.
    const bool changed = sending_enabled.exchange(!is_muted) != !is_muted;
    if (changed)
        for_each_listener([](processor_events_t& l) { l.mute_state_changed(); });
}

void base_tr_processor_t::s2p_latency(double seconds)
{
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(latency_mx);
        // A step from 0.5 to 0.500001 differs by 0.000001 and is dropped. A NaN also fails this
        // comparison, so it never replaces the stored latency.
        if (std::fabs(latency_s - seconds) > c_latency_epsilon)
        {
            latency_s = seconds;
            // latency_now repeats the value for readers that do not take the mutex. Storing it
            // while the lock is held keeps both copies in the same order when two threads set
            // latencies.
            latency_now.store(seconds);
            changed = true;
        }
    }
    // Raised after the lock is gone: a listener that calls latency() from the event would
    // otherwise lock the same std::mutex twice on one thread.
    if (changed)
        for_each_listener([](processor_events_t& l) { l.latency_state_changed(); });
}

void base_tr_processor_t::s2p_conn_clients(double count)
{
    conn_clients.store(count);
    for_each_listener([](processor_events_t& l) { l.conn_clients_changed(); });
}

void base_tr_processor_t::toggle_transport_start()
{
    // The flag is flipped, not set, so reading and writing it must happen under one lock; two
    // calls in a row restore the first state.
    std::lock_guard<std::mutex> lock(transport_mx);
    transport.is_transport_started = !transport.is_transport_started;
}

// Only the position is stored; whether the transport runs is left alone, and the result is true
// for every value.
bool base_tr_processor_t::toggle_transport_position(double seconds)
{
    std::lock_guard<std::mutex> lock(transport_mx);
    transport.transport_pos = seconds;
    return true;
}

// Returns a copy made under the lock, so the started flag and the position belong to the same
// moment.
shared::transport_state base_tr_processor_t::transport_state() const
{
    std::lock_guard<std::mutex> lock(transport_mx);
    return transport;
}

con_info_t base_tr_processor_t::auth_con_info() const
{
    std::lock_guard<std::mutex> lock(con_mx);
    return con_info;
}

// Takes over these four fields and leaves the rest of con_info as it is. One lock covers them all,
// so auth_con_info cannot return a new token with an old code.
void base_tr_processor_t::update_con_info(const token_info_t& info)
{
    std::lock_guard<std::mutex> lock(con_mx);
    con_info.access_token = info.access_token;
    con_info.token_expires_at = info.token_expires_at;
    con_info.local_token_expires_at = info.local_token_expires_at;
    con_info.code = info.code;
}

// The relay's network warnings and marketing texts reach no window.
void base_tr_processor_t::display_s2p_error_message(const std::string&) {}
void base_tr_processor_t::display_s2p_marketing_message(const std::string&) {}

// Locks con_mx and session_mx one after the other, never nested, so no lock order arises between
// them. Callers must hold neither; set_req_password and refresh_password_proof therefore fetch the
// id before they lock session_mx.
std::string base_tr_processor_t::session_id() const
{
    std::string user;
    {
        std::lock_guard<std::mutex> lock(con_mx);
        user = creds.username;
    }
    std::string name;
    {
        std::lock_guard<std::mutex> lock(session_mx);
        name = sess_name;
    }
    return shared::gen_session_id(user, name);
}

shared::output_t base_tr_processor_t::output() const
{
    std::lock_guard<std::mutex> lock(output_mx);
    return cur_output;
}

// Id and name are judged separately, so one bad field does not cost the rest of the record. A
// record with an unusable id and the new name "B" keeps the old id, takes "B" and counts as
// renamed.
void base_tr_processor_t::set_output(const shared::output_t& o, bool notify)
{
    // Records come from host states and relays, and the id goes into the connection URL.
    const bool id_usable = shared::is_usable_output_id(o.id);
    if (!id_usable)
        lgr_err(lgr_area_websocket, "base_tr_processor_t::set_output - not an output id (%zu bytes), the id stays\n",
                o.id.size());
    // A relay may send a name of megabytes; it would end up in every saved state.
    const bool name_usable = o.name.size() <= shared::c_max_name_bytes;
    if (!name_usable)
        lgr_err(lgr_area_websocket,
                "base_tr_processor_t::set_output - a name of %zu bytes is refused, the name stays\n", o.name.size());
    bool renamed = false;
    {
        std::lock_guard<std::mutex> lock(output_mx);
        // Both old values are saved before the whole record is overwritten, because either may
        // have to be put back.
        const std::string kept_id = cur_output.id;
        const std::string kept_name = cur_output.name;
        cur_output = o;
        if (!id_usable)
            cur_output.id = kept_id;
        if (!name_usable)
            cur_output.name = kept_name;
        // Compared after a refused name was put back, so a refusal does not count as a rename.
        renamed = cur_output.name != kept_name;
    }
    // A new id alone raises no event, and a caller that passes notify as false changes the output
    // silently.
    if (notify && renamed)
        for_each_listener([](processor_events_t& l) { l.output_name_changed(); });
}

shared::sess_pwd_t base_tr_processor_t::enc_sess_password() const
{
    std::lock_guard<std::mutex> lock(session_mx);
    return {sess_pwd_hash};
}

// An empty proof means that no password is required. The windows are told when the proof or the
// requirement changed; repeating the current state returns early without an event.
void base_tr_processor_t::set_enc_password(const shared::sess_pwd_t& p)
{
    const bool on = !p.enc_pwd.empty();
    {
        std::lock_guard<std::mutex> lock(session_mx);
        if (p.enc_pwd == sess_pwd_hash)
        {
            // The proof we hold: only the requirement may have changed.
            if (req_password_on == on)
                return;
            req_password_on = on;
        }
        else
        {
            // Another proof replaces requirement and hash together under the lock, so
            // enc_sess_password and req_password never see half of the change.
            req_password_on = on;
            sess_pwd_hash = p.enc_pwd;
            // A password set elsewhere shows as the mask; a typed one stays.
            if (on)
                sess_pwd_text = password_mask;
            else if (sess_pwd_text == password_mask)
                sess_pwd_text.clear();
        }
    }
    for_each_listener([](processor_events_t& l) { l.session_password_changed(); });
}

bool base_tr_processor_t::is_remote_recorder_disabled() const
{
    return remote_recorder_disabled.load();
}

bool base_tr_processor_t::is_sending_enabled() const
{
    return sending_enabled.load();
}

void base_tr_processor_t::auth_message_received(const nlohmann::json& message)
{
    // The object test comes first because value() throws on any other JSON type. The default is a
    // null JSON value, not a string, so a missing or non-string message_type simply compares
    // unequal instead of throwing.
    if (message.is_object() && message.value("message_type", nlohmann::json()) == "s2a_chat_introduce")
    {
        const auto it = message.find("user_web_id");
        std::lock_guard<std::mutex> lock(chat_mx);
        // An introduction without a string id clears the one stored earlier, so chat_auth_state
        // does not go on returning it.
        user_web_id = (it != message.end() && it->is_string()) ? it->get<std::string>() : std::string();
    }
    // Every message is forwarded, not just introductions, and the id is already stored when the
    // windows hear of it.
    for_each_listener([&](processor_events_t& l) { l.auth_message_received(message); });
}

// The flag is stored before the event, so a window that calls chat_auth_state in response reads
// the new value. send_approve_listeners writes the same flag for local changes.
void base_tr_processor_t::s2p_chat_req_auth(bool request_authorization)
{
    {
        std::lock_guard<std::mutex> lock(chat_mx);
        approve_listeners = request_authorization;
    }
    for_each_listener([](processor_events_t& l) { l.approve_listeners_changed(); });
}

void base_tr_processor_t::s2a_disable_remote_recorder(bool disabled)
{
    remote_recorder_disabled.store(disabled);
    for_each_listener([](processor_events_t& l) { l.disable_remote_recorder_changed(); });
}

std::pair<std::string, bool> base_tr_processor_t::chat_auth_state() const
{
    std::lock_guard<std::mutex> lock(chat_mx);
    return {user_web_id, approve_listeners};
}

std::string base_tr_processor_t::session_name() const
{
    std::lock_guard<std::mutex> lock(session_mx);
    return sess_name;
}

double base_tr_processor_t::latency() const
{
    std::lock_guard<std::mutex> lock(latency_mx);
    return latency_s;
}

void base_tr_processor_t::set_clients_user_limit(int limit)
{
    {
        std::lock_guard<std::mutex> lock(session_mx);
        clients_user_limit = limit;
    }
    // This reference lasts until the function returns, so the client stays alive through the whole
    // loop even if another thread replaces it meanwhile.
    const std::shared_ptr<ws_client_t> keep = client(); // the windows may look at it
    for_each_listener([](processor_events_t& l) { l.clients_user_limit_changed(); });
}

int base_tr_processor_t::get_clients_user_limit() const
{
    std::lock_guard<std::mutex> lock(session_mx);
    return clients_user_limit;
}

// The answer is constant: audio is reported whatever the current format or connection.
int base_tr_processor_t::outputFlags() const
{
    return int(shared::c_output_flag_audio);
}

// The list is empty, and commit_audio_format_to sends it along with each changed format.
shared::channel_names_t base_tr_processor_t::get_channel_names_list() const
{
    return {};
}
