// ws_client_t: connection, opening sequence, failures, reconnection, token refresh and
// destruction. The senders and the format commit are in ws_client_senders.cpp.

#include "common/thread_name.h"
#include "transmitter/client/ws_client.h"
#include "common/wire_constants.h"

#include <unistd.h>

#include <ctime>
#include <exception>
#include <iostream>
#include <utility>

#include "common/logger.h"
#include "common/url_text.h"
#include "transmitter/client/asio_loop_fd.h"
#include "common/ws_tls_context.h"

namespace
{

constexpr std::uint32_t c_area = lgr_area_websocket;

std::int64_t now_seconds()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

bool same_connection(const websocketpp::connection_hdl& a, const websocketpp::connection_hdl& b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

// Runs the event loop through `run`: a handler or the loop itself that throws is logged
// under `where` and reported as false (what was not run yet stays queued).
template <typename F>
bool run_loop_logged(const char* where, F&& run)
{
    try
    {
        run();
        return true;
    }
    catch (const std::exception& e)
    {
        lgr_err(c_area, "ws_client_t::%s - event loop error: %s\n", where, e.what());
    }
    catch (...)
    {
        lgr_err(c_area, "ws_client_t::%s - unknown event loop error\n", where);
    }
    return false;
}

} // namespace

// Lets the message dispatcher reach the few client operations it needs without making
// them part of the client's public interface.
class ws_client_t::dispatch_adapter_t final : public tr_message_client_it
{
public:
    explicit dispatch_adapter_t(ws_client_t& client) : m_client(client) {}

