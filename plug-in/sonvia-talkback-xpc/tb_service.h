#pragma once
// The talkback registry service: listens on the user's socket, applies the
// reports of plug-in instances to the registry, answers "listSessions" and
// pushes the session list to every talkback client after each change.
//
// One thread runs everything (a poll loop), so the registry needs no lock and
// a push always sends a consistent snapshot. Only connections from this
// service's own user are accepted. A peer that sends garbage loses that one
// message; a talkback client that stops reading is dropped once its unsent
// output passes max_queued_bytes (it holds at most that plus one message).

#include "plug-in/sonvia-talkback-xpc/tb_registry.h"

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

private:
    struct connection_t;

    void accept_new();
    void read_from(connection_t& c);
    void handle_line(connection_t& c, std::string&& line);
    // Both mark the connection for closing and return false on failure.
    bool queue(connection_t& c, const std::string& bytes, std::string* why = nullptr);
    bool flush(connection_t& c, std::string* why = nullptr);
    void push_list();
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
};

} // namespace tb
