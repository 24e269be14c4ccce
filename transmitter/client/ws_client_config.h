#pragma once
// ws_client_config_t: websocketpp's TLS client configuration with the relay's name looked
// up where the client's event loop runs, without a thread of asio's own.
//
// asio's asynchronous resolver starts a private thread for each event loop on its first
// lookup and keeps it until the loop goes: one idle thread per session client. Here the
// lookup (getaddrinfo, usually a cache hit or a numeric address) runs synchronously on the
// thread that runs the client's loop when it connects: the client's own network thread,
// or the network driver's set-up thread, which makes every driven client's connections
// (see ws_net_driver_t) and never runs the sending. Everything after the lookup (TCP
// connect, TLS, WebSocket upgrade) is websocketpp's own.

#include <websocketpp/config/asio_client.hpp>
#include <websocketpp/transport/asio/endpoint.hpp>

template <typename transport_config>
class ws_lookup_transport_t : public websocketpp::transport::asio::endpoint<transport_config>
{
    using base = websocketpp::transport::asio::endpoint<transport_config>;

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
        boost::system::error_code ec;
        boost::asio::ip::tcp::resolver resolver(this->get_io_service());
        const auto results = resolver.resolve(uri->get_host(), uri->get_port_str(), ec);
        // The base's continuation wants the lookup's time-out timer; the lookup is over.
        const auto lookup_timer =
            tcon->set_timer(transport_config::timeout_dns_resolve, [](const websocketpp::lib::error_code&) {});
        this->handle_resolve(tcon, lookup_timer, callback, ec, results);
    }
};

struct ws_client_config_t : websocketpp::config::asio_tls_client
{
    using type = ws_client_config_t;
    using transport_type = ws_lookup_transport_t<websocketpp::config::asio_tls_client::transport_config>;
};
