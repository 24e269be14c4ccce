/*
 * Runs a websocketpp server on a thread of its own that stamps incoming messages, while the
 * caller's threads read the results through the accessors. The open handler gives a connection its
 * slot and the message handler fills it; one mutex guards the slots, the handle map and the
 * capture flag between the two sides. Slots are not removed when a connection closes, so an index
 * stays valid as long as the relay lives.
 */
#include "bench/stamp_relay.h"

#include <map>
#include <mutex>
#include <thread>

#include <openssl/ssl.h>

#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include "tests/support/relay_server_config.h"

#include "common/thread_name.h"

namespace
{
using server_t = websocketpp::server<relay_server_config_t>;
using hdl_t = websocketpp::connection_hdl;

// A block's clock message; its clock-reset sibling is "p2s_clock_rst_time".
bool is_clock(const std::string& payload)
{
    // The closing quote is part of the search: in "p2s_clock_rst_time" an underscore follows
    // instead, so it does not match.
    return payload.find("\"p2s_clock\"") != std::string::npos;
}
} // namespace

struct stamp_relay_t::impl_t
{
    struct connection_t
    {
        // Grows in step with `messages`, one entry per clock, so an index names the same group in
        // both.
        std::vector<int64_t> last_ns; // per group
        std::vector<std::vector<stamp_relay_message_t>> messages;
    };

    test_cert_t certificate;
    mutable std::mutex mx;
    // Handles are weak pointers without an order of their own; ordering by owner also holds once a
    // connection has expired.
    std::map<hdl_t, size_t, std::owner_less<hdl_t>> index_of;
    std::vector<connection_t> connections;
    bool capture = false;
    server_t server;
    uint16_t port = 0;
    std::thread thread;

    void on_message(const hdl_t& hdl, const server_t::message_ptr& message)
    {
        // Taken before the payload search and the lock, so neither adds to this message's stamp.
        const int64_t now = now_ns();
        const bool binary = message->get_opcode() == websocketpp::frame::opcode::binary;
        const bool clock = !binary && is_clock(message->get_payload());
        std::lock_guard<std::mutex> lock(mx);
        const auto it = index_of.find(hdl);
        if (it == index_of.end())
            return;
        connection_t& c = connections[it->second];
        if (clock)
        {
            // A clock at 100 followed by messages at 130 and 170 leaves 170 here; a clock alone
            // keeps 100. Messages before the first clock belong to no group and are not recorded.
            c.last_ns.push_back(now);
            c.messages.emplace_back();
        }
        else if (!c.last_ns.empty())
            c.last_ns.back() = now;
        // The clock itself comes first in its group, which was opened just above.
        if (capture && !c.messages.empty())
            c.messages.back().push_back({binary, message->get_payload()});
    }
};

stamp_relay_t::stamp_relay_t(test_cert_t certificate) : m_impl(std::make_unique<impl_t>())
{
    // The handlers keep this reference; it stays good because the destructor joins the thread
    // before the heap object goes.
    impl_t& m = *m_impl;
    m.certificate = std::move(certificate);
    m.server.clear_access_channels(websocketpp::log::alevel::all);
    m.server.clear_error_channels(websocketpp::log::elevel::all);
    m.server.init_asio();
    m.server.set_reuse_addr(true);
    m.server.set_tls_init_handler(
        [&m](hdl_t)
        {
            namespace ssl = boost::asio::ssl;
            auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
            SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_3_VERSION);
            context->use_certificate_chain(boost::asio::buffer(m.certificate.cert_pem));
            context->use_private_key(boost::asio::buffer(m.certificate.key_pem), ssl::context::pem);
            return context;
        });
    m.server.set_open_handler(
        [&m](hdl_t hdl)
        {
            if (auto con = m.server.get_con_from_hdl(hdl))
            {
                boost::system::error_code ignored;
                con->get_raw_socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
            }
            std::lock_guard<std::mutex> lock(m.mx);
            // The size before the append is the new slot's index, so the first connection gets 0.
            m.index_of[hdl] = m.connections.size();
            m.connections.emplace_back();
        });
    m.server.set_message_handler([&m](hdl_t hdl, server_t::message_ptr message) { m.on_message(hdl, message); });
    // Port 0 lets the system choose; the choice is read back before the thread starts, so port()
    // needs no lock.
    m.server.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    boost::system::error_code ec;
    m.port = m.server.get_local_endpoint(ec).port();
    m.server.start_accept();
    m.thread = std::thread(
        [&m]
        {
            shared::set_current_thread_name("bench-relay");
            m.server.run();
        });
}

stamp_relay_t::~stamp_relay_t()
{
    // Makes run() return, without which the join would wait forever.
    m_impl->server.stop();
    if (m_impl->thread.joinable())
        m_impl->thread.join();
}

uint16_t stamp_relay_t::port() const
{
    return m_impl->port;
}

size_t stamp_relay_t::connections() const
{
    std::lock_guard<std::mutex> lock(m_impl->mx);
    return m_impl->connections.size();
}

size_t stamp_relay_t::groups(size_t connection) const
{
    std::lock_guard<std::mutex> lock(m_impl->mx);
    return connection < m_impl->connections.size() ? m_impl->connections[connection].last_ns.size() : 0;
}

std::vector<int64_t> stamp_relay_t::group_times(size_t connection, size_t first, size_t count) const
{
    // With 3 groups, first 2 and count 3 give one time and two zeros.
    std::vector<int64_t> out(count, 0);
    std::lock_guard<std::mutex> lock(m_impl->mx);
    if (connection >= m_impl->connections.size())
        return out;
    const auto& times = m_impl->connections[connection].last_ns;
    for (size_t i = 0; i < count && first + i < times.size(); ++i)
        out[i] = times[first + i];
    return out;
}

std::vector<std::vector<stamp_relay_message_t>> stamp_relay_t::group_messages(size_t connection, size_t first,
                                                                              size_t count) const
{
    // Not padded, unlike group_times: the same request gives one entry, which is empty if capture
    // was off.
    std::vector<std::vector<stamp_relay_message_t>> out;
    std::lock_guard<std::mutex> lock(m_impl->mx);
    if (connection >= m_impl->connections.size())
        return out;
    const auto& messages = m_impl->connections[connection].messages;
    for (size_t i = 0; i < count && first + i < messages.size(); ++i)
        out.push_back(messages[first + i]);
    return out;
}

void stamp_relay_t::set_capture(bool on)
{
    std::lock_guard<std::mutex> lock(m_impl->mx);
    // Takes effect from the next message, even in the middle of a group; switching off keeps what
    // is already stored.
    m_impl->capture = on;
}
