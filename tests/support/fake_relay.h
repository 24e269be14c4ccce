#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_ca.h"

// A stand-in for the relay: a websocketpp TLS server on 127.0.0.1 (or another address) that accepts
// transmitters and receivers, records what they send, relays the transmitter's stream to
// the receivers and sends either side whatever a test scripts.
//
// - A transmitter is accepted when its request path starts with `transmitter_prefix` and
//   its "Authorization" header is "Bearer " + `access_token`; a receiver when its path
//   starts with `receiver_prefix` (no token); any other request is refused with HTTP 401
//   (all are recorded as handshakes).
// - Relaying, as a relay does: a transmitter's binary frames and "p2s_midi" go to every
//   receiver unchanged; its "p2s_audio_format" with the added "output_id" (its output's
//   id) and "latency_sec" (its last "p2s_latency"); "p2s_output" becomes "s2a_outputs",
//   "p2s_session_name" "s2b_session_name", "p2s_latency" "s2b_latency", "p2s_mute"
//   "s2b_mute", "p2s_set_password" with a proof "s2b_requires_password", and
//   "p2s_clock_rst_time" twice as "s2b_clock_rst_time" (the audio and, with "is_midi", the
//   MIDI reset point; network latency 0). A receiver
//   that connects gets the current outputs, session name, latency, password demand,
//   format and last reset points at once; its "b2s_session_verify_password" is answered with
//   "s2b_session_verify_result" (tests script "s2b_output_changed" themselves).
// - Every text and binary frame of every accepted connection is recorded in arrival order.
// - `send_text`, `send_ping` and `close_transmitters` act on the open transmitter
//   connections, each on its own: a connection that is still closing (its closing handshake
//   done, its socket not yet shut) fails alone and never keeps the others from the message.
// - `stop` closes the connections ("going away") and the listener; `start` listens again
//   on the same port, so clients can be tested reconnecting.
// - `pause` hangs the relay's loop (nothing is read, answered or accepted; it returns once the
//   loop hangs) and `resume` lets it go on; with a small `set_receive_buffer` the clients feel
//   the stall at once.

// A connection request as the relay saw it.
struct fake_relay_handshake_t
{
    std::string resource; // path and query, e.g. "/connections/p2s/S/O"
    std::map<std::string, std::string> headers;
    // The request head as the relay parsed it, one entry per CR LF ended line: the request
    // line, then one "Name: value" line per header (a repeated header is joined into one).
    std::vector<std::string> request_lines;
    bool accepted = false;
    // The client's close frame, once the connection has closed (0 and "" when it sent none).
    int close_code = 0;
    std::string close_reason;
    bool closed = false;
    bool receiver = false; // came in on the receivers' path

    std::string header(const std::string& name) const;
};

// One frame received from a client.
struct fake_relay_frame_t
{
    int connection = 0; // index into handshakes()
    bool binary = false;
    std::string payload;
    std::chrono::system_clock::time_point at{}; // when the relay read it (the clock of "sec"/"nsec")
};

class fake_relay_t
{
public:
    struct options_t
    {
        test_cert_t certificate; // the server's certificate and key
        std::string transmitter_prefix = "/connections/p2s/";
        std::string receiver_prefix = "/connections/b2s/";
        std::string access_token = "test-token";
        // An IPv4 address; the listener is made in the network namespace of the thread that
        // makes the relay (or calls start()).
        std::string listen_address = "127.0.0.1";
    };

    // Listens on the listen address at a free port.
    explicit fake_relay_t(options_t options);
    ~fake_relay_t();

    fake_relay_t(const fake_relay_t&) = delete;
    fake_relay_t& operator=(const fake_relay_t&) = delete;

    uint16_t port() const;
    // name + ":" + port, as the host of a sign-in reply; the listen address when no name is given.
    std::string host(const std::string& name = {}) const;

    // Closes every connection with 1001 and stops listening; start() listens again on
    // the same port.
    void stop();
    void start();

    // A relay that hangs: until resume() (or stop()) its loop reads, answers and accepts
    // nothing, while its connections stay open.
    void pause();
    void resume();

    // Fixes the kernel receive buffer of every connection accepted from now on (the system's
    // own grows to megabytes). A small one keeps the TCP window small, so that once the relay
    // is paused a client's own send queue grows after a few kilobytes instead of after the
    // kernel has taken megabytes. Not while paused.
    void set_receive_buffer(int bytes);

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
    // Receiver connections open right now.
    size_t open_receivers() const;
    // Number of pings the clients answered with a pong.
    size_t pongs() const;
    // Number of pings the clients sent.
    size_t pings() const;

    // Waits until `done` holds (checked whenever something arrives) or the timeout passes.
    bool wait_until(const std::function<bool(const fake_relay_t&)>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // To every open transmitter connection.
    void send_text(const std::string& text);
    void send_ping(const std::string& payload = {});
    void close_transmitters(uint16_t code = 1000, const std::string& reason = "closed by test");

    // To every open receiver connection.
    void send_text_to_receivers(const std::string& text);
    void send_binary_to_receivers(const std::string& payload);
    void close_receivers(uint16_t code = 1000, const std::string& reason = "closed by test");

private:
    struct impl_t;
    std::unique_ptr<impl_t> m_impl;
};