    void set_authorised(bool authorised) override { m_client.authorised.store(authorised, std::memory_order_relaxed); }
    void send_transport_state(const shared::transport_state& state) override { m_client.send_transport_state(state); }
    void a2s_chat_list_users() override { m_client.a2s_chat_list_users(); }
    void send_measure_latency_reply(const nlohmann::json& reply) override
    {
        const error_code ec = m_client.send_current(tr_msg::dump_pretty(reply));
        if (ec)
            lgr_err(c_area, "ws_client_t::on_msg_s2p_measure_latency - error, code: %d message: %s\n", ec.value(),
                    ec.message().c_str());
    }

private:
    ws_client_t& m_client;
};

std::string ws_client_url(const con_info_t& con, const std::string& session_id, const std::string& output_id)
{
    return con.proto + "://" + con.host + "/" + con.ws_root + session_id + "/" + output_id;
}

const char* ws_client_unsafe_value(const con_info_t& con, const std::string& session_id, const std::string& output_id,
                                   const std::string& machine_id)
{
    shared::relay_request_values_t values;
    values.proto = con.proto;
    values.host = con.host;
    values.ws_root = con.ws_root;
    values.session_id = session_id;
    values.output_id = output_id;
    values.header_values = {{"access token", con.access_token}, {"machine id", machine_id}};
    return shared::unfit_relay_request_value(values);
}

ws_client_header_list_t ws_client_headers(const std::string& access_token, const std::string& machine_id)
{
    return {{"Authorization", "Bearer " + access_token},
            {"QV-Plugin-Version", std::to_string(ws_client_t::c_plugin_version)},
            {"QV-Machine-Id", machine_id},
            {"QV-Pid", std::to_string(static_cast<long long>(::getpid()))},
            {"QV-Can-Video", "1"}};
}

ws_client_t::ws_client_t(auth_config_it& auth_config_, ws_client_commands* owner_, ws_client_options_t options_)
    : owner(owner_), options(std::move(options_)), auth_config(auth_config_)
{
    using websocketpp::log::alevel;
    endpoint.clear_access_channels(alevel::control | alevel::frame_header | alevel::frame_payload);
    endpoint.get_alog().set_ostream(&std::cout);
    endpoint.get_elog().set_ostream(&std::cerr);

    endpoint.init_asio();
    endpoint.start_perpetual();
    // The loop that parses a message may be the one that sends every instance's audio.
    endpoint.set_max_message_size(size_t(shared::c_max_relay_message_bytes));

    using websocketpp::lib::placeholders::_1;
    using websocketpp::lib::placeholders::_2;
    endpoint.set_tls_init_handler(websocketpp::lib::bind(&ws_client_t::on_tls_init, this, _1));
    endpoint.set_socket_init_handler([](connection_hdl, boost::asio::ssl::stream<boost::asio::ip::tcp::socket>&) {});
    endpoint.set_fail_handler(websocketpp::lib::bind(&ws_client_t::on_fail, this, _1));
    endpoint.set_close_handler(websocketpp::lib::bind(&ws_client_t::on_close, this, _1));
    endpoint.set_open_handler(websocketpp::lib::bind(&ws_client_t::on_open, this, _1));
    endpoint.set_message_handler(websocketpp::lib::bind(&ws_client_t::on_message, this, _1, _2));
    endpoint.set_ping_handler(websocketpp::lib::bind(&ws_client_t::on_ping_handler, this, _1, _2));
}

ws_client_t::~ws_client_t()
{
    // After release_owner the holder let the closing handshake run for as long as it chose.
    const bool let_close_run = !owner_released.load();
    stop_event_loop();
    if (driven.load())
    {
        // Once the driver lets go, the closing handshake runs here, for a moment at most.
        options.net_driver->remove(*this);
        if (let_close_run)
            run_loop_until(std::chrono::steady_clock::now() + options.close_grace);
    }
    else if (transmission_thread.joinable() && let_close_run)
    {
        // Let the closing handshake run for a moment, then end the loop whatever its state.
        std::unique_lock<std::mutex> lock(loop_end_mx);
        loop_end_cv.wait_for(lock, options.close_grace, [this] { return loop_ended; });
    }
    endpoint.stop();

    // The network thread is the only writer of timer_thread and token_thread, so they are
    // joined after it.
    if (transmission_thread.joinable())
        transmission_thread.join();
    if (timer_thread.joinable())
        timer_thread.join();
    if (token_thread.joinable())
        token_thread.join();
}

void ws_client_t::release_owner()
{
    stop_event_loop();
    if (owner_released.exchange(true))
        return;
    // Every handler checks `stopping` before it calls the owner; one that began before the
    // flag was set may still be inside such a call.
    if (driven.load())
    {
        // Waits while a poll of the driver is inside this client; none starts afterwards.
        options.net_driver->remove(*this);
    }
    else if (transmission_thread.joinable() && transmission_thread.get_id() != std::this_thread::get_id())
    {
        // Runs after the handler in progress; a loop that ended runs nothing more either.
        post_on_loop(
            [this]
            {
                std::lock_guard<std::mutex> lock(loop_end_mx);
                owner_calls_done = true;
                loop_end_cv.notify_all();
            });
        std::unique_lock<std::mutex> lock(loop_end_mx);
        loop_end_cv.wait(lock, [this] { return owner_calls_done || loop_ended; });
    }
    // No handler runs, so no reconnect timer is started any more; the one waiting now was
    // woken by stop_event_loop, and one inside start_connection still reads the owner.
    if (timer_thread.joinable() && timer_thread.get_id() != std::this_thread::get_id())
        timer_thread.join();
}

bool ws_client_t::run_closing()
{
    if (!driven.load(std::memory_order_relaxed))
    {
        std::lock_guard<std::mutex> lock(loop_end_mx);
        return loop_ended || !transmission_thread.joinable();
    }
    run_loop_logged("run_closing", [&] { endpoint.poll(); });
    // Without its work guard the loop stops itself once nothing is left to do.
    return endpoint.stopped();
}

void ws_client_t::start_transmission_thread()
{
    if (options.net_driver)
    {
        if (!driven.exchange(true))
            options.net_driver->add(*this);
        return;
    }
    if (!transmission_thread.joinable())
        transmission_thread = std::thread(&ws_client_t::transmission_thread_entrypoint, this);
}

size_t ws_client_t::poll_network()
{
    if (!driven.load(std::memory_order_relaxed))
        return 0; // its own thread runs the loop
    size_t ran = 0;
    run_loop_logged("poll_network", [&] { ran = endpoint.poll(); });
    return ran;
}

void ws_client_t::run_loop_until(std::chrono::steady_clock::time_point deadline)
{
    while (!run_loop_logged("run_loop_until", [&] { endpoint.get_io_service().run_until(deadline); }) &&
           std::chrono::steady_clock::now() < deadline)
    {
    }
}

void ws_client_t::stop_event_loop()
{
    {
        // Under timer_mutex so that a timer thread about to wait sees the flag.
        std::lock_guard<std::mutex> lock(timer_mutex);
        if (stopping.exchange(true))
            return;
    }
    timer_cv.notify_all();

    // Close an open connection on the loop; a connection still being set up is dropped.
    // Without its work guard the loop then ends by itself once nothing is left to do.
    post_on_loop(
        [this]
        {
            error_code ec;
            auto connection = endpoint.get_con_from_hdl(current_hdl(), ec);
            if (connection && connection->get_state() == websocketpp::session::state::open)
                connection->close(websocketpp::close::status::normal, "ws_client_t destroyed", ec);
            else
                endpoint.stop();
        });
    endpoint.stop_perpetual();
}

void ws_client_t::transmission_thread_entrypoint()
{
    shared::set_current_thread_name("sv-tr-ws-net");
    // A failed handler is logged and the loop keeps running, until the client stops.
    while (!run_loop_logged("transmission_thread_entrypoint", [this] { endpoint.run(); }) && !stopping.load())
    {
    }
    std::lock_guard<std::mutex> lock(loop_end_mx);
    loop_ended = true;
    loop_end_cv.notify_all();
}

// ---- Connection attempts ---------------------------------------------------------------

void ws_client_t::start_connection()
{
    if (stopping.load())
        return;
    const con_info_t con = owner->auth_con_info();
    if (con.access_token.empty())
    {
        lgr_err(c_area, "ws_client_t::start_connection - no access_token - no connection!\n");
        return;
    }
    const std::string session = owner->session_id();
    const std::string output_id = owner->output().id;
    const std::string machine_id = auth_config.auc_machine_id();
    const error_code invalid = websocketpp::error::make_error_code(websocketpp::error::invalid_uri);

    // The values come from the coordinator's reply and the host state: one that could add a
    // header line or change the path refuses the request. Neither the URL nor the value is
    // logged here, since either may hold the very line breaks we refuse (or the token).
    const char* refused = ws_client_unsafe_value(con, session, output_id, machine_id);
    if (refused != nullptr)
    {
        lgr_err(c_area, "ws_client_t::set_error: %d, format: %s\n", invalid.value(), "Cannot connect to %s");
        lgr_err(c_area, "ws_client_t::start_connection - the %s is not fit for a connection request\n", refused);
        return;
    }

    const std::string url = ws_client_url(con, session, output_id);
    const websocketpp::uri uri(url);
    if (!uri.get_valid())
    {
        lgr_err(c_area, "ws_client_t::set_error: %d, format: %s\n", invalid.value(), "Cannot connect to %s");
        lgr_err(c_area, "ws_client_t::start_connection - trying to (re)connect to %s\n", url.c_str());
        return;
    }

    // The TLS context is made here, not on the loop: reading the trust store takes tens of
    // milliseconds, and the loop may be the sender thread that every instance's audio waits on.
    std::shared_ptr<boost::asio::ssl::context> tls;
    try
    {
        tls = make_ws_tls_client_context(uri.get_host(), options.ca_file);
    }
    catch (const std::exception& e)
    {
        // Without a context websocketpp turns the attempt into a failed connection.
        lgr_err(c_area, "ws_client_t::start_connection - cannot make the TLS context: %s\n", e.what());
    }

    // websocketpp is only driven from its own loop: the connection is made there.
    const ws_client_header_list_t headers = ws_client_headers(con.access_token, machine_id);
    attempting.store(true, std::memory_order_relaxed);
    post_on_loop([this, url, tls, headers] { connect_on_loop(url, tls, headers); });

    owner->auth_message_received(tr_msg::n2a_session_id(session));
    lgr_err(c_area, "ws_client_t::start_connection - trying to (re)connect to %s\n", url.c_str());
}

void ws_client_t::connect_on_loop(const std::string& url, const std::shared_ptr<boost::asio::ssl::context>& tls,
                                  const ws_client_header_list_t& headers)
{
    if (stopping.load())
        return;
    tls_context = tls; // handed out by on_tls_init, which get_connection calls on this thread
    error_code ec;
    endpoint_t::connection_ptr connection = endpoint.get_connection(url, ec);
    if (ec)
    {
        attempting.store(false, std::memory_order_relaxed);
        last_error = ec;
        lgr_err(c_area, "ws_client_t::set_error: %d, format: %s\n", ec.value(), "Cannot connect to %s");
        return;
    }
    for (const auto& header : headers)
        connection->append_header(header.first, header.second);
    set_hdl(connection->get_handle());
    endpoint.connect(connection);
}

websocketpp::lib::shared_ptr<boost::asio::ssl::context> ws_client_t::on_tls_init(connection_hdl)
{
    // Null when it could not be made (logged then): websocketpp fails the connection object.
    return std::exchange(tls_context, nullptr);
}

// ---- Handlers ---------------------------------------------------------------------------

void ws_client_t::on_open(connection_hdl connection)
{
    attempting.store(false, std::memory_order_relaxed);
    if (stopping.load())
        return;
    try
    {
        error_code ec;
        endpoint_t::connection_ptr con = endpoint.get_con_from_hdl(connection, ec);
        if (!con)
            return;
        boost::system::error_code option_ec;
        con->get_raw_socket().set_option(boost::asio::ip::tcp::no_delay(true), option_ec);
        if (option_ec)
            lgr_err(c_area, "ws_client_t::on_open - cannot set TCP_NODELAY: %s\n", option_ec.message().c_str());
        lgr_dbg(c_area, "ws_client_t::on_open - code: %s message: %s\n",
                std::to_string(static_cast<int>(con->get_response_code())).c_str(), con->get_response_msg().c_str());

        {
            // Known from here until the close handler, which runs before the socket is closed.
            std::lock_guard<std::mutex> lock(hdl_mx);
            if (same_connection(hdl, connection))
                open_socket = con->get_raw_socket().native_handle();
        }
        connected.store(true, std::memory_order_relaxed);
        opening_sequence();
        owner->connection_status_changed();
    }
    catch (const std::exception& e)
    {
        lgr_err(c_area, "ws_client_t::on_open - error: %s\n", e.what());
    }
    failures = 0;
}

void ws_client_t::opening_sequence()
{
    // "p2s_output" and "p2s_session_name" ignore send errors: a connection that fails here
    // closes, and the next opening sends them again.
    send_current(tr_msg::dump_compact(tr_msg::p2s_output(owner->output())));

    // The stored format is read under the same exclusive lock that rebuilds its encoder:
    // a copy taken before would undo a commit made in between on another thread.
    if (format_pending.load(std::memory_order_relaxed))
        commit_format(nullptr, nullptr);
    send_transport_state(owner->transport_state());
    send_current(tr_msg::dump_compact(tr_msg::p2s_session_name(owner->session_name())));
    send_latency(owner->latency());
    const shared::sess_pwd_t password = owner->enc_sess_password();
    if (!password.enc_pwd.empty())
        send_session_password(password);
    send_p2s_chat_req_auth(owner->chat_auth_state().second, false);
    send_p2s_disable_remote_recorder(owner->is_remote_recorder_disabled(), false);
    send_p2s_mute(!owner->is_sending_enabled());
}

void ws_client_t::on_fail(connection_hdl connection)
{
    attempting.store(false, std::memory_order_relaxed);
    std::string http_code = "0", http_reason, remote_reason, local_reason;
    int remote_code = 0, local_code = 0;
    error_code con_ec;
    error_code ec;
    if (endpoint_t::connection_ptr con = endpoint.get_con_from_hdl(connection, ec))
    {
        http_code = std::to_string(static_cast<int>(con->get_response_code()));
        http_reason = con->get_response_msg();
        remote_code = con->get_remote_close_code();
        remote_reason = con->get_remote_close_reason();
        local_code = con->get_local_close_code();
        local_reason = con->get_local_close_reason();
        con_ec = con->get_ec();
    }
    connected.store(false, std::memory_order_relaxed);
    format_sent.store(false, std::memory_order_relaxed);
    clear_hdl_if(connection);
    if (stopping.load())
        return;

    lgr_dbg(c_area, "ws_client_t::on_fail - attempt failed: %s\n", con_ec.message().c_str());
    const int n = failures++;
    if (n < c_max_attempts - 1)
    {
        start_reconnect_timer();
    }
    else
    {
        lgr_err(c_area,
                "ws_client_t::on_fail - remote_close_code: %d remote_close_reason: %s local_close_code: %d "
                "local_close_reason: %s http code: %s https message: %s\n",
                remote_code, remote_reason.c_str(), local_code, local_reason.c_str(), http_code.c_str(),
                http_reason.c_str());
        std::string text;
        if (!http_reason.empty())
            text = http_reason;
        else if (!remote_reason.empty())
            text = remote_reason;
        else if (!local_reason.empty())
            text = local_reason;
        else
            text = "unknown, something bad happened; codes are: " + http_code + ", " + std::to_string(remote_code) +
                   ", " + std::to_string(local_code);
        set_error_text(text);
    }
    try
    {
        owner->connection_status_changed();
    }
    catch (const std::exception& e)
    {
        lgr_err(c_area, "ws_client_t::on_fail - owner error: %s\n", e.what());
    }
}

void ws_client_t::on_close(connection_hdl connection)
{
    attempting.store(false, std::memory_order_relaxed);
    error_code ec;
    if (endpoint_t::connection_ptr con = endpoint.get_con_from_hdl(connection, ec))
    {
        lgr_dbg(c_area, "ws_client_t::on_close - remote code: %d remote message: %s local code: %d local message: %s\n",
                static_cast<int>(con->get_remote_close_code()), con->get_remote_close_reason().c_str(),
                static_cast<int>(con->get_local_close_code()), con->get_local_close_reason().c_str());
        if (con->get_local_close_code() == websocketpp::close::status::message_too_big)
            lgr_err(c_area, "ws_client_t::on_close - the relay sent a message over %llu bytes: connection closed\n",
                    static_cast<unsigned long long>(shared::c_max_relay_message_bytes));
    }
    connected.store(false, std::memory_order_relaxed);
    // The next connection announces the format again; until then nothing that
    // depends on it (clocks, audio) goes out.
    format_sent.store(false, std::memory_order_relaxed);
    format_pending.store(true, std::memory_order_relaxed);
    clear_hdl_if(connection);
    if (stopping.load())
        return;

    if (authorised.load(std::memory_order_relaxed))
        start_reconnect_timer();
    try
    {
        owner->connection_status_changed();
    }
    catch (const std::exception& e)
    {
        lgr_err(c_area, "ws_client_t::on_close - owner error: %s\n", e.what());
    }
}

void ws_client_t::on_message(connection_hdl, endpoint_t::message_ptr message)
{
    if (stopping.load() || !message || message->get_opcode() != websocketpp::frame::opcode::text)
        return;
    dispatch_adapter_t adapter(*this);
    dispatch_server_message(message->get_payload(), *owner, adapter);
}

bool ws_client_t::on_ping_handler(connection_hdl, std::string)
{
    if (stopping.load())
        return true;
    try
    {
        const con_info_t con = owner->auth_con_info();
        if (token_thread_done.exchange(false) && token_thread.joinable())
            token_thread.join();
        const std::int64_t left = con.local_token_expires_at - now_seconds();
        if (con.code == shared::c_code_signed_in && left <= options.token_refresh_window.count() &&
            !token_thread.joinable())
            token_thread = std::thread(&ws_client_t::token_update_thread, this, con, weak_from_this());
    }
    catch (const std::exception& e)
    {
        lgr_err(c_area, "ws_client_t::on_ping_handler - error: %s\n", e.what());
    }
    return true; // always answer with the pong
}

// ---- Reconnection ----------------------------------------------------------------------

void ws_client_t::start_reconnect_timer()
{
    if (stopping.load())
        return;
    if (timer_thread.joinable())
        timer_thread.join();
    timer_thread = std::thread(&ws_client_t::timer_thread_entrypoint, this);
}

void ws_client_t::timer_thread_entrypoint()
{
    shared::set_current_thread_name("sv-tr-ws-timer");
    {
        std::unique_lock<std::mutex> lock(timer_mutex);
        // The predicate ends the wait early when the client is retired, even when the
        // notification came before this thread began to wait.
        timer_cv.wait_for(lock, options.reconnect_delay, [this] { return stopping.load(); });
        if (stopping.load())
            return;
    }
    // Not under timer_mutex: retiring the client must never wait for the owner calls of a
    // connection attempt (the owner may hold its own locks while it retires the client).
    try
    {
        start_connection();
    }
    catch (const std::exception& e)
    {
        lgr_err(c_area, "ws_client_t::timer_thread_entrypoint - error: %s\n", e.what());
    }
}

// ---- Token refresh ---------------------------------------------------------------------

void ws_client_t::token_update_thread(con_info_t con, std::weak_ptr<ws_client_t> self)
{
    shared::set_current_thread_name("sv-tr-token");
    try
    {
        auth_t::prolong_token_async(auth_config, con.access_token,
                                    [self](const token_info_t& reply)
                                    {
                                        if (auto client = self.lock())
                                            client->on_token_reply(reply);
                                    });
    }
    catch (const std::exception& e)
    {
        lgr_err(c_area, "ws_client_t::token_update_thread - error: %s\n", e.what());
    }
    token_thread_done.store(true);
}

void ws_client_t::on_token_reply(const token_info_t& reply)
{
    if (stopping.load())
        return;
    if (reply.code != shared::c_code_signed_in)
    {
        authorised.store(false, std::memory_order_relaxed);
        post_on_loop(
            [this]
            {
                error_code ec;
                if (auto connection = endpoint.get_con_from_hdl(current_hdl(), ec))
                    connection->close(websocketpp::close::status::normal, "no auth, closing", ec);
            });
        lgr_err(c_area, "ws_client_t::token_update_thread - closing connection to server because token is invalid");
        return;
    }
    owner->update_con_info(reply);
}

// ---- Shared state ----------------------------------------------------------------------

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wzero-as-null-pointer-constant" // Boost's own default argument
void ws_client_t::post_on_loop(std::function<void()> task)
{
    boost::asio::post(endpoint.get_io_service(), std::move(task));
    wake_driver();
}
#pragma GCC diagnostic pop

void ws_client_t::wake_driver() noexcept
{
    if (options.net_driver)
        options.net_driver->work_queued();
}

int ws_client_t::loop_fd()
{
    return asio_loop_fd(endpoint.get_io_service());
}

void ws_client_t::set_hdl(const connection_hdl& connection)
{
    std::lock_guard<std::mutex> lock(hdl_mx);
    hdl = connection;
    open_socket = -1; // known once this connection opens
}

void ws_client_t::clear_hdl_if(const connection_hdl& connection)
{
    std::lock_guard<std::mutex> lock(hdl_mx);
    if (same_connection(hdl, connection))
    {
        hdl.reset();
        open_socket = -1;
    }
}

ws_client_t::connection_hdl ws_client_t::current_hdl() const
{
    std::lock_guard<std::mutex> lock(hdl_mx);
    return hdl;
}

int ws_client_t::open_socket_of(const connection_hdl& connection) const
{
    std::lock_guard<std::mutex> lock(hdl_mx);
    return same_connection(hdl, connection) ? open_socket : -1;
}

bool ws_client_t::try_current_hdl(connection_hdl& out) const
{
    std::unique_lock<std::mutex> lock(hdl_mx, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    out = hdl;
    return true;
}

void ws_client_t::set_error_text(const std::string& text)
{
    {
        std::lock_guard<std::mutex> lock(error_mx);
        error_text = text;
    }
    // Set after the text, so whoever sees the flag finds the text.
    error.store(true, std::memory_order_release);
}

std::string ws_client_t::get_error_text() const
{
    std::lock_guard<std::mutex> lock(error_mx);
    return error_text;
}
