#pragma once

// ws_client_t: the transmitter's connection to the relay.
//
// One client per signed-in session. It opens a TLS 1.3 WebSocket to the relay named in
// the sign-in reply, authenticates with the bearer token, sends the owner's state every
// time a connection opens, turns received messages into calls on its owner
// (`ws_client_commands`), reconnects after a lost connection, refreshes the access token
// when the relay pings, and carries what the owner and the audio callback send.
//
// Life cycle (the creator's side):
//
//     auto client = std::make_shared<ws_client_t>(config, owner);
//     client->start_connection();
//     client->start_transmission_thread();
//     ...
//     client->stop_event_loop();   // optional: retire it now (no more attempts or owner calls)
//     client.reset();              // closes with 1000 "ws_client_t destroyed", joins the threads
//
// An owner that must not wait for the relay (a host removing the instance, a session
// change on the message thread) lets go with release_owner() instead and hands the client
// to the bundle's ws_client_closer_t, which lets the closing handshake finish elsewhere.
//
// The client must be held by a std::shared_ptr (a token-refresh reply finds it through a
// weak reference) and must never be destroyed on one of its own threads or inside a call
// it makes on its owner.
//
// Threads:
// - network: the asio event loop. Every websocketpp call that creates, connects or
//   closes a connection runs here, and so do all handlers and the owner calls they make.
//   It is the client's own `transmission_thread`, or, with a `ws_net_driver_t` in the
//   options, the driver's thread (one thread for many clients; see poll_network), and
//   its set-up thread while the connection is not open. The loop never runs on two
//   threads at once. The relay's name is looked up on the bundle's one lookup thread
//   (ws_client_config_t, name_lookup_t), and the answer is handled here.
// - starter: the thread that calls `start_connection` (the creator, then `timer_thread`).
//   It reads the owner's connection data, makes the TLS context (slow: it reads the trust
//   store) and queues the connect on the event loop.
// - `timer_thread`: waits the reconnect delay, then calls `start_connection`.
// - `token_thread`: issues one token-refresh request; the reply arrives on the HTTP
//   completion context (the message thread).
// - senders may be called from any thread (message, audio, network); websocketpp queues
//   the frame and the event loop writes it. With a driver, the frames go out at the next
//   poll_network (the sender thread polls right after sending).
//
// A message from the relay larger than shared::c_max_relay_message_bytes closes the
// connection (1009, logged); the reconnect follows as after any close.
//
// TLS: the relay's certificate is verified against the system trust store (or the file
// named by $SSL_CERT_FILE), its name must match the URL's host, the host goes out as SNI,
// and only TLS 1.3 is offered. Tests pass their own CA through `ws_client_options_t`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <websocketpp/client.hpp>

#include "common/config.h"
#include "common/shared_data.h"
#include "transmitter/client/auth.h"
#include "transmitter/client/tcp_path.h"
#include "common/ws_client_config.h"
#include "transmitter/client/ws_net_driver.h"
#include "transmitter/codec/encoder.h"
#include "transmitter/client/tr_messages.h"
#include "transmitter/client/ws_client_events.h"

// Delays, windows and the test-only trust anchor of a client. The defaults are the
// production values.
struct ws_client_options_t
{
    // Wait before each reconnection.
    std::chrono::milliseconds reconnect_delay{std::chrono::seconds(5)};
    // A ping starts a token refresh when the token expires within this many seconds.
    std::chrono::seconds token_refresh_window{119};
    // How long the destructor lets the closing handshake run before it stops the loop.
    std::chrono::milliseconds close_grace{std::chrono::seconds(1)};
    // PEM file of the certificate authorities to trust instead of the system store.
    // Tests only; empty in the plug-ins.
    std::string ca_file;
    // Runs the event loop instead of a network thread of the client's own.
    std::shared_ptr<ws_net_driver_t> net_driver;
};

// Request headers as (name, value), in the order they are appended. (websocketpp keeps
// headers in a name-ordered map, so the order on the wire is the library's.)
using ws_client_header_list_t = std::vector<std::pair<std::string, std::string>>;

// The relay URL of a session's output: proto "://" host "/" ws_root session "/" output,
// without a trailing slash.
std::string ws_client_url(const con_info_t& con, const std::string& session_id, const std::string& output_id);

// Which value of a connection request could change it (add a header line, name another
// server, leave the path): a short name for the log ("host", "output id", "access token",
// ...), or null when all are fit. The rules are the receiver's too (common/url_text.h).
const char* ws_client_unsafe_value(const con_info_t& con, const std::string& session_id, const std::string& output_id,
                                   const std::string& machine_id);

// The headers of a connection request, in the order they are appended.
ws_client_header_list_t ws_client_headers(const std::string& access_token, const std::string& machine_id);

class ws_client_t : public std::enable_shared_from_this<ws_client_t>
{
public:
    using endpoint_t = websocketpp::client<ws_client_config_t>;
    using connection_hdl = websocketpp::connection_hdl;
    using error_code = websocketpp::lib::error_code;

