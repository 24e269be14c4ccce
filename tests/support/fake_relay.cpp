/*
 * Runs a TLS WebSocket relay on its own loop thread, recording handshakes and frames for the test
 * and passing what transmitters send on to the receivers. A connection's role is settled during
 * validation, from its path and token, and the open, message and close handlers follow that role.
 * What transmitters announce is remembered, so that a receiver connecting later is greeted with
 * the current state. One mutex guards the state shared with test threads, and each recorded change
 * raises a counter that wait_until() watches. Sends and closes asked for by a test are posted to
 * the loop and waited for, so those calls must not come from the loop itself or while it is paused
 * with nobody to resume it.
 */
#include "tests/support/fake_relay.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <openssl/ssl.h>

#include <nlohmann/json.hpp>
#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include "tests/support/relay_server_config.h"

namespace
{

using server_t = websocketpp::server<relay_server_config_t>;
using hdl_t = websocketpp::connection_hdl;
using hdl_less_t = std::owner_less<hdl_t>;

// Runs action(hdl, ec) for each connection with an error code of its own. websocketpp's send,
// ping and close return at once, doing nothing, when the code they are handed already holds
// an error: one code shared by a loop lets a connection that is still closing (its closing
// handshake done, its socket not yet shut) silence every connection after it. The sets are
// ordered by heap address, so which ones that hits changes from run to run and from machine
// to machine.
template <typename Action>
void for_each_connection(const std::vector<hdl_t>& hdls, const Action& action)
{
    for (const auto& hdl : hdls)
    {
        websocketpp::lib::error_code ec;
        action(hdl, ec);
    }
}

} // namespace

