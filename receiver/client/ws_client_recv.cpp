// ws_client_recv_t: discovery, connection, keep-alive, reconnection and
// destruction. The message handlers are in ws_client_recv_handlers.cpp, the
// audio side in ws_client_recv_audio.cpp.

#include "receiver/client/ws_client_recv.h"

#include <unistd.h>

#include <ctime>
#include <exception>
#include <iostream>

#include "common/logger.h"
#include "common/thread_name.h"
#include "common/url_text.h"
#include "common/ws_tls_context.h"
#include "receiver/sync/sync.h"

namespace
{

constexpr uint32_t c_area = lgr_area_websocket;
constexpr uint32_t c_area_ws_audio = lgr_area_websocket | lgr_area_audio;

// Connection handles are weak pointers with no equality operator, so two count as the same when
// neither orders before the other by owner. Two empty handles compare equal; an empty one never
// matches a live connection.
bool same_connection(const websocketpp::connection_hdl& a, const websocketpp::connection_hdl& b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

} // namespace

// No separator is put between ws_root and the session id, so ws_root has to bring its own trailing
// slash. With ws_root "w/", session "s1" and output "3" the path is "/w/s1/3/"; an empty output id
// gives "/w/s1//".
std::string ws_client_recv_url(const con_recv_t& con, const std::string& session_id, const std::string& output_id)
{
    // Relays are reached over TLS only; "ws" is what a discovery answer
    // without a scheme stands for.
    const std::string proto = con.proto == "ws" ? "wss" : con.proto;
    return proto + "://" + con.host + "/" + con.ws_root + session_id + "/" + output_id + "/";
}

// The handlers are bound to the bare `this`, so the loop must have stopped and its thread been
// joined before the object goes; the destructor sees to that. Nothing runs until
// start_network_thread, though work may be posted to the loop before then.
ws_client_recv_t::ws_client_recv_t(uint32_t session_index_, auth_config_it& config_, ws_client_events_recv_t* events_,
                                   const session_t& session, const options_t& options_)
    : session_index(session_index_), session_id(session.session_id), link_prefix(session.link_prefix),
      host_rate(options_.host_rate), use_sync(options_.use_sync), video_capable(options_.video_capable),
      options(options_), config(config_), events(events_), output_id_(session.output_id),
      midi_output_id_(session.midi_output_id)
{
    using websocketpp::log::alevel;
    using websocketpp::log::elevel;
    endpoint.set_access_channels(alevel::all);
    // Connection events stay in the access log, while frame headers, payloads and control frames
    // are kept out of it.
    endpoint.clear_access_channels(alevel::devel | alevel::control | alevel::frame_header | alevel::frame_payload);
    endpoint.set_error_channels(elevel::all);
    endpoint.clear_error_channels(elevel::devel);
    endpoint.get_alog().set_ostream(&std::cout);
    endpoint.get_elog().set_ostream(&std::cerr);

    endpoint.init_asio();
    // Without this work guard run() would return as soon as the loop had nothing to do, for
    // example while a discovery is still pending. begin_close takes it away again.
    endpoint.start_perpetual();

    using websocketpp::lib::placeholders::_1;
    using websocketpp::lib::placeholders::_2;
    endpoint.set_socket_init_handler([](connection_hdl, boost::asio::ssl::stream<boost::asio::ip::tcp::socket>&) {});
    endpoint.set_tls_init_handler(websocketpp::lib::bind(&ws_client_recv_t::on_tls_init, this, _1));
    endpoint.set_fail_handler(websocketpp::lib::bind(&ws_client_recv_t::on_fail, this, _1));
    endpoint.set_close_handler(websocketpp::lib::bind(&ws_client_recv_t::on_close, this, _1));
    endpoint.set_open_handler(websocketpp::lib::bind(&ws_client_recv_t::on_open, this, _1));
    endpoint.set_message_handler(websocketpp::lib::bind(&ws_client_recv_t::on_message, this, _1, _2));
    endpoint.set_ping_handler(websocketpp::lib::bind(&ws_client_recv_t::on_ping_handler, this, _1, _2));

    // The room is taken here so that filling the vector up to this many tags in the audio callback
    // needs no allocation.
    tags.reserve(c_decoder_max_processed_tags);
    // Balanced by sync_client_removed in the destructor.
    kx_sync_cx().sync_client_added();
}

// Shuts down in a fixed order: begin the close, wait until the close frame is queued, allow the
// handshake its grace time if nobody began the close earlier, stop the loop, join. Only after the
// join can no handler touch the members any more.
ws_client_recv_t::~ws_client_recv_t()
{
    // Whoever began the close chose how long to let the handshake run; otherwise it runs
    // here for a moment at most.
    const bool wait_for_handshake = !close_begun.load();
    // Does nothing when the owner has already called it. The flag had to be read before this line,
    // because this call sets it.
    begin_close();
    if (network_thread.joinable())
    {
        // The close frame is queued on the loop before it stops; the loop never waits on
        // the network, so this is quick.
        std::unique_lock<std::mutex> lock(loop_end_mx);
        // Either condition will do: a loop that has ended may never run the task that sets
        // close_queued. The lock's scope ends before the join, since the network thread takes the
        // same mutex to record its end.
        loop_end_cv.wait(lock, [this] { return close_queued || loop_ended; });
        if (wait_for_handshake)
            loop_end_cv.wait_for(lock, options.close_grace, [this] { return loop_ended; });
    }
    // Makes run() return even if a handshake or a timer is still outstanding, so the join below
    // does not depend on the relay.
    endpoint.stop();
    if (network_thread.joinable())
        network_thread.join();

    std::string output;
    {
        std::shared_lock<std::shared_mutex> lock(state_lock);
        output = output_id_;
    }
    kx_sync_cx().sync_remove_channel({session_id, output});
    kx_sync_cx().sync_client_removed();

    // Timers are bound to the endpoint's loop: release them before it.
    reconnection_timer.reset();
    ping_timer.reset();
}

void ws_client_recv_t::begin_close()
{
    // The exchange lets just the first caller through, so an owner's early call and the
    // destructor's own call cannot close twice.
    if (close_begun.exchange(true))
        return;
    // Set before guard_mx is taken. start_connection tests it under that mutex, so it either sees
    // the flag and installs no guard, or its guard is already in place and is disarmed below.
    stopping.store(true);
    {
        // A discovery reply being delivered right now finishes first; later
        // ones find no client.
        std::lock_guard<std::mutex> lock(guard_mx);
        if (discovery_guard)
        {
            // The reply callback holds this mutex for the whole delivery, so taking it waits for a
            // running delivery. For the same reason begin_close must not be called from an owner
            // call made during that delivery: the thread would wait for itself.
            std::lock_guard<std::mutex> guard_lock(discovery_guard->mutex);
            discovery_guard->client = nullptr;
        }
        discovery_guard.reset();
    }
    // With no network thread a posted task would never run, and there is no connection to close.
    if (!network_thread.joinable())
        return;
    // The timers and the connection belong to the network thread, so the rest of the close is
    // handed to it and the caller returns without waiting.
    post_on_loop(
        [this]
        {
            // A relay name still being looked up must not keep the loop running.
            endpoint.abandon_lookups();
            if (reconnection_timer)
                reconnection_timer->cancel();
            if (ping_timer)
                ping_timer->cancel();
            const auto queued = [this]
            {
                std::lock_guard<std::mutex> lock(loop_end_mx);
                close_queued = true;
                loop_end_cv.notify_all();
            };
            error_code ec;
            auto con = endpoint.get_con_from_hdl(current_hdl(), ec);
            // Only an open connection has a closing handshake; one still being made (a
            // lookup, a TCP connect, a TLS or WebSocket handshake) is dropped with the loop.
            if (con && con->get_state() == websocketpp::session::state::open)
            {
                con->close(websocketpp::close::status::normal, "ws_client_recv_t destroyed", ec);
                // The library hands the frame to the socket in a handler of its own, queued
                // behind this one: the close counts as queued once that has run.
                if (!ec)
                {
                    // A post never runs its task in place, even from the loop's own thread, so
                    // this one lands behind the library's write handler. Setting close_queued
                    // directly here could let the destructor stop the loop before the frame was
                    // written.
                    post_on_loop(queued);
                    return;
                }
            }
            else
                endpoint.stop();
            queued();
        });
    // Without its work guard the loop ends by itself once the handshake is done.
    endpoint.stop_perpetual();
}

// A client whose thread was never started counts as done. Otherwise the answer is what
// network_thread_entrypoint recorded as it left.
bool ws_client_recv_t::close_done() const
{
    if (!network_thread.joinable())
        return true;
    std::lock_guard<std::mutex> lock(loop_end_mx);
    return loop_ended;
}

// The thread stays joinable after its loop has ended, so a second call never starts another one.
void ws_client_recv_t::start_network_thread()
{
    if (!network_thread.joinable() && !close_begun.load())
        network_thread = std::thread(&ws_client_recv_t::network_thread_entrypoint, this);
}

void ws_client_recv_t::network_thread_entrypoint()
{
    shared::set_current_thread_name("sv-rc-ws-net");
    // An exception leaves run() but does not stop the loop, so calling run() again carries on with
    // the remaining handlers. A normal return means the loop was stopped or ran out of work, and
    // ends the thread.
    for (;;)
    {
        try
        {
            endpoint.run();
            break;
        }
        catch (const std::exception& e)
        {
            // A handler or the loop itself failed: log it and keep the loop running.
            lgr_err(c_area, "ws_client_recv_t::transmission_thread_entrypoint - event loop error: %s\n", e.what());
        }
        catch (...)
        {
            lgr_err(c_area, "ws_client_recv_t::transmission_thread_entrypoint - unknown event loop error\n");
        }
        // During a close a failed handler ends the loop instead of resuming it. The destructor
        // still wakes, because its wait accepts loop_ended as well as close_queued.
        if (stopping.load())
            break;
    }
    // Reached on each way out of the loop above. The flag changes under the mutex so that a waiter
    // cannot miss it between testing its condition and going to sleep.
    std::lock_guard<std::mutex> lock(loop_end_mx);
    loop_ended = true;
    loop_end_cv.notify_all();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wzero-as-null-pointer-constant" // Boost's own default argument
// Tasks run in the network thread, in the order posted. What is posted before that thread starts
// waits in the queue, which is why start_connection may come before start_network_thread.
void ws_client_recv_t::post_on_loop(std::function<void()> task)
{
    boost::asio::post(endpoint.get_io_service(), std::move(task));
}
#pragma GCC diagnostic pop

// ---- Discovery ------------------------------------------------------------------------

void ws_client_recv_t::start_connection()
{
    // Each discovery gets a guard of its own, whose only lasting owner is discovery_guard. The
    // reply holds it weakly, so replacing or resetting the guard is enough to make an outstanding
    // reply find nothing. A reply already being delivered has its own reference and still
    // completes.
    auto guard = std::make_shared<discovery_guard_t>();
    guard->client = this;
    {
        std::lock_guard<std::mutex> lock(guard_mx);
        if (stopping.load())
            return;
        discovery_guard = guard; // the previous guard goes: its reply is dropped
    }
    std::weak_ptr<discovery_guard_t> weak = guard;
    coord_recv_t::discover_ws_async(config, coord_recv_t::client_e::receiver, session_id, link_prefix,
                                    [weak](const con_recv_t& con)
                                    {
                                        const auto strong = weak.lock();
                                        if (!strong)
                                            return;
                                        // Held while the client is being used, so the client
                                        // cannot be torn down in the middle of the call:
                                        // begin_close needs this mutex to clear the pointer.
                                        std::lock_guard<std::mutex> lock(strong->mutex);
                                        if (strong->client)
                                            strong->client->start_connection_ws_discovered(con);
                                    });
}

void ws_client_recv_t::start_connection_ws_discovered(const con_recv_t& con)
{
    {
        // Stored before the connection is made because on_open reads the tracker from here for its
        // telemetry message.
        std::unique_lock<std::shared_mutex> lock(state_lock);
        discovery_ = con;
    }
    // A failed discovery is reported here on the calling thread; the retry itself is armed by
    // connect_discovered on the network thread. The lambda below carries its own copy of the
    // result.
    if (con.error)
        events->connection_status_changed(session_index);
    // The endpoint and the timers belong to the network thread.
    post_on_loop([this, con] { connect_discovered(con); });
}

void ws_client_recv_t::connect_discovered(const con_recv_t& con)
{
    if (stopping.load())
        return;
    if (con.error || !con.complete)
    {
        // There is no relay to connect to, so the next step is a fresh discovery after the full
        // reconnect delay.
        start_reconnection_timer();
        return;
    }
    if (state_bits.load() & rc_state_open)
    {
        // A late answer to a discovery the reconnection timer started while
        // this connection was being opened: keep the open one.
        lgr_dbg(c_area, "ws_client_recv_t::start_connection_ws_discovered - already connected\n");
        return;
    }
    // A copy, because the owner may select another output at any moment. The check and the URL
    // below must both use the same value.
    std::string output;
    {
        std::shared_lock<std::shared_mutex> lock(state_lock);
        output = output_id_;
    }
    // Discovery refused unfit relay values already; the session and output ids and the
    // machine id come from elsewhere. Nothing unfit reaches a relay, and the log names the
    // value without quoting it.
    const std::string machine_id = config.auc_machine_id();
    shared::relay_request_values_t values;
    values.proto = con.proto;
    values.host = con.host;
    values.ws_root = con.ws_root;
    values.session_id = session_id;
    values.output_id = output;
    values.output_id_may_be_empty = true;
    values.header_values = {{"tracker", con.tracker}, {"machine id", machine_id}};
    if (const char* unfit = shared::unfit_relay_request_value(values))
    {
        lgr_err(c_area, "ws_client_recv_t::start_connection_ws_discovered - the %s is not fit for a relay request\n",
                unfit);
        return;
    }
    const std::string url = ws_client_recv_url(con, session_id, output);
    const websocketpp::uri uri(url);
    error_code ec;
    // Must be set before the endpoint creates the connection, since on_tls_init reads it to build
    // the TLS context. An invalid URI leaves it empty.
    tls_host = uri.get_valid() ? uri.get_host() : std::string();
    endpoint_t::connection_ptr connection_ptr = endpoint.get_connection(url, ec);
    if (ec || !connection_ptr)
    {
        lgr_err(c_area, "Cannot connect to %s\n", url.c_str());
        return;
    }
    // These headers travel in the WebSocket upgrade request, so they have to be added before
    // connect().
    connection_ptr->append_header("QV-Plugin-Version", std::to_string(c_plugin_version));
    connection_ptr->append_header("QV-Machine-Id", machine_id);
    connection_ptr->append_header("QV-Pid", std::to_string(static_cast<long long>(::getpid())));
    connection_ptr->append_header("QV-Login-Tracker", con.tracker);
    if (video_capable)
        connection_ptr->append_header("QV-Can-Video", "1");
    {
        std::lock_guard<std::mutex> lock(hdl_mx);
        // Stored before connecting, so that the handlers recognise this attempt as the current
        // one. It also displaces any earlier attempt, whose later events then fail is_current. The
        // handle is weak and does not keep the connection alive.
        connection = connection_ptr->get_handle();
    }
    // Only starts the attempt; the outcome arrives later in on_open or on_fail.
    endpoint.connect(connection_ptr);
}

websocketpp::lib::shared_ptr<boost::asio::ssl::context> ws_client_recv_t::on_tls_init(connection_hdl)
{
    try
    {
        return make_ws_tls_client_context(tls_host, options.ca_file);
    }
    catch (const std::exception& e)
    {
        // websocketpp turns a missing context into a failed connection.
        lgr_err(c_area, "ws_client_recv_t::on_tls_init - cannot make the TLS context: %s\n", e.what());
        return nullptr;
    }
}

// ---- Connection handlers -------------------------------------------------------------

void ws_client_recv_t::on_open(connection_hdl hdl)
{
    // A connection that opens during a close is left alone, as begin_close has already taken
    // charge of the loop.
    if (stopping.load())
        return;
    error_code ec;
    endpoint_t::connection_ptr con = endpoint.get_con_from_hdl(hdl, ec);
    if (!con)
        return;
    if (!is_current(hdl))
    {
        // Superseded by a later attempt while it was being opened.
        con->close(websocketpp::close::status::normal, "superseded", ec);
        return;
    }
    boost::system::error_code option_ec;
    // Turns off Nagle's algorithm, so small messages are not held back to be merged. A failure is
    // only logged, because the connection works without the option.
    con->get_raw_socket().set_option(boost::asio::ip::tcp::no_delay(true), option_ec);
    if (option_ec)
        lgr_err(c_area, "ws_client_recv_t::on_open - cannot set TCP_NODELAY: %s\n", option_ec.message().c_str());
    lgr_err(c_area, "ws_client_recv_t::on_open - code: %s message: %s\n",
            std::to_string(static_cast<int>(con->get_response_code())).c_str(), con->get_response_msg().c_str());

    // Set before change_midi_output below, which sends its request only when the connection is
    // open. The listener-limit bit left by an earlier connection is cleared next.
    state_bits.fetch_or(rc_state_open);
    state_bits.fetch_and(~uint32_t(rc_state_listener_limit));

    // Copied out so that no lock is held while messages are sent and the owner is called.
    std::string tracker, output, midi_output;
    {
        std::shared_lock<std::shared_mutex> lock(state_lock);
        tracker = discovery_.tracker;
        output = output_id_;
        midi_output = midi_output_id_;
    }
    // Building or dumping the JSON can throw, for instance on text that is not valid UTF-8. Caught
    // here, a failed telemetry message does not skip the steps below, which cancel the retry and
    // start the pings.
    try
    {
        send_text(rc_msg::b2s_telemetry(tracker, rc_msg::make_telemetry()).dump());
    }
    catch (const std::exception& e)
    {
        lgr_err(c_area, "ws_client_recv_t::on_open - telemetry: %s\n", e.what());
    }
    // The URL named just the audio output, so a different MIDI choice has to be asked for
    // separately on each new connection.
    if (midi_output != output)
        change_midi_output(midi_output);
    events->connection_status_changed(session_index);
    // The reconnection timer rearms itself each time it fires, so without this it would go on
    // starting discoveries beside the open connection.
    cancel_reconnection_timer();
    start_ping_timer();
}

void ws_client_recv_t::on_fail(connection_hdl hdl)
{
    std::string code = "0", reason;
    error_code ec;
    if (endpoint_t::connection_ptr con = endpoint.get_con_from_hdl(hdl, ec))
    {
        code = std::to_string(static_cast<int>(con->get_response_code()));
        reason = con->get_response_msg();
        // An attempt that failed before any HTTP answer has no response text; the connection's own
        // error code then gives the reason.
        if (reason.empty())
            reason = con->get_ec().message();
    }
    lgr_err(c_area, "ws_client_recv_t::on_fail - code: %s message: %s\n", code.c_str(), reason.c_str());
    // The failure of a superseded attempt is logged above but must not disturb the state or the
    // timer of the one that replaced it.
    if (stopping.load() || !is_current(hdl))
        return;

    state_bits.fetch_and(~uint32_t(rc_state_connection_bits));
    {
        std::lock_guard<std::mutex> lock(hdl_mx);
        // From here on no live handle counts as current, until connect_discovered stores the next
        // one.
        connection.reset();
    }
    if (ping_timer)
        ping_timer->cancel();
    // Cancelling does not reach a wait that has already expired and is queued to run; the new
    // generation makes that handler return at once.
    ++ping_generation;
    start_reconnection_timer();
    events->connection_status_changed(session_index);
}

void ws_client_recv_t::on_close(connection_hdl hdl)
{
    error_code ec;
    if (endpoint_t::connection_ptr con = endpoint.get_con_from_hdl(hdl, ec))
        lgr_dbg(c_area, "ws_client_recv_t::on_close - code: %s message: %s\n",
                std::to_string(static_cast<int>(con->get_remote_close_code())).c_str(),
                con->get_remote_close_reason().c_str());
    if (stopping.load() || !is_current(hdl))
        return;

    // Declared outside the lock so that the old decoder is handed on, and possibly freed, after
    // state_lock is released.
    std::shared_ptr<decoder_t> old;
    {
        std::unique_lock<std::shared_mutex> lock(state_lock);
        state_bits.fetch_and(~uint32_t(rc_state_connection_bits));
        // Exchanged atomically although the lock is held, because decoder() loads the pointer
        // without taking state_lock.
        old = std::atomic_exchange(&decoder_, std::shared_ptr<decoder_t>());
        // The audio thread reaches the decoder through this slot, so it is emptied before
        // retire_decoder asks whether the old one is still in use.
        audio_decoder_.publish(nullptr);
        audio_clock_rst = clock_rst_t();
        midi_clock_rst = clock_rst_t();
    }
    retire_decoder(std::move(old));
    events->connection_status_changed(session_index);
    if (ping_timer)
        ping_timer->cancel();
    ++ping_generation;
    start_reconnection_timer();
}

bool ws_client_recv_t::on_ping_handler(connection_hdl, std::string)
{
    return true; // answer every ping with a pong
}

// ---- Timers ---------------------------------------------------------------------------

void ws_client_recv_t::start_ping_timer()
{
    if (!ping_timer)
        ping_timer = std::make_unique<boost::asio::steady_timer>(endpoint.get_io_service());
    // Each start makes earlier waits stale. If a wait carries 4 and a new start raises the counter
    // to 5, the handler carrying 4 returns without pinging, even if it had already expired.
    const uint64_t generation = ++ping_generation;
    ping_timer->expires_after(options.ping_interval);
    ping_timer->async_wait([this, generation](const boost::system::error_code& ec) { on_ping_timer(ec, generation); });
}

void ws_client_recv_t::on_ping_timer(const boost::system::error_code& ec, uint64_t generation)
{
    // A cancelled wait, or one superseded after it had already expired, does nothing.
    if (ec || generation != ping_generation || stopping.load())
        return;
    // The ping doubles as the housekeeping beat: underrun warnings and replaced decoders may wait
    // one ping interval, 11 seconds by default, before they are dealt with here.
    report_pending_warnings();
    sweep_retired();
    error_code ping_ec;
    endpoint.ping(current_hdl(), "mew", ping_ec);
    if (!ping_ec)
    {
        start_ping_timer();
        return;
    }
    lgr_err(c_area_ws_audio,
            "ws_client_recv_t::on_ping_timer - connection cannot be pinged, closing, ec: code: %d message: %s",
            ping_ec.value(), ping_ec.message().c_str());
    error_code close_ec;
    endpoint.close(current_hdl(), websocketpp::close::status::going_away, "connection cannot be pinged", close_ec);
}

// Restarts the full delay whenever it is called, so at most one wait is live. With the default of
// 7 seconds, a timer armed at 0 and rearmed by a failure at second 5 fires at second 12, not 7.
void ws_client_recv_t::start_reconnection_timer()
{
    if (stopping.load())
        return;
    if (!reconnection_timer)
        reconnection_timer = std::make_unique<boost::asio::steady_timer>(endpoint.get_io_service());
    reconnection_timer->cancel();
    const uint64_t generation = ++reconnection_generation;
    reconnection_timer->expires_after(options.reconnect_delay);
    reconnection_timer->async_wait([this, generation](const boost::system::error_code& ec)
                                   { on_reconnection_timer(ec, generation); });
}

void ws_client_recv_t::cancel_reconnection_timer()
{
    // Raised even when no timer exists yet, and needed beside cancel() for a wait that has already
    // expired.
    ++reconnection_generation;
    if (reconnection_timer)
        reconnection_timer->cancel();
}

void ws_client_recv_t::on_reconnection_timer(const boost::system::error_code& ec, uint64_t generation)
{
    if (ec || generation != reconnection_generation || stopping.load())
        return;
    start_connection();
    // Rearmed without waiting for the outcome, so a discovery that never answers is still followed
    // by another. At the default delay the tries come 7 seconds apart until on_open cancels the
    // timer, or a failure restarts the delay.
    start_reconnection_timer();
}

// ---- Shared helpers -------------------------------------------------------------------

ws_client_recv_t::connection_hdl ws_client_recv_t::current_hdl() const
{
    std::lock_guard<std::mutex> lock(hdl_mx);
    return connection;
}

bool ws_client_recv_t::is_current(const connection_hdl& hdl) const
{
    std::lock_guard<std::mutex> lock(hdl_mx);
    return same_connection(connection, hdl);
}

// Errors come back as a code instead of an exception. An empty or expired handle yields such an
// error and nothing is sent.
ws_client_recv_t::error_code ws_client_recv_t::send_text(const std::string& text)
{
    error_code ec;
    endpoint.send(current_hdl(), text, websocketpp::frame::opcode::text, ec);
    return ec;
}

void ws_client_recv_t::report_pending_warnings()
{
    // The exchange folds all underruns since the last call into one report. A flag raised after it
    // stays set for the next call.
    if (!underrun_warning_pending.exchange(false))
        return;
    events->display_s2b_error_message(session_index, "You are experiencing internet connection issues");
    lgr_err(c_area, "ws_client_t::send_audio - Too slow connection to the server, dropping audio packets\n");
}

// The caller must already have taken the decoder out of decoder_ and the audio slot, and released
// state_lock. An empty pointer just triggers a sweep.
void ws_client_recv_t::retire_decoder(std::shared_ptr<decoder_t> old)
{
    if (old)
    {
        std::lock_guard<std::mutex> lock(retired_mx);
        retired.push_back(std::move(old));
    }
    sweep_retired();
}

void ws_client_recv_t::sweep_retired()
{
    // Declared before the lock's scope, so it outlives the lock.
    std::vector<std::shared_ptr<decoder_t>> done;
    {
        std::lock_guard<std::mutex> lock(retired_mx);
        for (auto it = retired.begin(); it != retired.end();)
        {
            // Only this list holds it (nobody can take a new reference any more) and no block
            // plays from it.
            if (it->use_count() == 1 && !audio_decoder_.may_be_in_use(it->get()))
            {
                done.push_back(std::move(*it));
                it = retired.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }
    // `done` frees the decoders here, outside the lock.
}

// ---- Reads ----------------------------------------------------------------------------

std::vector<std::shared_ptr<shared::output_t>> ws_client_recv_t::outputs() const
{
    std::shared_lock<std::shared_mutex> lock(state_lock);
    return streams.ordered();
}

std::string ws_client_recv_t::session_name() const
{
    std::shared_lock<std::shared_mutex> lock(state_lock);
    // The bit decides, not the stored text: a name kept from before is withheld while the bit is
    // clear.
    return (state_bits.load() & rc_state_session_name) ? session_name_ : std::string();
}

std::shared_ptr<decoder_t> ws_client_recv_t::decoder() const
{
    // Needs no state_lock. The returned reference keeps the decoder alive for the caller, and
    // keeps sweep_retired from freeing it after a replacement.
    return std::atomic_load(&decoder_);
}

con_recv_t ws_client_recv_t::discovery() const
{
    std::shared_lock<std::shared_mutex> lock(state_lock);
    return discovery_;
}

shared::audio_format ws_client_recv_t::format() const
{
    std::shared_lock<std::shared_mutex> lock(state_lock);
    return format_;
}

std::string ws_client_recv_t::output_id() const
{
    std::shared_lock<std::shared_mutex> lock(state_lock);
    return output_id_;
}

std::string ws_client_recv_t::midi_output_id() const
{
    std::shared_lock<std::shared_mutex> lock(state_lock);
    return midi_output_id_;
}

std::optional<shared::timecode_frame_rate_t> ws_client_recv_t::frame_rate() const
{
    // The frame rate has a lock of its own, so this read does not touch state_lock.
    std::shared_lock<std::shared_mutex> lock(frame_rate_lock);
    return frame_rate_;
}