    // Plug-in version sent as "QV-Plugin-Version".
    static constexpr int c_plugin_version = 648;
    // Connection attempts in a row before the client gives up (the first and two reconnects).
    static constexpr int c_max_attempts = 3;

    ws_client_t(auth_config_it& auth_config, ws_client_commands* owner, ws_client_options_t options = {});
    // Asks for a close (1000, "ws_client_t destroyed"), lets the closing handshake run for
    // close_grace at most (not at all after release_owner: its holder chose how long), stops
    // the event loop, wakes a waiting reconnect timer and joins every thread. Once it has
    // begun, no connection attempt, reconnect timer or owner call starts.
    ~ws_client_t();

    ws_client_t(const ws_client_t&) = delete;
    ws_client_t& operator=(const ws_client_t&) = delete;

    // Starts a connection attempt: reads the owner's connection data on the calling
    // thread, hands {"n2a_session_id"} to the owner and queues the connect on the event
    // loop. Without an access token, or with a URL that cannot be parsed, it logs and the
    // client stays idle.
    void start_connection();

    // Starts `transmission_thread` on the event loop (once); with a driver, joins the
    // driver's clients instead.
    void start_transmission_thread();

    // The driver's thread: runs the event loop's ready work (handlers, writes of queued
    // frames) and returns without waiting; the number of handlers run. Only for a client
    // made with a driver.
    size_t poll_network();

    // For the driver: the descriptor that becomes readable when the event loop has socket
    // or timer work ready (see asio_loop_fd), and whether a connection attempt is under
    // way (queued, resolving, connecting or in its handshake).
    int loop_fd();
    bool attempt_in_progress() const noexcept { return attempting.load(std::memory_order_relaxed); }

    // Retires the client: from now on no connection attempt, reconnect timer or owner call
    // starts; an open connection is closed (1000, "ws_client_t destroyed") and the event loop
    // ends by itself once the close is done. The destructor calls it too and then ends the
    // loop for good. Callable from any thread; never blocks.
    void stop_event_loop();

    // Lets go of the owner, who may be gone once this returns: retires the client as
    // stop_event_loop does, waits for an owner call already running on the client's
    // threads (never for the network) and leaves the driver. From then on the loop runs
    // only in run_closing. Any thread but the client's own and the audio thread.
    void release_owner();

    // After release_owner, on the one thread of its holder: runs what the closing handshake
    // has ready without waiting; true once the loop has ended (the close is done, or there
    // was no open connection to close).
    bool run_closing();

    // How long a holder lets the closing handshake run before it destroys the client.
    std::chrono::milliseconds close_grace() const { return options.close_grace; }

    // ---- Format commit and senders -------------------------------------------------
    // Commits the stream format: builds its encoder, and announces the encoder's copy of
    // the format (or stores it for the next opening when disconnected). Not for the audio
    // thread (it allocates and may wait for the encoder); never throws.
    void send_format_info(const shared::audio_format& format, const shared::channel_names_t& names);
    void send_latency(const double& seconds);
    void send_session_password(const shared::sess_pwd_t& password);
    void send_p2s_chat_req_auth(bool request_authorization, bool user_initiated);
    void send_p2s_disable_remote_recorder(bool value, bool user_initiated);
    void send_p2s_mute(bool is_muted);
    void send_transport_state(const shared::transport_state& state);
    void a2s_chat_list_users();
    // Sends `text` unchanged (the listener list's "p2s_chat_authorize_user").
    void send_chat_message(const std::string& text);
    // Compact text frame on `connection` (a copy of `hdl`); errors are ignored.
    void send_sync(const nlohmann::json& message, const connection_hdl& connection);

    // ---- Primitives of the audio callback ----------------------------------------
    // Copy of the current connection handle. Blocks only for a handle copy.
    connection_hdl current_hdl() const;
    // The same without waiting: false when the handle is being replaced right now (the
    // audio thread then treats the block as not connected).
    bool try_current_hdl(connection_hdl& out) const;
    // Bytes waiting to be sent on `connection`: those websocketpp holds (data messages queued,
    // as this client counted them, and of the write under way those the socket has not taken) and, while it is the open connection,
    // those its socket's kernel queue has not put on the wire yet (not those in flight); 0
    // when it is gone.
    std::size_t buffered_amount(const connection_hdl& connection) const;
    // What the kernel knows of the path of `connection` (see tcp_path); all zero when it is
    // not the open connection.
    tcp_path_t link_path(const connection_hdl& connection) const;
    // Bytes (payloads) handed to the library for sending, on every connection so far: a count
    // that never falls, read with buffered_amount to date what waits.
    std::uint64_t handed_bytes() const noexcept { return handed.load(std::memory_order_relaxed); }
    // One binary frame / one text frame on `connection`.
    error_code send_binary(const connection_hdl& connection, const void* data, std::size_t size);
    error_code send_text(const connection_hdl& connection, const std::string& text);

    // Text of the failure that set `error`; read it after seeing `error` true.
    std::string get_error_text() const;

