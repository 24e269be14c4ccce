#pragma once
// ws_client_config_t: websocketpp's TLS client configuration, for the session clients of
// both engines, with the relay's name looked up by the bundle's lookup service
// (name_lookup_t) instead of by a resolver thread of asio's own.
//
// asio's asynchronous resolver starts a private thread for each event loop on its first
// lookup, and that thread sits in the lookup: the loop's owner cannot go (nor the bundle be
// unloaded) until the name servers answer, seconds later when they are out of reach. So a
// name goes to the lookup service, which the bundle can give up at any moment, and its answer
// comes back to the client's loop; websocketpp's lookup time-out is armed first, so it
// bounds the wait as it does for asio's own lookup. A client that goes first never hears the
// answer. A numeric address needs no lookup and is taken at once. Everything after the lookup
// (TCP connect, TLS, WebSocket upgrade) is websocketpp's own.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <websocketpp/config/asio_client.hpp>
#include <websocketpp/transport/asio/endpoint.hpp>

#include "common/name_lookup.h"
#include "common/ws_counted_connection.h"

template <typename transport_config>
class ws_lookup_transport_t : public websocketpp::transport::asio::endpoint<transport_config>
{
    using base = websocketpp::transport::asio::endpoint<transport_config>;
    using resolve_done_t = std::function<void(const boost::system::error_code&, const name_lookup_t::results_t&)>;

public:
    // Connections whose write under way is counted (see ws_counted_connection_t).
    using transport_con_type = ws_counted_connection_t<transport_config>;

    ws_lookup_transport_t() : m_reply_to(std::make_shared<name_lookup_t::reply_to_t>())
    {
        // Lookup thread, while this transport (and so its event loop) exists.
        m_reply_to->deliver =
            [this](std::uint64_t id, const boost::system::error_code& ec, const name_lookup_t::results_t& results)
        {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wzero-as-null-pointer-constant" // Boost's own default argument
            boost::asio::post(this->get_io_service(), [this, id, ec, results] { lookup_done(id, ec, results); });
#pragma GCC diagnostic pop
        };
    }
    ~ws_lookup_transport_t()
    {
        // From here on the lookup thread drops this transport's answers.
        std::lock_guard<std::mutex> lock(m_reply_to->mx);
        m_reply_to->alive = false;
    }
    ws_lookup_transport_t(const ws_lookup_transport_t&) = delete;
    ws_lookup_transport_t& operator=(const ws_lookup_transport_t&) = delete;

    /// The event loop, as the client goes: gives up the lookups not answered yet. Their
    /// time-outs are cancelled, so nothing of theirs keeps the loop from ending, and their
    /// answers are dropped.
    void abandon_lookups()
    {
        auto waiting = std::move(m_waiting);
        m_waiting.clear();
        for (auto& entry : waiting)
            entry.second.timer->cancel();
    }

protected:
    // Replaces the asio endpoint's asynchronous lookup; the connect itself is the base's.
    void async_connect(typename base::transport_con_ptr tcon, websocketpp::uri_ptr uri,
                       websocketpp::transport::connect_handler callback)
    {
        // A proxy (which the session clients never set) keeps websocketpp's own path.
        if (!tcon->get_proxy().empty())
        {
            base::async_connect(tcon, uri, callback);
            return;
        }
        tcon->set_uri(uri);
        const std::string host = uri->get_host();
        const std::string port = uri->get_port_str();
        // Armed before the lookup starts. (Not the base's time-out handler: that one
        // cancels the base's resolver, which this transport never makes.)
        const auto lookup_timer = tcon->set_timer(
            transport_config::timeout_dns_resolve,
            [callback](const websocketpp::lib::error_code& ec)
            {
                if (ec == websocketpp::transport::error::operation_aborted)
                    return; // the answer came first
                callback(ec ? ec
                            : websocketpp::transport::error::make_error_code(websocketpp::transport::error::timeout));
            });

        boost::system::error_code ec;
        boost::asio::ip::make_address(host, ec);
        if (!ec)
        {
            // A numeric address: converted on the spot, nothing is sent anywhere.
            boost::asio::ip::tcp::resolver resolver(this->get_io_service());
            const auto results = resolver.resolve(
                host, port,
                boost::asio::ip::tcp::resolver::numeric_host | boost::asio::ip::tcp::resolver::numeric_service, ec);
            this->handle_resolve(tcon, lookup_timer, callback, ec, results);
            return;
        }
        if (!m_lookup)
            m_lookup = name_lookup_t::shared();
        const std::uint64_t id = ++m_last_lookup;
        m_waiting[id] = {lookup_timer, [this, tcon, lookup_timer, callback](const boost::system::error_code& result_ec,
                                                                            const name_lookup_t::results_t& results)
                         { this->handle_resolve(tcon, lookup_timer, callback, result_ec, results); }};
        m_lookup->look_up(host, port, m_reply_to, id);
    }

private:
    // The event loop: the answer of lookup `id`. After the time-out, handle_resolve drops it.
    void lookup_done(std::uint64_t id, const boost::system::error_code& ec, const name_lookup_t::results_t& results)
    {
        const auto it = m_waiting.find(id);
        if (it == m_waiting.end())
            return;
        const resolve_done_t done = std::move(it->second.done);
        m_waiting.erase(it);
        done(ec, results);
    }

    const std::shared_ptr<name_lookup_t::reply_to_t> m_reply_to;
    std::shared_ptr<name_lookup_t> m_lookup; // event loop only: taken with the first name
    std::uint64_t m_last_lookup = 0;         // event loop only
    struct waiting_t
    {
        websocketpp::lib::shared_ptr<boost::asio::steady_timer> timer; // the lookup's time-out
        resolve_done_t done;
    };
    std::map<std::uint64_t, waiting_t> m_waiting; // event loop only: lookups not answered yet
};

struct ws_client_config_t : websocketpp::config::asio_tls_client
{
    using type = ws_client_config_t;
    using transport_type = ws_lookup_transport_t<websocketpp::config::asio_tls_client::transport_config>;
};
