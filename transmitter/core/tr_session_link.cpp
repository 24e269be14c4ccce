/*
 * Builds the session link and the password proof and applies the rules for session names. The
 * functions do not call each other, and only tr_exchange_prev_session_id remembers anything
 * between calls.
 */
#include "transmitter/core/tr_session_link.h"

#include <algorithm>
#include <mutex>

#include "common/string_utils.h"

std::string tr_session_link(bool use_https, const std::string& host, const std::string& session_id,
                            const std::string& output_id)
{
    // The output id follows the "#", so a browser keeps it to itself and does not send it to the
    // server.
    return std::string(use_https ? "https://" : "http://") + host + "/sessions/?sess_id=" + session_id + "#" +
           output_id;
}

std::string tr_sess_pwd_proof(const std::string& password, const std::string& session_id)
{
    return shared::sha256_hex(password + session_id);
}

bool tr_is_blank_session_name(const std::string& name)
{
    // all_of is true for an empty range, which makes the empty name blank.
    return std::all_of(name.begin(), name.end(),
                       [](char c)
                       { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; });
}

void tr_add_to_session_list(std::vector<std::string>& list, const std::string& name)
{
    const auto it = std::find(list.begin(), list.end(), name);
    // With a, b, c in the list, adding c gives c, a, b.
    if (it != list.end())
        list.erase(it);
    list.insert(list.begin(), name);
}

bool tr_exchange_prev_session_id(const std::string& sid)
{
    // Instances do not share their session locks, so the shared value has its own.
    static std::mutex s_mx;
    static std::string s_prev_session_id;
    std::lock_guard<std::mutex> lock(s_mx);
    // Compared and stored under one lock, so two threads bringing the same new id cannot both see
    // a change.
    const bool changed = s_prev_session_id != sid;
    s_prev_session_id = sid;
    return changed;
}
