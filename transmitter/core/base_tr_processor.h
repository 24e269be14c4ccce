#pragma once
// base_tr_processor_t: the transmitter's session core.
//
// Every transmitter instance (plugin_processor_t derives from this class) owns
// one account session, at most one live session client (`ws_client_t`) and
// the state its windows show: the stream format and quality, the listener
// latency, the session name and password, the listener settings and the
// stored credentials. The session client calls back through
// `ws_client_commands`; windows hear of changes through `processor_events_t`.
//
// Sign-in (login) posts a request to the coordinator; its reply, on the message
// thread, finds this instance again through the process-wide key registry
// (dropped when the instance is gone), stores the credentials and the result,
// writes the settings file and, on success, builds the client (create_ws).
// When the relay withdraws the authorisation, the client is retired and, with
// a stored password and "always_keep_signed_in" on, one new sign-in starts; such
// automatic sign-ins are at most one per `relogin_min_interval`.
//
// Client lifetime: the client is owned through a shared pointer. A client
// retired from its own network thread is parked for 16 audio blocks
// (del_clients), then released by a background releaser; a client retired on
// the message thread is released at once. A released client no longer calls
// this object and finishes its close at the bundle's closer, so retiring a
// client never waits for the relay. No client is ever destroyed on the audio
// thread or on one of its own threads.
//
// Locks, each taken alone unless said: client_mx before format_mx (installing
// and retiring a client hold both). session_mx, latency_mx, output_mx,
// chat_mx, server_mx, con_mx and session_list_mx are leaf locks. No event reaches the windows while a
// session-core lock is held, except the listener lock itself.
//
// Audio thread: block_done and listener events from there only try-lock (a
// busy lock skips the work for that block). A changed format is never
// committed there (that builds an encoder): the block queues it for the
// sender thread and holds its audio back until it is done. Wrap the
// audio callback in `audio_thread_scope_t` so events fired from inside it
// know where they are.
//
// The class is abstract: a subclass supplies the host's channel count, sample
// rate and channel mask.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <juce_core/juce_core.h>

#include "common/credentials.h"
#include "common/meter_info.h"
#include "common/settings_changes.h"
#include "common/shared_data.h"
#include "transmitter/client/account_replies.h"
#include "transmitter/core/processor_events.h"
#include "transmitter/core/quality_options.h"
#include "transmitter/talkback/tb_plugin_id.h"
#include "transmitter/talkback/tb_session_reporter.h"
#include "transmitter/client/tr_messages.h"
#include "transmitter/core/tr_retired_clients.h"
#include "transmitter/core/tr_server_list.h"
#include "transmitter/core/tr_uistate.h"
#include "transmitter/client/ws_client.h"
#include "transmitter/client/ws_client_events.h"

class base_tr_processor_t : public ws_client_commands
{
public:
    using del_client_rec = tr_retired_clients_t::del_client_rec;
    using login_callback_t = std::function<void(const con_info_t&)>;

    /// How set_session_name was reached; it does not change what happens.
    enum ESetNameMode
    {
        set_name_by_user = 0,
        set_name_by_host_state = 1,
    };

    /// Marks the current thread as the host's audio thread while it lives.
    class audio_thread_scope_t
    {
    public:
        audio_thread_scope_t();
        ~audio_thread_scope_t();
        static bool active();

    private:
        bool previous;
    };

    ~base_tr_processor_t() override;

    base_tr_processor_t(const base_tr_processor_t&) = delete;
    base_tr_processor_t& operator=(const base_tr_processor_t&) = delete;

    // ---- ws_client_events / ws_client_commands (the client's calls) ------------
    void output_name_changed() override;
    /// Reacts to the client's state: a withdrawn authorisation retires the
    /// client (and may sign in again), a failed connection retires it with code
    /// 9; then the windows and the talkback registry are told.
    void connection_status_changed() override;
    void audio_format_sent(const shared::audio_format& format) override;
    void s2p_mute(bool is_muted) override;
    void s2p_latency(double seconds) override;
    void s2p_conn_clients(double count) override;
    void toggle_transport_start() override;
    bool toggle_transport_position(double seconds) override;
    shared::transport_state transport_state() const override;
    con_info_t auth_con_info() const override;
    void update_con_info(const token_info_t& info) override;
    void display_s2p_error_message(const std::string& text) override;
    void display_s2p_marketing_message(const std::string& html_text) override;
    /// Derived from the stored user name and the session name, on every call.
    std::string session_id() const override;
    shared::output_t output() const override;
    void set_output(const shared::output_t& output, bool notify) override;
    shared::sess_pwd_t enc_sess_password() const override;
    void set_enc_password(const shared::sess_pwd_t& password) override;
    bool is_remote_recorder_disabled() const override;
    bool is_sending_enabled() const override;
    void auth_message_received(const nlohmann::json& message) override;
    void s2p_chat_req_auth(bool request_authorization) override;
    void s2a_disable_remote_recorder(bool disabled) override;
    std::pair<std::string, bool> chat_auth_state() const override;
    std::string session_name() const override;
    double latency() const override;
    void set_clients_user_limit(int limit) override;

