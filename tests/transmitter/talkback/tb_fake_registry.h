#pragma once
// A fake talkback registry for the reporting client's tests: listens on a
// socket path, records every line each connection sends, and can vanish
// (crash) and come back like a restarted service.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tb_test
{

class fake_registry_t
{
public:
    struct line_t
    {
        int con; // connection number, from 1, in accept order
        nlohmann::json msg;
    };

    explicit fake_registry_t(std::string socket_path);
    ~fake_registry_t();

    // Listens (again); false when the socket cannot be bound.
    bool start();
    // Closes every connection and the listener and removes the socket file.
    void crash();
    // While true, connections are accepted but nothing is read from them.
    void set_reading(bool on) { m_reading = on; }

    // Waits until at least n lines arrived, then returns all of them.
    std::vector<line_t> wait_lines(std::size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // All lines so far (after a short settle time for late ones).
    std::vector<line_t> lines_after(std::chrono::milliseconds settle);
    int connections_accepted() const { return m_accepted; }

private:
    void loop();

    const std::string m_path;
    std::atomic<bool> m_reading{true};
    std::atomic<int> m_accepted{0};
    std::mutex m_mx;
    std::condition_variable m_cv;
    std::vector<line_t> m_lines;
    std::thread m_thread;
    int m_listen_fd = -1;
    int m_wake[2] = {-1, -1};
};

} // namespace tb_test
