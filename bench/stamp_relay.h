#pragma once
// A loopback TLS WebSocket relay for the sending benchmarks: it accepts every
// connection and notes the arrival time (steady clock) of every message.
//
// Messages are grouped into blocks the way a transmitter sends them: each
// "p2s_clock" text message opens a new group, and every later message of the
// connection belongs to it until the next clock. A group's time is the arrival
// of its last message, i.e. when the whole block has reached the relay.
// With capture on, the groups' messages are kept as well, so a plain client
// can send the very same bytes again.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_ca.h"

struct stamp_relay_message_t
{
    bool binary = false;
    std::string payload;
};

class stamp_relay_t
{
public:
    /// Listens on 127.0.0.1 at a free port.
    explicit stamp_relay_t(test_cert_t certificate);
    ~stamp_relay_t();

    stamp_relay_t(const stamp_relay_t&) = delete;
    stamp_relay_t& operator=(const stamp_relay_t&) = delete;

    uint16_t port() const;
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

    /// Connections accepted so far (indexes are in that order).
    size_t connections() const;
    /// Groups (clock messages) received so far on a connection.
    size_t groups(size_t connection) const;
    /// Arrival of the last message of groups [first, first + count) of a
    /// connection, in steady-clock nanoseconds; 0 for a group not (yet) there.
    std::vector<int64_t> group_times(size_t connection, size_t first, size_t count) const;
    /// Messages of groups [first, first + count) (capture must be on).
    std::vector<std::vector<stamp_relay_message_t>> group_messages(size_t connection, size_t first, size_t count) const;
    /// Keeps the messages of every group from now on (off by default).
    void set_capture(bool on);

    /// Steady clock in nanoseconds, as the relay stamps.
    static int64_t now_ns()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    struct impl_t;
    std::unique_ptr<impl_t> m_impl;
};