    // ---- The session core's own virtual operations -----------------------------
    virtual int get_clients_user_limit() const;
    /// The "flags" of this transmitter's output; 1 (audio) unless overridden.
    virtual int outputFlags() const;
    /// Starts a sign-in and returns at once; the reply arrives on the message
    /// thread. With use_stored_password, `password` is the scrambled form.
    /// `callback` (may be empty) gets the result unless the instance is gone.
    virtual void login(const std::string& user, const std::string& password, bool keep_signed_in, bool auto_login,
                       bool use_stored_password, login_callback_t callback);
    /// Signs in again with the stored credentials after the relay withdrew the
    /// authorisation (status 4) or after a sign-out (status 1).
    virtual void relogin();
    /// Signs out: drops the stored password unless keep-signed-in is on,
    /// releases the client and tells the windows.
    virtual void logout();
    virtual int getTotalNumInputChannels() const = 0;
    /// Channel names sent with the stream format; none.
    virtual shared::channel_names_t get_channel_names_list() const;
    virtual double getSampleRate() const = 0;
    virtual uint64_t get_channel_mask() const = 0;
    /// Builds a new session client for the stored sign-in and starts it,
    /// replacing the current one.
    virtual void create_ws();

    // ---- Client lifecycle --------------------------------------------------------
    /// Retires the current client: parked for 16 audio blocks when deferred,
    /// else released at once (its close finishes off this thread).
    void delete_ws(bool deferred);
    /// Audio thread, once per processed block: counts parked clients down.
    void block_done() noexcept;
    /// A copy of the current client (may be empty).
    std::shared_ptr<ws_client_t> client() const;
    /// The same for the audio thread: false, leaving out alone, when the client
    /// is being replaced right now (treat the block as not connected). Never
    /// sleeps on the lock: it tries it again for at most `c_client_lock_patience`.
    bool try_get_client(std::shared_ptr<ws_client_t>& out) const noexcept;
    static constexpr std::chrono::microseconds c_client_lock_patience{5};
    /// Registers p in the process-wide key registry under a fresh key.
    static uint64_t gen_key(base_tr_processor_t* p);
    /// A copy of the stored credentials.
    shared::credentials_t credentials() const;
    /// The window's "keep me signed in" switch; the file takes it (and this instance's sign-in
    /// with it) at the next write.
    void set_keep_signed_in(bool on);

    // ---- Windows ---------------------------------------------------------------------
    void add_listener(processor_events_t* listener);
    void remove_listener(processor_events_t* listener);

    // ---- Stream format, quality and latency ----------------------------------------
    /// Makes a quality choice the stream format (marked for sending when it
    /// differs) and resizes the input meters.
    void change_quality(const quality_options& q);
    /// Hands a changed stream format to the current client. Does nothing on an audio thread,
    /// whose blocks hand the format to the sender thread.
    void commit_audio_format();
    /// The same to `c`, a client the caller already holds (the sender thread's copy), without
    /// taking client_mx, which the audio thread try-locks every block.
    void commit_audio_format_to(ws_client_t& c);
    void enable_sending(bool on);
    void set_latency(double seconds);
    /// A copy of the stream format.
    shared::audio_format audio_format() const;

    // ---- Session name, password, link, listener settings -----------------------
    void set_session_name(const std::string& name, ESetNameMode mode = set_name_by_user);
    void add_to_session_list(const std::string& name);
    std::vector<std::string> get_session_list() const;
    /// Removes the first entry equal to name (the user deleted it from the menu).
    void remove_from_session_list(const std::string& name);
    void set_req_password(const std::string& password, bool on);
    /// Computes the password proof again for the current session id (the
    /// proof hashes the password with it); called whenever the id changes.
    void refresh_password_proof();
    /// {password text as the window shows it, requirement on}.
    std::pair<std::string, bool> req_password() const;
    std::string sessionLink() const;
    /// The link the current session has under another account: a sign-in stores its user name
    /// only when the coordinator answers, so the link of the account being signed in is asked
    /// for by name.
    std::string session_link_for(const std::string& user) const;
    void send_approve_listeners(bool on, bool user_initiated);
    void send_disable_remote_recorder(bool on, bool user_initiated);
    void a2s_chat_list_users();
    /// Chooses the relay server whose external address contains s (the last
    /// match of the fetched list); clears the choice when none matches.
    void set_server(const std::string& s);
    /// The window's "randomize session link" switch.
    void set_randomize_session_link(bool on);
    /// Fetches the relay server list into server_list (message thread); the
    /// callback runs with the list and agent_host_hint under server_mx.
    void update_server_list(tr_server_list_callback_t callback = {});
    /// The status snapshot the window draws its sign-in area from.
    tr_uistate_t uistate() const;

    // ---- Settings and credentials file, talkback -------------------------------
    static juce::File credentials_path();
    /// Writes this instance's changes into the settings and credentials file as it is now (a
    /// sign-in or sign-out here, the sessions saved or deleted here, the switches and server
    /// changed here), leaving what other instances saved; the whole of what it holds when
    /// there is no file. Never when the file was there but could not be read at start.
    void save_credentials();
    /// Adopts a talkback plug-in id (see tb_plugin_id_t).
    bool set_talkback_plugin_id(const std::string& id);