std::string fake_relay_handshake_t::header(const std::string& name) const
{
    // The names are stored in the case they arrived in, so each is compared without regard to
    // case. The sizes are compared first because std::equal reads as many characters of name as
    // the entry has.
    for (const auto& entry : headers)
    {
        if (entry.first.size() == name.size() &&
            std::equal(entry.first.begin(), entry.first.end(), name.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return entry.second;
    }
    return {};
}

// The websocketpp handlers run on the loop thread, the public calls on the test's threads. Methods
// that take mx must not be called with it held, as it is not recursive.
struct fake_relay_t::impl_t
{
    options_t options;
    // 0 until the first start(), which stores the port the system chose; later starts listen on
    // that same port, so clients can reconnect to the address they know.
    uint16_t port = 0;

    mutable std::mutex mx;
    mutable std::condition_variable cv;
    // A counter and not a flag, so that several waiters can each compare it with the value they
    // saw themselves.
    uint64_t generation = 0; // bumped on every recorded event
    std::vector<fake_relay_handshake_t> handshakes;
    std::vector<fake_relay_frame_t> frames;
    // The position of each connection's entry in handshakes. Entries stay after the close, and so
    // do the handles, which keeps a later connection from comparing equal to an old one.
    std::map<hdl_t, int, hdl_less_t> index_of;
    std::set<hdl_t, hdl_less_t> open;      // transmitters
    std::set<hdl_t, hdl_less_t> receivers; // open receivers
    // Filled during validation and read in on_open(), which has to tell the two roles apart.
    std::set<hdl_t, hdl_less_t> accepted_receivers;
    size_t pongs = 0;
    size_t pings = 0;

    // What the transmitter announced last, relayed to every receiver that connects.
    nlohmann::json output;                 // the "output" of "p2s_output", or null
    nlohmann::json audio_format;           // the last "p2s_audio_format", or null
    nlohmann::json latency;                // the last "latency" of "p2s_latency", or null
    std::vector<std::string> clock_resets; // the last reset points relayed, greeting late receivers
    std::string session_name;
    // Tells a session name announced as empty, which is still passed to late receivers, from none
    // announced.
    bool has_session_name = false;
    // Empty means that no password is required.
    std::string enc_pwd;
    std::vector<std::string> server_names;
    std::string access_token;

    // Null while the relay is stopped.
    std::unique_ptr<server_t> server;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor; // the server's listener (loop thread)
    int receive_buffer = 0;                                   // loop thread, and before start()
    std::thread thread;
    bool paused = false; // guarded by mx
    bool hung = false;   // guarded by mx: the loop waits in a pause

    // Call with mx held, after changing the state, so that a woken waiter sees both the change and
    // the new count.
    void changed()
    {
        ++generation;
        cv.notify_all();
    }

    // Gives -1 for a handle that never went through validation. Call with mx held.
    int index(const hdl_t& hdl) const
    {
        const auto it = index_of.find(hdl);
        return it == index_of.end() ? -1 : it->second;
    }

    // A connection takes its receive buffer, and the window it offers from its first
    // segment, from the listening socket.
    websocketpp::lib::error_code apply_receive_buffer() const
    {
        // A size of 0 or less leaves the system's default in place.
        if (!acceptor || receive_buffer <= 0)
            return {};
        boost::system::error_code ec;
        acceptor->set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer), ec);
        return ec ? websocketpp::lib::error_code(ec.value(), std::system_category()) : websocketpp::lib::error_code();
    }

    // Builds the TLS context for a connection from the test certificate and refuses anything below
    // TLS 1.3. The server-name callback is static, so it receives this object as its argument.
    std::shared_ptr<boost::asio::ssl::context> on_tls_init()
    {
        namespace ssl = boost::asio::ssl;
        auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
        SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_3_VERSION);
        SSL_CTX_set_tlsext_servername_callback(context->native_handle(), &impl_t::on_server_name);
        SSL_CTX_set_tlsext_servername_arg(context->native_handle(), this);
        context->use_certificate_chain(boost::asio::buffer(options.certificate.cert_pem));
        context->use_private_key(boost::asio::buffer(options.certificate.key_pem), ssl::context::pem);
        return context;
    }

    static int on_server_name(SSL* ssl, int*, void* arg)
    {
        auto* self = static_cast<impl_t*>(arg);
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard<std::mutex> lock(self->mx);
        // A missing name is recorded as an empty string. The callback accepts whatever name it
        // gets, so a test can check afterwards what the client sent.
        self->server_names.push_back(name ? name : "");
        self->changed();
        return SSL_TLSEXT_ERR_OK;
    }

    // Decides whether the upgrade goes ahead and records it either way, so refused attempts show
    // up in handshakes() too. Receivers are let in by their path alone; transmitters need both
    // their path and the current token.
    bool on_validate(const hdl_t& hdl)
    {
        server_t::connection_ptr con = server->get_con_from_hdl(hdl);
        fake_relay_handshake_t handshake;
        handshake.resource = con->get_resource();
        for (const auto& header : con->get_request().get_headers())
            handshake.headers[header.first] = header.second;
        const std::string request = con->get_request().raw();
        // Splits the request head into lines. For "GET /x HTTP/1.1\r\nHost: a\r\n\r\n" the first
        // line ends at 15 and the second runs from 17 to 24; at 26 the next line break is found
        // right at the start, which is the blank line, so the loop ends.
        for (size_t at = 0; at < request.size();)
        {
            const size_t end = request.find("\r\n", at);
            if (end == at || end == std::string::npos)
                break; // the blank line that ends the head
            handshake.request_lines.push_back(request.substr(at, end - at));
            at = end + 2;
        }

        std::lock_guard<std::mutex> lock(mx);
        const bool path_ok =
            handshake.resource.compare(0, options.transmitter_prefix.size(), options.transmitter_prefix) == 0;
        handshake.receiver =
            handshake.resource.compare(0, options.receiver_prefix.size(), options.receiver_prefix) == 0;
        handshake.accepted =
            handshake.receiver || (path_ok && handshake.header("Authorization") == "Bearer " + access_token);
        if (handshake.receiver)
            accepted_receivers.insert(hdl);
        // Taken before the push, so the size is the index the new entry will get.
        index_of[hdl] = static_cast<int>(handshakes.size());
        handshakes.push_back(handshake);
        changed();
        if (!handshake.accepted)
            con->set_status(websocketpp::http::status_code::unauthorized);
        return handshake.accepted;
    }

    // Sorts the connection into its set and greets a receiver with the state known so far. The
    // greeting is put together under the lock but sent after it is released. Other handlers run on
    // this same thread, so no relayed message can slip in ahead of the greeting.
    void on_open(const hdl_t& hdl)
    {
        std::vector<std::string> greeting;
        {
            std::lock_guard<std::mutex> lock(mx);
            if (accepted_receivers.count(hdl) == 0)
            {
                open.insert(hdl);
                changed();
                return;
            }
            receivers.insert(hdl);
            if (!output.is_null())
                greeting.push_back(outputs_message().dump());
            if (has_session_name)
                greeting.push_back(
                    nlohmann::json{{"message_type", "s2b_session_name"}, {"session_name", session_name}}.dump());
            if (!latency.is_null())
                greeting.push_back(nlohmann::json{{"message_type", "s2b_latency"}, {"latency", latency}}.dump());
            // A late receiver is told about a password only when one is set; without this message
            // nothing is required.
            if (!enc_pwd.empty())
                greeting.push_back(
                    nlohmann::json{{"message_type", "s2b_requires_password"}, {"requires", true}}.dump());
            if (!audio_format.is_null())
                greeting.push_back(relayed_format().dump());
            greeting.insert(greeting.end(), clock_resets.begin(), clock_resets.end());
            changed();
        }
        for (const auto& text : greeting)
        {
            websocketpp::lib::error_code ec; // fresh for each send: see for_each_connection
            server->send(hdl, text, websocketpp::frame::opcode::text, ec);
        }
    }

    nlohmann::json outputs_message() const
    {
        // The single remembered output is wrapped in an array, the form in which receivers get a
        // list of outputs.
        return nlohmann::json{{"message_type", "s2a_outputs"}, {"outputs", nlohmann::json::array({output})}};
    }

    // Adds the current latency and output id to the remembered format each time it is sent, so a
    // late receiver gets current values. With latency 0.25 and output id 3, the format gains
    // "latency_sec": 0.25 and "output_id": 3; its message_type stays "p2s_audio_format".
    nlohmann::json relayed_format() const
    {
        nlohmann::json format = audio_format;
        if (!latency.is_null())
            format["latency_sec"] = latency;
        if (output.is_object() && output.contains("id"))
            format["output_id"] = output["id"];
        return format;
    }

    // A transmitter's text: what the receivers get of it (under mx).
    std::vector<std::string> relay_transmitter_text(const std::string& text)
    {
        const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
        // Text that is not a JSON object has been recorded as a frame but is not relayed.
        if (!message.is_object())
            return {};
        const std::string type = message.value("message_type", std::string());
        if (type == "p2s_audio_format")
        {
            audio_format = message;
            return {relayed_format().dump()};
        }
        // Passed on unchanged and not remembered, so a receiver that connects later does not get
        // it.
        if (type == "p2s_midi")
            return {text};
        if (type == "p2s_sync")
        {
            // The sender's play-head position, handed on as it came.
            nlohmann::json sync = message;
            sync["message_type"] = "s2b_sync";
            return {sync.dump()};
        }
        if (type == "p2s_clock_rst_time")
        {
            // The sender's clock reference serves its audio and its MIDI: the relay hands it
            // on as both reset points, with the network latency it measured (none here).
            nlohmann::json reset = message;
            reset["message_type"] = "s2b_clock_rst_time";
            reset["net_lat_sec"] = 0;
            reset["net_lat_nsec"] = 0;
            // Copied after the latency fields are set, so both reset points carry them. The MIDI
            // one is then marked with is_midi and loses "smp".
            nlohmann::json midi_reset = reset;
            midi_reset["is_midi"] = true;
            midi_reset.erase("smp");
            // Replaces the earlier pair, so a late receiver is greeted with the newest reset
            // points only.
            clock_resets = {reset.dump(), midi_reset.dump()};
            return clock_resets;
        }
        if (type == "p2s_output" && message.contains("output"))
        {
            output = message["output"];
            return {outputs_message().dump()};
        }
        if (type == "p2s_session_name")
        {
            session_name = message.value("session_name", std::string());
            has_session_name = true;
            return {nlohmann::json{{"message_type", "s2b_session_name"}, {"session_name", session_name}}.dump()};
        }
        if (type == "p2s_latency" && message.contains("latency"))
        {
            latency = message["latency"];
            return {nlohmann::json{{"message_type", "s2b_latency"}, {"latency", latency}}.dump()};
        }
        if (type == "p2s_mute")
            return {
                nlohmann::json{{"message_type", "s2b_mute"}, {"is_muted", message.value("is_muted", false)}}.dump()};
        if (type == "p2s_set_password")
        {
            // A missing or empty enc_pwd removes the password, and the receivers are told that
            // none is required.
            enc_pwd = message.value("enc_pwd", std::string());
            return {nlohmann::json{{"message_type", "s2b_requires_password"}, {"requires", !enc_pwd.empty()}}.dump()};
        }
        return {};
    }

    // A receiver's text: the relay's answer to it, if any (under mx).
    std::string answer_receiver_text(const std::string& text) const
    {
        const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
        if (!message.is_object())
            return {};
        const std::string type = message.value("message_type", std::string());
        // With no password set the result is false whatever the receiver sends, so an empty guess
        // does not match an empty password.
        if (type == "b2s_session_verify_password")
            return nlohmann::json{{"message_type", "s2b_session_verify_result"},
                                  {"result", !enc_pwd.empty() && message.value("enc_pwd", std::string()) == enc_pwd}}
                .dump();
        return {};
    }

    void on_close(const hdl_t& hdl)
    {
        server_t::connection_ptr con = server->get_con_from_hdl(hdl);
        std::lock_guard<std::mutex> lock(mx);
        const int i = index(hdl);
        // The entry in handshakes is updated and not removed, so a test can still read the close
        // code and reason afterwards.
        if (i >= 0)
        {
            auto& handshake = handshakes[static_cast<size_t>(i)];
            handshake.closed = true;
            handshake.close_code = con->get_remote_close_code();
            handshake.close_reason = con->get_remote_close_reason();
        }
        open.erase(hdl);
        receivers.erase(hdl);
        accepted_receivers.erase(hdl);
        // Also wakes stop(), which waits for both sets to become empty.
        changed();
    }

    // Records the frame, works out under the lock what to send and to whom, and sends once the
    // lock is released. A receiver's text may be answered to that receiver alone; its binary
    // frames are only recorded. A transmitter's binary frames go to the receivers as they came,
    // its texts through relay_transmitter_text().
    void on_message(const hdl_t& hdl, const server_t::message_ptr& message)
    {
        const bool binary = message->get_opcode() == websocketpp::frame::opcode::binary;
        std::vector<std::string> to_receivers;
        std::string answer;
        std::vector<hdl_t> targets;
        {
            std::lock_guard<std::mutex> lock(mx);
            frames.push_back({index(hdl), binary, message->get_payload(), std::chrono::system_clock::now()});
            if (receivers.count(hdl))
            {
                if (!binary)
                    answer = answer_receiver_text(message->get_payload());
            }
            else if (binary)
            {
                to_receivers.push_back(message->get_payload());
            }
            else
            {
                to_receivers = relay_transmitter_text(message->get_payload());
            }
            // A copy of the receivers, so the sends below do not need the lock.
            targets.assign(receivers.begin(), receivers.end());
            changed();
        }
        if (!answer.empty())
        {
            websocketpp::lib::error_code ec;
            server->send(hdl, answer, websocketpp::frame::opcode::text, ec);
        }
        const auto opcode = binary ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text;
        // Payloads are the outer loop, so each receiver gets them in their given order, such as
        // the audio reset point before the MIDI one.
        for (const auto& payload : to_receivers)
            for_each_connection(targets, [&](const hdl_t& h, websocketpp::lib::error_code& ec)
                                { server->send(h, payload, opcode, ec); });
    }

    void on_pong(const hdl_t&)
    {
        std::lock_guard<std::mutex> lock(mx);
        ++pongs;
        changed();
    }

    // Does nothing when already running. The recorded frames, the handshakes and the announced
    // state survive a stop, so a restarted relay greets receivers with what it knew before.
    void start()
    {
        if (server)
            return;
        server = std::make_unique<server_t>();
        server->clear_access_channels(websocketpp::log::alevel::all);
        server->clear_error_channels(websocketpp::log::elevel::all);
        server->init_asio();
        // Lets a restart bind the same port again soon after the old connections were closed.
        server->set_reuse_addr(true);
        server->set_tls_init_handler([this](hdl_t) { return on_tls_init(); });
        server->set_validate_handler([this](hdl_t hdl) { return on_validate(hdl); });
        server->set_open_handler([this](hdl_t hdl) { on_open(hdl); });
        server->set_close_handler([this](hdl_t hdl) { on_close(hdl); });
        server->set_fail_handler([](hdl_t) {});
        server->set_message_handler([this](hdl_t hdl, server_t::message_ptr message) { on_message(hdl, message); });
        server->set_pong_handler([this](hdl_t hdl, std::string) { on_pong(hdl); });
        // Runs before the listener is bound, so the buffer size is in place before the first
        // client can connect. It also keeps the listener for later size changes.
        server->set_tcp_pre_bind_handler(
            [this](std::shared_ptr<boost::asio::ip::tcp::acceptor> listener)
            {
                acceptor = std::move(listener);
                return apply_receive_buffer();
            });
        server->set_ping_handler(
            [this](hdl_t, std::string)
            {
                std::lock_guard<std::mutex> lock(mx);
                ++pings;
                changed();
                return true; // answer with a pong
            });

        server->listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4(options.listen_address), port));
        server->start_accept();
        boost::system::error_code ec;
        // Read back after listen(), since on the first start the port was given as 0.
        port = server->get_local_endpoint(ec).port();
        if (ec)
            throw std::runtime_error("fake_relay_t: no local endpoint: " + ec.message());
        // Started last, when the handlers are set and the port is known.
        thread = std::thread([this] { server->run(); });
    }

    // Blocks the loop inside a posted task, so the relay stops reading, answering and accepting
    // while its sockets stay open. Handlers already queued run first.
    void pause()
    {
        if (!server)
            return;
        {
            std::lock_guard<std::mutex> lock(mx);
            paused = true;
            hung = false;
        }
        server->get_io_service().post(
            [this]
            {
                std::unique_lock<std::mutex> lock(mx);
                hung = true;
                cv.notify_all();
                // The wait gives up mx, so the getters still work during a pause.
                cv.wait(lock, [this] { return !paused; });
                hung = false;
            });
        // Returns once the loop hangs, so what the relay has recorded by then is all it read
        // before the pause.
        std::unique_lock<std::mutex> lock(mx);
        // Gives up after five seconds, and returns early if another thread resumes the relay in
        // the meantime.
        cv.wait_for(lock, std::chrono::seconds(5), [this] { return hung || !paused; });
    }

    void resume()
    {
        std::lock_guard<std::mutex> lock(mx);
        paused = false;
        cv.notify_all();
    }

    void stop()
    {
        // A paused loop would never run the task posted below, so the pause has to end first.
        resume();
        if (!server)
            return;
        run_on_loop(
            [this]
            {
                websocketpp::lib::error_code ec;
                server->stop_listening(ec);
                const auto going_away = [this](const hdl_t& hdl, websocketpp::lib::error_code& code)
                { server->close(hdl, websocketpp::close::status::going_away, "relay stopped", code); };
                // The snapshots take mx themselves, so the task runs without holding it.
                for_each_connection(open_snapshot(), going_away);
                for_each_connection(receivers_snapshot(), going_away);
            });
        // Let the closing handshakes finish, then end the loop.
        {
            std::unique_lock<std::mutex> lock(mx);
            // on_close() empties the sets as the peers answer. A peer that does not answer holds
            // this up for two seconds at most.
            cv.wait_for(lock, std::chrono::seconds(2), [this] { return open.empty() && receivers.empty(); });
        }
        server->stop();
        thread.join();
        // The listener belongs to the server's io_service, so this reference is given up before
        // the server is destroyed.
        acceptor.reset();
        server.reset();
        std::lock_guard<std::mutex> lock(mx);
        // Connections that did not finish closing in time may still be listed. They are gone with
        // the server, and the counts have to show that.
        open.clear();
        receivers.clear();
        accepted_receivers.clear();
        changed();
    }

    // Copies the handles under the lock so that the caller can send to them without it.
    std::vector<hdl_t> receivers_snapshot() const
    {
        std::lock_guard<std::mutex> lock(mx);
        return {receivers.begin(), receivers.end()};
    }

    std::vector<hdl_t> open_snapshot() const
    {
        std::lock_guard<std::mutex> lock(mx);
        return {open.begin(), open.end()};
    }

    // Runs `task` on the server's loop and waits for it.
    void run_on_loop(std::function<void()> task)
    {
        if (!server)
            return;
        std::mutex done_mx;
        std::condition_variable done_cv;
        bool done = false;
        server->get_io_service().post(
            [&]
            {
                task();
                std::lock_guard<std::mutex> lock(done_mx);
                done = true;
                done_cv.notify_all();
            });
        std::unique_lock<std::mutex> lock(done_mx);
        done_cv.wait(lock, [&] { return done; });
    }
};

