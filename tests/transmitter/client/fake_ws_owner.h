/*
 * Implements ws_client_commands for tests, with one mutex guarding the answer fields, the call log
 * and the hook. Plain notifications go through record(), which runs the hook unlocked and then
 * appends a line. Calls that change an answer update the field and append under a single lock,
 * without the hook, so a reader never finds the line without the new state. Getters return copies
 * made under the lock. Each append wakes wait_for(), whose condition can look at the log through
 * calls() or count().
 */
#pragma once

// A recording owner of the transmitter client: answers from settable fields and writes
// every call it receives, with its arguments, as one line of text. Safe to call from the
// client's threads while the test reads it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "transmitter/client/ws_client_events.h"

class fake_ws_owner_t : public ws_client_commands
{
public:
    // Answers (set by the test before or between calls).
    con_info_t con;
    std::string sess_id = "S";
    // In order: id, name, base_num, num_channels, flags. The dispatcher tests rely on these
    // values, for example when a message leaves out the channels and the 2 must survive.
    shared::output_t out{"O", "Main", 1, 2, 1};
    shared::transport_state transport{false, false, 0.0};
    shared::sess_pwd_t password;
    bool recorder_disabled = false;
    bool sending_enabled = true;
    // The second member is the listener-approval flag, which the dispatcher tests set before a
    // message.
    std::pair<std::string, bool> chat_auth{"web-1", false};
    std::string sess_name = "My session";
    double latency_s = 0.5;

