#pragma once
// The websocketpp TLS server configuration of the test relays (the fake relay and the
// benchmarks' time-stamping relay): the library's TLS server with short closing timeouts, so a
// test relay does not keep a half-closed socket for the library's default of seconds after a
// client went away.

#include <websocketpp/config/asio.hpp>

struct relay_server_config_t : public websocketpp::config::asio_tls
{
    using type = relay_server_config_t;
    using base = websocketpp::config::asio_tls;

    struct transport_config : public base::transport_config
    {
        static const long timeout_socket_shutdown = 100;
    };
    using transport_type = websocketpp::transport::asio::endpoint<transport_config>;

    static const long timeout_close_handshake = 500;
};
