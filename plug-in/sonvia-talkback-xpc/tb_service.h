#pragma once
// The talkback registry service: listens on the user's socket, applies the
// reports of plug-in instances to the registry, answers "listSessions" and
// pushes the session list to every talkback client after each change.
//
// One thread runs everything (a poll loop), so the registry needs no lock and
// a push always sends a consistent snapshot. Only connections from this
// service's own user are accepted. A peer that sends garbage loses that one
// message.
//
// Floods: changes are pushed as one list, encoded once for all clients; after
// a push, later changes wait push_interval and go out together, so a burst of
// reports costs a few lists, not one whole list per report. A talkback client
// that stops reading is dropped as soon as its unsent output passes
// max_queued_bytes (a single list longer than that is still sent whole to a
// client that has nothing else waiting). Memory of closed connections goes
// back to the system.

#include "plug-in/sonvia-talkback-xpc/tb_registry.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace tb
{

struct tb_service_options_t
{
    std::string socket_path = default_socket_path();
    // Peers of any other user are refused; tests set another id to see that.
    uid_t accepted_uid = ::geteuid();
    std::size_t max_queued_bytes = 1024 * 1024;
    std::size_t max_line_bytes = c_max_line_bytes;
    // After a list went out, further changes wait this long and go out as one list.
    std::chrono::milliseconds push_interval{100};
};

// What the service did, for tests and diagnostics; readable from any thread.
struct tb_service_stats_t
{
    std::size_t lists_encoded = 0;     // session lists built for pushes
    std::size_t peak_unsent_bytes = 0; // most bytes one connection held unsent
};

class tb_service_t
{
public:
    explicit tb_service_t(tb_service_options_t options = {});
    ~tb_service_t();

    tb_service_t(const tb_service_t&) = delete;
    tb_service_t& operator=(const tb_service_t&) = delete;

    // Prepares the private folder and binds the socket. Fails, with the reason
    // in *why, when the folder is not private or another service is already
    // listening there; a stale socket file of a dead service is replaced.
    bool open(std::string* why = nullptr);

    // Serves until stop(). Call after a successful open().
    void run();

    // Ends run(); callable from any thread and from a signal handler.
    void stop();

    const std::string& socket_path() const { return m_options.socket_path; }

    tb_service_stats_t stats() const;

private:
    struct connection_t;

    void accept_new();
    void read_from(connection_t& c);
    void handle_line(connection_t& c, std::string&& line);
    // Both mark the connection for closing and return false on failure.
    bool queue(connection_t& c, const std::string& bytes, std::string* why = nullptr);
    bool flush(connection_t& c, std::string* why = nullptr);
    void note_unsent(const connection_t& c);
    // Asks for the list to go to every talkback client; push_due() sends it.
    void push_list();
    void push_due();
    int poll_timeout_ms() const;
    void close_marked();
    void close_listener();

    tb_service_options_t m_options;
    tb_registry_t m_registry;
    int m_listen_fd = -1;
    int m_wake_pipe[2] = {-1, -1};
    dev_t m_sock_dev = 0;
    ino_t m_sock_ino = 0;
    con_id_t m_next_id = 1;
    std::map<con_id_t, std::unique_ptr<connection_t>> m_connections;
    bool m_push_pending = false;
    std::chrono::steady_clock::time_point m_next_push{};
    std::size_t m_freed_since_trim = 0;
    std::atomic<std::size_t> m_lists_encoded{0};
    std::atomic<std::size_t> m_peak_unsent{0};
};

} // namespace tb