    // Returns a copy, so the caller can walk through it while client threads go on appending.
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> lock(m_mx);
        return m_calls;
    }
    // Empties the log only; the answers and the hook stay as they are.
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mx);
        m_calls.clear();
    }
    // Matches the whole line, arguments included: after s2p_mute(true), "s2p_mute 1" counts 1 and
    // "s2p_mute" counts 0.
    size_t count(const std::string& call) const
    {
        std::lock_guard<std::mutex> lock(m_mx);
        size_t n = 0;
        for (const auto& c : m_calls)
            n += c == call;
        return n;
    }
    // Returns the condition's result, which is false if it still does not hold at the timeout.
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(m_mx);
        return m_cv.wait_for(lock, timeout,
                             [&]
                             {
                                 // The mutex is not recursive, so it is released while the
                                 // condition runs; otherwise a condition using calls() or count()
                                 // would deadlock. It is taken again because the condition
                                 // variable expects it held on return.
                                 lock.unlock();
                                 const bool ok = done();
                                 lock.lock();
                                 return ok;
                             });
    }
    // Runs on the calling thread, outside the owner's lock, before each of the plain recorded
    // calls (not the ones that change an answer): lets a test see which thread calls, or
    // hold a client's handler.
    void set_hook(std::function<void(const std::string& call)> hook)
    {
        // An empty function removes the hook. A call that has already copied the old hook still
        // runs that one.
        std::lock_guard<std::mutex> lock(m_mx);
        m_hook = std::move(hook);
    }
    // For reading or changing the public answer fields while client threads are running. The
    // function must not call other members that lock, such as calls() or a getter, as that would
    // deadlock.
    template <typename F>
    auto locked(F f) -> decltype(f())
    {
        std::lock_guard<std::mutex> lock(m_mx);
        return f();
    }

    void output_name_changed() override { record("output_name_changed"); }
    void connection_status_changed() override { record("connection_status_changed"); }
    void audio_format_sent(const shared::audio_format& format) override
    {
        // Only the sample rate is logged, cut to a whole number; a change in another field of the
        // format does not show.
        record("audio_format_sent " + std::to_string(static_cast<int>(format.sample_rate)));
    }
    void s2p_mute(bool is_muted) override { record(std::string("s2p_mute ") + (is_muted ? "1" : "0")); }
    void s2p_latency(double seconds) override { record("s2p_latency " + num(seconds)); }
    void s2p_conn_clients(double count) override { record("s2p_conn_clients " + num(count)); }
    void toggle_transport_start() override
    {
        std::lock_guard<std::mutex> lock(m_mx);
        transport.is_transport_started = !transport.is_transport_started;
        // Uses push(), not record(), because the lock is already held.
        push("toggle_transport_start");
    }
    bool toggle_transport_position(double seconds) override
    {
        std::lock_guard<std::mutex> lock(m_mx);
        transport.transport_pos = seconds;
        push("toggle_transport_position " + num(seconds));
        return true;
    }
    shared::transport_state transport_state() const override { return get(transport); }
    con_info_t auth_con_info() const override { return get(con); }
    // Copies the token, both expiry times and the code; the rest of con, such as proto and host,
    // keeps its value.
    void update_con_info(const token_info_t& info) override
    {
        std::lock_guard<std::mutex> lock(m_mx);
        con.access_token = info.access_token;
        con.token_expires_at = info.token_expires_at;
        con.local_token_expires_at = info.local_token_expires_at;
        con.code = info.code;
        push("update_con_info " + info.access_token);
    }
    void display_s2p_error_message(const std::string& text) override { record("display_s2p_error_message " + text); }
    void display_s2p_marketing_message(const std::string& text) override
    {
        record("display_s2p_marketing_message " + text);
    }
    // Unlike the other getters this one is logged, and so runs the hook. The cast is valid as long
    // as the owner object itself is not declared const.
    std::string session_id() const override
    {
        const_cast<fake_ws_owner_t*>(this)->record("session_id");
        return get(sess_id);
    }
    shared::output_t output() const override { return get(out); }
    // The line reads id|name|base_num|num_channels|flags|notify, so the default output under a new
    // id N gives "set_output N|Main|1|2|1|1".
    void set_output(const shared::output_t& output, bool notify) override
    {
        std::lock_guard<std::mutex> lock(m_mx);
        out = output;
        push("set_output " + output.id + "|" + output.name + "|" + std::to_string(output.base_num) + "|" +
             std::to_string(output.num_channels) + "|" + std::to_string(output.flags) + (notify ? "|1" : "|0"));
    }
    shared::sess_pwd_t enc_sess_password() const override { return get(password); }
    // Logs the call but leaves the password field alone, so enc_sess_password() goes on returning
    // what the test set.
    void set_enc_password(const shared::sess_pwd_t& p) override { record("set_enc_password " + p.enc_pwd); }
    bool is_remote_recorder_disabled() const override { return get(recorder_disabled); }
    bool is_sending_enabled() const override { return get(sending_enabled); }
    void auth_message_received(const nlohmann::json& message) override
    {
        // A message without a type is logged with an empty one; a type that is not a string makes
        // value() throw.
        record("auth_message_received " + message.value("message_type", std::string()));
    }
    void s2p_chat_req_auth(bool on) override { record(std::string("s2p_chat_req_auth ") + (on ? "1" : "0")); }
    void s2a_disable_remote_recorder(bool on) override
    {
        record(std::string("s2a_disable_remote_recorder ") + (on ? "1" : "0"));
    }
    std::pair<std::string, bool> chat_auth_state() const override { return get(chat_auth); }
    std::string session_name() const override { return get(sess_name); }
    double latency() const override { return get(latency_s); }
    void set_clients_user_limit(int limit) override { record("set_clients_user_limit " + std::to_string(limit)); }

private:
    // %g writes up to six significant digits and drops trailing zeros: 0.25 gives "0.25" and 3.0
    // gives "3". Expected log lines depend on this form.
    static std::string num(double value)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%g", value);
        return text;
    }
    // Takes a reference so that the copy is made inside the lock; a by-value parameter would be
    // copied before it.
    template <typename T>
    T get(const T& field) const
    {
        std::lock_guard<std::mutex> lock(m_mx);
        return field;
    }
    void record(const std::string& call)
    {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::mutex> lock(m_mx);
            // The hook is copied out and called unlocked, so it may block or use calls() without
            // stopping other threads from reaching the owner.
            hook = m_hook;
        }
        // Runs before the line is appended: while a hook holds a call, that call is not yet in the
        // log.
        if (hook)
            hook(call);
        std::lock_guard<std::mutex> lock(m_mx);
        push(call);
    }
    // The caller must hold m_mx.
    void push(const std::string& call)
    {
        m_calls.push_back(call);
        m_cv.notify_all();
    }

    mutable std::mutex m_mx;
    std::condition_variable m_cv;
    std::vector<std::string> m_calls;
    std::function<void(const std::string&)> m_hook;
};
