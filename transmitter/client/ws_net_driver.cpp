#include "transmitter/client/ws_net_driver.h"

#include <algorithm>

#include "common/thread_name.h"
#include "transmitter/client/ws_client.h"

namespace
{
// While one of its clients makes a connection attempt, the set-up thread looks this often
// as long as the loops have work in flight, and backs off to the slower interval while they
// wait (a name lookup). Otherwise it sleeps until a loop or a client wakes it.
constexpr auto c_setup_busy_interval = std::chrono::milliseconds(1);
constexpr auto c_setup_idle_interval = std::chrono::milliseconds(20);
} // namespace

ws_net_driver_t::ws_net_driver_t(setup_t setup) : m_own_setup(setup == setup_t::own_thread)
{
    open_waits();
    if (m_own_setup)
        m_setup_thread = std::thread([this] { setup_thread_run(); });
}

ws_net_driver_t::~ws_net_driver_t()
{
    {
        std::lock_guard<std::mutex> lock(m_mx);
        m_stop = true;
    }
    signal(m_setup_wake_fd);
    if (m_setup_thread.joinable())
        m_setup_thread.join();
    close_waits();
}

void ws_net_driver_t::add(ws_client_t& client)
{
    std::lock_guard<std::mutex> lock(m_mx);
    if (std::none_of(m_clients.begin(), m_clients.end(), [&](const entry_t& e) { return e.client == &client; }))
    {
        m_clients.push_back({&client, client.loop_fd(), false});
        place(m_clients.back(), true);
    }
}

void ws_net_driver_t::remove(ws_client_t& client)
{
    std::unique_lock<std::mutex> lock(m_mx);
    const auto gone =
        std::remove_if(m_clients.begin(), m_clients.end(), [&](const entry_t& e) { return e.client == &client; });
    for (auto it = gone; it != m_clients.end(); ++it)
    {
        unwatch_loop(it->setting_up ? m_setup_epoll : m_epoll, it->loop_fd);
        if (it->setting_up)
            m_setting_up.fetch_sub(1, std::memory_order_relaxed);
    }
    m_clients.erase(gone, m_clients.end());
    // A client destroyed from inside its own poll must not wait for that poll to end.
    const std::thread::id self = std::this_thread::get_id();
    const bool on_driving = m_polling_thread == self;
    const bool on_setup = m_setup_thread.get_id() == self;
    m_polled.wait(lock,
                  [&] { return (on_driving || m_polling != &client) && (on_setup || m_setup_polling != &client); });
}

void ws_net_driver_t::poll_all()
{
    std::unique_lock<std::mutex> lock(m_mx);
    m_polling_thread = std::this_thread::get_id();
    m_driving_thread.store(m_polling_thread, std::memory_order_relaxed);
    // By index, under the lock at each step: the list may change while a
    // client is polled (a removal can make this pass skip one client, which
    // the next pass polls).
    for (size_t i = 0; i < m_clients.size(); ++i)
    {
        if (m_clients[i].setting_up)
            continue;
        ws_client_t* const client = m_clients[i].client;
        poll_locked(lock, *client, m_polling);
        if (i < m_clients.size() && m_clients[i].client != client)
            --i; // this one left; its successor moved into its place
    }
    m_polling_thread = std::thread::id{};
}

void ws_net_driver_t::poll(ws_client_t& client)
{
    std::unique_lock<std::mutex> lock(m_mx);
    const auto it =
        std::find_if(m_clients.begin(), m_clients.end(), [&](const entry_t& e) { return e.client == &client; });
    if (it == m_clients.end() || it->setting_up)
        return;
    m_polling_thread = std::this_thread::get_id();
    m_driving_thread.store(m_polling_thread, std::memory_order_relaxed);
    poll_locked(lock, client, m_polling);
    m_polling_thread = std::thread::id{};
}

size_t ws_net_driver_t::poll_locked(std::unique_lock<std::mutex>& lock, ws_client_t& client, ws_client_t*& polling)
{
    polling = &client;
    lock.unlock();
    const size_t ran = client.poll_network();
    lock.lock();
    polling = nullptr;
    m_polled.notify_all();
    const auto it =
        std::find_if(m_clients.begin(), m_clients.end(), [&](const entry_t& e) { return e.client == &client; });
    if (it != m_clients.end())
        place(*it, false);
    return ran;
}

void ws_net_driver_t::place(entry_t& e, bool fresh)
{
    const bool setting_up = m_own_setup && !e.client->connected.load(std::memory_order_relaxed);
    if (!fresh && setting_up == e.setting_up)
        return;
    if (!fresh)
    {
        unwatch_loop(e.setting_up ? m_setup_epoll : m_epoll, e.loop_fd);
        if (e.setting_up)
            m_setting_up.fetch_sub(1, std::memory_order_relaxed);
    }
    e.setting_up = setting_up;
    // Added where the loop has work already, the descriptor reports it at once; what was
    // queued on the loop meanwhile is polled after the wake.
    watch_loop(setting_up ? m_setup_epoll : m_epoll, e.loop_fd);
    if (setting_up)
    {
        m_setting_up.fetch_add(1, std::memory_order_relaxed);
        if (m_setup_thread.get_id() != std::this_thread::get_id())
            signal(m_setup_wake_fd);
    }
    else
        wake();
}

void ws_net_driver_t::setup_thread_run()
{
    shared::set_current_thread_name("sv-tr-ws-setup");
    std::unique_lock<std::mutex> lock(m_mx);
    auto interval = c_setup_busy_interval;
    while (!m_stop)
    {
        size_t ran = 0;
        for (size_t i = 0; i < m_clients.size(); ++i)
        {
            if (!m_clients[i].setting_up)
                continue;
            ws_client_t* const client = m_clients[i].client;
            ran += poll_locked(lock, *client, m_setup_polling);
            if (i < m_clients.size() && m_clients[i].client != client)
                --i;
        }
        const bool attempting =
            std::any_of(m_clients.begin(), m_clients.end(),
                        [](const entry_t& e) { return e.setting_up && e.client->attempt_in_progress(); });
        clock::time_point deadline = clock::time_point::max();
        if (attempting)
        {
            interval = ran != 0 ? c_setup_busy_interval : std::min(interval * 2, c_setup_idle_interval);
            deadline = clock::now() + interval;
        }
        else
            interval = c_setup_busy_interval;
        lock.unlock();
        wait_on(m_setup_epoll, m_setup_wake_fd, deadline);
        lock.lock();
    }
}

void ws_net_driver_t::wait_until(clock::time_point deadline)
{
    m_driving_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    wait_on(m_epoll, m_wake_fd, deadline);
}

void ws_net_driver_t::wake() noexcept
{
    if (m_driving_thread.load(std::memory_order_relaxed) != std::this_thread::get_id())
        signal(m_wake_fd);
}

void ws_net_driver_t::work_queued() noexcept
{
    wake();
    // A client that comes to the set-up thread later is polled when it comes.
    if (m_setting_up.load(std::memory_order_relaxed) != 0 && m_setup_thread.get_id() != std::this_thread::get_id())
        signal(m_setup_wake_fd);
}

bool ws_net_driver_t::needs_looks() const
{
    std::lock_guard<std::mutex> lock(m_mx);
    return std::any_of(m_clients.begin(), m_clients.end(),
                       [](const entry_t& e) { return !e.setting_up && e.client->attempt_in_progress(); });
}

size_t ws_net_driver_t::size() const
{
    std::lock_guard<std::mutex> lock(m_mx);
    return m_clients.size();
}
