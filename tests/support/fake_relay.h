#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_ca.h"

// A loopback stand-in for the relay: a websocketpp TLS server on 127.0.0.1 that accepts
// transmitters, records what they send and sends them whatever a test scripts.
//
// - A transmitter is accepted when its request path starts with `transmitter_prefix` and
//   its "Authorization" header is "Bearer " + `access_token`; any other request is refused
//   with HTTP 401 (both are recorded as handshakes).
// - Every text and binary frame of every accepted connection is recorded in arrival order.
// - `send_text`, `send_ping` and `close_transmitters` act on the open transmitter
//   connections.
// - `stop` closes the connections ("going away") and the listener; `start` listens again
//   on the same port, so clients can be tested reconnecting.

// A connection request as the relay saw it.
struct fake_relay_handshake_t
{
    std::string resource; // path and query, e.g. "/connections/p2s/S/O"
    std::map<std::string, std::string> headers;
    bool accepted = false;
    // The client's close frame, once the connection has closed (0 and "" when it sent none).
    int close_code = 0;
    std::string close_reason;
    bool closed = false;

    std::string header(const std::string& name) const;
};

// One frame received from a client.
struct fake_relay_frame_t
{
    int connection = 0; // index into handshakes()
    bool binary = false;
    std::string payload;
};

class fake_relay_t
{
public:
    struct options_t
    {
        test_cert_t certificate; // the server's certificate and key
        std::string transmitter_prefix = "/connections/p2s/";
        std::string access_token = "test-token";
    };

    // Listens on 127.0.0.1 at a free port.
    explicit fake_relay_t(options_t options);
    ~fake_relay_t();

    fake_relay_t(const fake_relay_t&) = delete;
    fake_relay_t& operator=(const fake_relay_t&) = delete;

    uint16_t port() const;
    // "127.0.0.1:" + port, as the host of a sign-in reply.
    std::string host(const std::string& name = "127.0.0.1") const;

    // Closes every connection with 1001 and stops listening; start() listens again on
    // the same port.
    void stop();
    void start();

    // Changes the token accepted from now on.
    void set_access_token(const std::string& token);

    std::vector<fake_relay_handshake_t> handshakes() const;
    std::vector<fake_relay_frame_t> frames() const;
    // The text frames' payloads, in order.
    std::vector<std::string> texts() const;
    // The TLS server names (SNI) clients sent, one per TLS handshake.
    std::vector<std::string> server_names() const;
    // Transmitter connections open right now.
    size_t open_connections() const;
    // Number of pings the clients answered with a pong.
    size_t pongs() const;

    // Waits until `done` holds (checked whenever something arrives) or the timeout passes.
    bool wait_until(const std::function<bool(const fake_relay_t&)>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // To every open transmitter connection.
    void send_text(const std::string& text);
    void send_ping(const std::string& payload = {});
    void close_transmitters(uint16_t code = 1000, const std::string& reason = "closed by test");

private:
    struct impl_t;
    std::unique_ptr<impl_t> m_impl;
};