    // ---- State read by the owner and the audio callback (relaxed single flags) -------
    std::atomic<bool> connected{false};      // a connection is open
    std::atomic<bool> error{false};          // gave up after repeated failures; see get_error_text
    std::atomic<bool> authorised{true};      // the relay accepts the token
    std::atomic<bool> format_sent{false};    // a usable format has been announced
    std::atomic<bool> format_pending{false}; // announce the stored format at the next opening
    // Wall-clock seconds of the audio send's last too-slow warning.
    std::atomic<std::int64_t> last_slow_warning{0};

    // Encoder of the committed format (empty for raw float or no format). Exclusive while
    // it is replaced, shared while the audio callback encodes and sends.
    std::shared_mutex encoder_lock;
    std::shared_ptr<encoder> current_encoder;

    // Frames of delay of the committed encoder for a block size. Stored when the encoder is
    // built, before the format is announced (and so before `format_sent`), so the audio
    // callback reads it without the encoder lock, even while a rebuild holds it.
    int encoder_delay(int block_frames) const noexcept;

    ws_client_commands* const owner;

private:
    class dispatch_adapter_t;

    // Handlers (network thread).
    websocketpp::lib::shared_ptr<boost::asio::ssl::context> on_tls_init(connection_hdl connection);
    void on_fail(connection_hdl connection);
    void on_close(connection_hdl connection);
    void on_open(connection_hdl connection);
    void on_message(connection_hdl connection, endpoint_t::message_ptr message);
    bool on_ping_handler(connection_hdl connection, std::string payload);

    void connect_on_loop(const std::string& url, const std::shared_ptr<boost::asio::ssl::context>& tls,
                         const ws_client_header_list_t& headers);
    void opening_sequence();
    void start_reconnect_timer();
    void timer_thread_entrypoint();
    void transmission_thread_entrypoint();
    // Runs the event loop on the calling thread until it runs out of work or `deadline`.
    void run_loop_until(std::chrono::steady_clock::time_point deadline);
    void token_update_thread(con_info_t con, std::weak_ptr<ws_client_t> self);
    void on_token_reply(const token_info_t& reply);
    // Queues `task` on the event loop (the only thread that drives websocketpp).
    void post_on_loop(std::function<void()> task);
    // A driver's thread may sleep until its loops have socket or timer work: tells it
    // that work was queued here (a task, a frame to write).
    void wake_driver() noexcept;
    void set_hdl(const connection_hdl& connection);
    void clear_hdl_if(const connection_hdl& connection);
    void set_error_text(const std::string& text);
    // send_format_info's work; null arguments re-announce the stored format.
    void commit_format(const shared::audio_format* new_format, const shared::channel_names_t* names);
    error_code send_current(const std::string& text);
    // One data frame on `connection`, counted in while the library holds it (buffered_amount).
    error_code send_data(const connection_hdl& connection, const void* data, std::size_t size,
                         websocketpp::frame::opcode::value opcode);

    // Declared before the other private members so that it outlives them: its connections
    // and queued handlers refer to them.
    endpoint_t endpoint;
    const ws_client_options_t options;
    auth_config_it& auth_config;

    mutable std::mutex hdl_mx;
    connection_hdl hdl;   // guarded by hdl_mx
    int open_socket = -1; // guarded by hdl_mx: the socket of `hdl` while it is open
    // The socket of `connection` while it is the open connection, else -1.
    int open_socket_of(const connection_hdl& connection) const;
    error_code last_error; // network thread only

    std::thread transmission_thread;
    std::atomic<bool> driven{false};     // registered with options.net_driver
    std::atomic<bool> attempting{false}; // from start_connection to the attempt's open or failure
    std::thread timer_thread;            // written on the network thread only
    std::condition_variable timer_cv;
    std::mutex timer_mutex;   // guards the timer's wait (not the attempt that follows)
    std::thread token_thread; // written on the network thread only
    std::atomic<bool> token_thread_done{false};

    // Set first thing in the destructor; every thread checks it before starting work.
    std::atomic<bool> stopping{false};
    std::mutex loop_end_mx;
    std::condition_variable loop_end_cv;
    bool loop_ended = false;       // guarded by loop_end_mx
    bool owner_calls_done = false; // guarded by loop_end_mx: the own loop ran release_owner's marker
    std::atomic<bool> owner_released{false};

    int failures = 0; // network thread only
    // Network thread only: the TLS context (verifying the relay's host) of the connection
    // being made, built by start_connection off the loop.
    std::shared_ptr<boost::asio::ssl::context> tls_context;

    std::atomic<std::uint64_t> handed{0}; // see handed_bytes

    mutable std::mutex error_mx;
    std::string error_text; // guarded by error_mx

    // encoder_delay_t of current_encoder: fixed in the low 32 bits, frame in the high ones.
    std::atomic<std::uint64_t> delay_rule{0};
    shared::audio_format format{};         // guarded by encoder_lock
    shared::channel_names_t channel_names; // guarded by encoder_lock
};