fake_relay_t::fake_relay_t(options_t options) : m_impl(std::make_unique<impl_t>())
{
    m_impl->options = std::move(options);
    // Kept apart from the options because set_access_token() can change it while the relay runs.
    m_impl->access_token = m_impl->options.access_token;
    m_impl->start();
}

fake_relay_t::~fake_relay_t()
{
    m_impl->stop();
}

uint16_t fake_relay_t::port() const
{
    return m_impl->port;
}

std::string fake_relay_t::host(const std::string& name) const
{
    // A name given here must resolve to the listen address; it is useful for testing the server
    // name a client sends.
    return (name.empty() ? m_impl->options.listen_address : name) + ":" + std::to_string(m_impl->port);
}

void fake_relay_t::stop()
{
    m_impl->stop();
}

void fake_relay_t::start()
{
    m_impl->start();
}

void fake_relay_t::pause()
{
    m_impl->pause();
}

void fake_relay_t::resume()
{
    m_impl->resume();
}

void fake_relay_t::set_receive_buffer(int bytes)
{
    // While the relay is stopped the size is only stored, and the next start() applies it.
    if (!m_impl->server)
    {
        m_impl->receive_buffer = bytes;
        return;
    }
    m_impl->run_on_loop(
        [this, bytes]
        {
            m_impl->receive_buffer = bytes;
            // Set on the listener, so it counts for connections accepted from now on; open ones
            // keep their buffers.
            m_impl->apply_receive_buffer();
        });
}

