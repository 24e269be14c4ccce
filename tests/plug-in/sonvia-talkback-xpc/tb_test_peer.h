#pragma once
// Test helpers for the talkback registry: a private socket folder, and a small
// peer that speaks the line protocol like a reporter or a talkback client.

#include "plug-in/sonvia-talkback-xpc/talkback_protocol.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tb_test
{

using namespace std::chrono_literals;

// A fresh 0700 folder under /tmp, removed with everything in it at the end.
class temp_dir_t
{
public:
    temp_dir_t();
    ~temp_dir_t();
    const std::string& path() const { return m_path; }
    std::string socket_path() const { return m_path + "/" + tb::c_service_name; }

private:
    std::string m_path;
};

class peer_t
{
public:
    // Connects (retrying for up to `wait` while the socket is not there yet).
    explicit peer_t(const std::string& socket_path, std::chrono::milliseconds wait = 3000ms);
    ~peer_t();

    bool connected() const { return m_fd >= 0; }
    void send(const nlohmann::json& message);
    void send_raw(const std::string& bytes);

    // The next line, parsed; nullopt on timeout or when the service closed.
    std::optional<nlohmann::json> next(std::chrono::milliseconds timeout = 3000ms);
    // The next message carrying this method, skipping others.
    std::optional<nlohmann::json> next_with(const char* method, std::chrono::milliseconds timeout = 3000ms);
    // Asks for the list and returns the reply; everything this peer sent
    // before has been applied by then.
    std::vector<tb::reporter_info_t> list_sessions();
    // Reads and discards until the service closes; false on timeout.
    bool closed_by_service(std::chrono::milliseconds timeout = 3000ms);
    // Nothing readable within the time.
    bool quiet_for(std::chrono::milliseconds time);

    void close();

private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    int m_fd = -1;
    std::string m_buf;
    bool m_eof = false;
};

} // namespace tb_test