    // ---- Members the windows and the processor use directly --------------------
    std::atomic<bool> thru_mute{false};
    /// A switch of the window; stored only (message thread). Set through
    /// set_randomize_session_link, so the settings file takes it.
    std::atomic<bool> randomize_session_link{false};
    std::shared_ptr<mtr::meter_info_t> meter;
    std::shared_ptr<quality_options_set_t> quality_set;
    std::atomic<int32_t> max_stream_channels{16};
    std::atomic<uint64_t> channel_mask{0};
    /// Relay servers of the last fetch and the chosen one's address (server_mx).
    std::vector<std::shared_ptr<server_info_t>> server_list;
    std::string agent_host_hint;
    mutable std::mutex server_mx;
    /// Guards creds and con_info.
    mutable std::mutex con_mx;
    shared::credentials_t creds; ///< guarded by con_mx
    /// Connected listeners as the relay reports them.
    std::atomic<double> conn_clients{0};
    const std::string password_mask = "********";

protected:
    /// Members get their start values; init_base() then reads the settings file.
    base_tr_processor_t();
    /// Start values and the settings file. Call once from the subclass's
    /// constructor, when getTotalNumInputChannels and outputFlags work.
    void init_base();

    /// Fires an event on every listener. On the audio thread it only try-locks
    /// the set (a window joining or leaving at that moment misses the event)
    /// and, being a template, allocates nothing.
    template <typename event_t>
    void for_each_listener(const event_t& event)
    {
        std::shared_lock<std::shared_mutex> lock(listeners_mx, std::defer_lock);
        if (audio_thread_scope_t::active())
        {
            if (!lock.try_lock())
                return;
        }
        else
            lock.lock();
        for (processor_events_t* l : listeners)
            event(*l);
    }

    /// At most one automatic re-sign-in per interval (after a withdrawn authorisation).
    std::chrono::milliseconds relogin_min_interval{std::chrono::seconds(5)};
    /// Options of every new client (tests give their CA and short delays).
    ws_client_options_t client_options;
    /// Socket of the talkback registry; empty: the user's default one.
    std::string talkback_socket_path;

    std::shared_ptr<ws_client_t> cur_client; // client_mx
    mutable std::mutex client_mx;

    shared::audio_format stream_format; // format_mx
    mutable std::shared_mutex format_mx;
    std::atomic<bool> format_dirty{true};
    /// A format commit is queued for the sender thread; the audio waits for it.
    std::atomic<bool> format_commit_pending{false};

    std::string sess_pwd_hash;      // session_mx
    std::string sess_pwd_text;      // session_mx
    bool req_password_on = false;   // session_mx
    std::string sess_name;          // session_mx
    int32_t clients_user_limit = 0; // session_mx
    mutable std::mutex session_mx;

    double latency_s = 0.5; // latency_mx
    mutable std::mutex latency_mx;
    /// latency_s for the audio thread, which takes no lock for it.
    std::atomic<double> latency_now{0.5};

    shared::output_t cur_output; // output_mx
    mutable std::mutex output_mx;

    con_info_t con_info; // con_mx

    tr_retired_clients_t del_clients;

    std::atomic<bool> sending_enabled{false};
    std::atomic<bool> remote_recorder_disabled{false};

    std::vector<std::string> session_list; // session_list_mx, newest first
    mutable std::mutex session_list_mx;

    shared::transport_state transport; // transport_mx
    mutable std::mutex transport_mx;

    std::string user_web_id;        // chat_mx
    bool approve_listeners = false; // chat_mx
    mutable std::mutex chat_mx;

    /// The settings file existed but could not be read when this instance
    /// started: the instance holds defaults and never writes the file.
    std::atomic<bool> settings_unreadable{false};

    tb_plugin_id_t talkback_plugin_id;
    // Reset under talkback_mx: a client's status report may still run when it goes.
    std::unique_ptr<tb_session_reporter_t> talkback_reporter;
    bool talkback_registered = false; // message and network threads, under talkback_mx
    std::mutex talkback_mx;

private:
    /// What this instance changed in the settings file since a write last took it.
    setting_change_t creds_change, approve_change, recorder_change, randomize_change, server_change;
    saved_list_edits_t<std::string, entry_is_key_t> session_edits; // session_list_mx

    /// set_server without marking a change of this instance's.
    void choose_server(const std::string& s);
    void on_login_reply(const con_info_t& info, const std::string& user, const std::string& password,
                        bool keep_signed_in, bool auto_login, bool use_stored_password,
                        const login_callback_t& callback);
    void report_talkback_status(const std::shared_ptr<ws_client_t>& c);

    std::set<processor_events_t*> listeners; // listeners_mx
    mutable std::shared_mutex listeners_mx;

    std::chrono::steady_clock::time_point last_auto_relogin{}; // con_mx
    bool auto_relogin_done = false;                            // con_mx
};