void fake_relay_t::set_access_token(const std::string& token)
{
    std::lock_guard<std::mutex> lock(m_impl->mx);
    // Checked during the handshake only, so transmitters already connected stay connected.
    m_impl->access_token = token;
}

std::vector<fake_relay_handshake_t> fake_relay_t::handshakes() const
{
    std::lock_guard<std::mutex> lock(m_impl->mx);
    return m_impl->handshakes;
}

std::vector<fake_relay_frame_t> fake_relay_t::frames() const
{
    std::lock_guard<std::mutex> lock(m_impl->mx);
    return m_impl->frames;
}

std::vector<std::string> fake_relay_t::texts() const
{
    std::lock_guard<std::mutex> lock(m_impl->mx);
    std::vector<std::string> texts;
    // Holds the texts of transmitters and receivers alike, in the order they arrived.
    for (const auto& frame : m_impl->frames)
        if (!frame.binary)
            texts.push_back(frame.payload);
    return texts;
}

std::vector<std::string> fake_relay_t::server_names() const
{
    std::lock_guard<std::mutex> lock(m_impl->mx);
    return m_impl->server_names;
}

size_t fake_relay_t::open_connections() const
{
    std::lock_guard<std::mutex> lock(m_impl->mx);
    // Counts transmitters only; open_receivers() counts the others.
    return m_impl->open.size();
}

size_t fake_relay_t::pongs() const
{
    std::lock_guard<std::mutex> lock(m_impl->mx);
    return m_impl->pongs;
}

// Checks done() again after each recorded change until it holds or the time is up. done() is
// called without the lock, so it can use the public getters.
bool fake_relay_t::wait_until(const std::function<bool(const fake_relay_t&)>& done,
                              std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(m_impl->mx);
            // Read before done() is called: an event that arrives between that check and the wait
            // makes the count differ, so the wait returns at once instead of missing it.
            seen = m_impl->generation;
        }
        if (done(*this))
            return true;
        std::unique_lock<std::mutex> lock(m_impl->mx);
        if (!m_impl->cv.wait_until(lock, deadline, [&] { return m_impl->generation != seen; }))
        {
            lock.unlock(); // done() reads the relay's state under the same mutex
            // One last look at the deadline, whose result is the answer.
            return done(*this);
        }
    }
}

// Goes to the transmitters. The call returns once the message is queued on each connection, which
// does not mean that the peer has received it.
void fake_relay_t::send_text(const std::string& text)
{
    m_impl->run_on_loop(
        [this, text]
        {
            for_each_connection(m_impl->open_snapshot(),
                                [this, &text](const hdl_t& hdl, websocketpp::lib::error_code& ec)
                                { m_impl->server->send(hdl, text, websocketpp::frame::opcode::text, ec); });
        });
}

// The answers arrive later and are counted by pongs().
void fake_relay_t::send_ping(const std::string& payload)
{
    m_impl->run_on_loop(
        [this, payload]
        {
            for_each_connection(m_impl->open_snapshot(),
                                [this, &payload](const hdl_t& hdl, websocketpp::lib::error_code& ec)
                                { m_impl->server->ping(hdl, payload, ec); });
        });
}

// Starts the closing handshakes without waiting for them; on_close() takes each connection off the
// list when its handshake is done.
void fake_relay_t::close_transmitters(uint16_t code, const std::string& reason)
{
    m_impl->run_on_loop(
        [this, code, reason]
        {
            for_each_connection(m_impl->open_snapshot(),
                                [this, code, &reason](const hdl_t& hdl, websocketpp::lib::error_code& ec)
                                { m_impl->server->close(hdl, code, reason, ec); });
        });
}

size_t fake_relay_t::open_receivers() const
{
    std::lock_guard<std::mutex> lock(m_impl->mx);
    return m_impl->receivers.size();
}

// Sent as given: it is neither remembered for late receivers nor recorded among the frames.
void fake_relay_t::send_text_to_receivers(const std::string& text)
{
    m_impl->run_on_loop(
        [this, text]
        {
            for_each_connection(m_impl->receivers_snapshot(),
                                [this, &text](const hdl_t& hdl, websocketpp::lib::error_code& ec)
                                { m_impl->server->send(hdl, text, websocketpp::frame::opcode::text, ec); });
        });
}

void fake_relay_t::send_binary_to_receivers(const std::string& payload)
{
    m_impl->run_on_loop(
        [this, payload]
        {
            for_each_connection(m_impl->receivers_snapshot(),
                                [this, &payload](const hdl_t& hdl, websocketpp::lib::error_code& ec)
                                { m_impl->server->send(hdl, payload, websocketpp::frame::opcode::binary, ec); });
        });
}

void fake_relay_t::close_receivers(uint16_t code, const std::string& reason)
{
    m_impl->run_on_loop(
        [this, code, reason]
        {
            for_each_connection(m_impl->receivers_snapshot(),
                                [this, code, &reason](const hdl_t& hdl, websocketpp::lib::error_code& ec)
                                { m_impl->server->close(hdl, code, reason, ec); });
        });
}

// Counts the pings that arrived from both kinds of peer; each is also answered with a pong.
size_t fake_relay_t::pings() const
{
    std::lock_guard<std::mutex> lock(m_impl->mx);
    return m_impl->pings;
}
