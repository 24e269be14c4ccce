#include "transmitter/client/ws_net_driver.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/thread_name.h"
#include "transmitter/client/ws_client.h"

namespace
{
// The set-up thread looks this often while its clients have work in flight, and backs off
// to the slower interval while they wait (a reconnect delay, a client that gave up).
constexpr auto c_setup_busy_interval = std::chrono::milliseconds(1);
constexpr auto c_setup_idle_interval = std::chrono::milliseconds(20);
} // namespace

struct ws_net_driver_t::core_t
{
    struct entry_t
    {
        ws_client_t* client;
        bool setting_up; // run by the set-up thread
    };

    explicit core_t(bool own_setup) : m_own_setup(own_setup) {}

    void add(ws_client_t& client);
    void remove(ws_client_t& client);
    void poll_all();
    void poll(ws_client_t& client);
    // Caller holds m_mx through `lock`, which is released while the client runs; `polling`
    // names the client meanwhile. Returns the handlers run.
    size_t poll_locked(std::unique_lock<std::mutex>& lock, ws_client_t& client, ws_client_t*& polling);
    // Caller holds m_mx and nobody polls `e.client`: the thread that runs it from now on.
    void place(entry_t& e);
    void setup_thread_run();

    const bool m_own_setup;
    mutable std::mutex m_mx;
    std::condition_variable m_polled;
    std::condition_variable m_setup_wake;
    std::vector<entry_t> m_clients;         // guarded by m_mx
    ws_client_t* m_polling = nullptr;       // guarded by m_mx: the client the driving thread is inside
    ws_client_t* m_setup_polling = nullptr; // guarded by m_mx: the client the set-up thread is inside
    std::thread::id m_polling_thread{};     // guarded by m_mx
    std::thread::id m_setup_thread_id{};    // guarded by m_mx
    bool m_stop = false;                    // guarded by m_mx
    bool m_setup_kick = false;              // guarded by m_mx: a client came to the set-up thread
};

ws_net_driver_t::ws_net_driver_t(setup_t setup) : m_core(std::make_shared<core_t>(setup == setup_t::own_thread))
{
    if (!m_core->m_own_setup)
        return;
    m_setup_thread = std::thread([core = m_core] { core->setup_thread_run(); });
    std::lock_guard<std::mutex> lock(m_core->m_mx);
    m_core->m_setup_thread_id = m_setup_thread.get_id();
}

ws_net_driver_t::~ws_net_driver_t()
{
    {
        std::lock_guard<std::mutex> lock(m_core->m_mx);
        m_core->m_stop = true;
    }
    m_core->m_setup_wake.notify_all();
    if (!m_setup_thread.joinable())
        return;
    // A thread cannot join itself: it finishes on the shared core and ends by itself.
    if (m_setup_thread.get_id() == std::this_thread::get_id())
        m_setup_thread.detach();
    else
        m_setup_thread.join();
}

void ws_net_driver_t::add(ws_client_t& client)
{
    m_core->add(client);
}

void ws_net_driver_t::remove(ws_client_t& client)
{
    m_core->remove(client);
}

void ws_net_driver_t::poll_all()
{
    m_core->poll_all();
}

void ws_net_driver_t::poll(ws_client_t& client)
{
    m_core->poll(client);
}

size_t ws_net_driver_t::size() const
{
    std::lock_guard<std::mutex> lock(m_core->m_mx);
    return m_core->m_clients.size();
}

void ws_net_driver_t::core_t::add(ws_client_t& client)
{
    std::lock_guard<std::mutex> lock(m_mx);
    if (std::none_of(m_clients.begin(), m_clients.end(), [&](const entry_t& e) { return e.client == &client; }))
    {
        m_clients.push_back({&client, false});
        place(m_clients.back());
    }
}

void ws_net_driver_t::core_t::remove(ws_client_t& client)
{
    std::unique_lock<std::mutex> lock(m_mx);
    m_clients.erase(
        std::remove_if(m_clients.begin(), m_clients.end(), [&](const entry_t& e) { return e.client == &client; }),
        m_clients.end());
    // A client destroyed from inside its own poll must not wait for that poll to end.
    const std::thread::id self = std::this_thread::get_id();
    const bool on_driving = m_polling_thread == self;
    const bool on_setup = m_setup_thread_id == self;
    m_polled.wait(lock,
                  [&] { return (on_driving || m_polling != &client) && (on_setup || m_setup_polling != &client); });
}

void ws_net_driver_t::core_t::poll_all()
{
    std::unique_lock<std::mutex> lock(m_mx);
    m_polling_thread = std::this_thread::get_id();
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

void ws_net_driver_t::core_t::poll(ws_client_t& client)
{
    std::unique_lock<std::mutex> lock(m_mx);
    const auto it =
        std::find_if(m_clients.begin(), m_clients.end(), [&](const entry_t& e) { return e.client == &client; });
    if (it == m_clients.end() || it->setting_up)
        return;
    m_polling_thread = std::this_thread::get_id();
    poll_locked(lock, client, m_polling);
    m_polling_thread = std::thread::id{};
}

size_t ws_net_driver_t::core_t::poll_locked(std::unique_lock<std::mutex>& lock, ws_client_t& client,
                                            ws_client_t*& polling)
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
        place(*it);
    return ran;
}

void ws_net_driver_t::core_t::place(entry_t& e)
{
    const bool setting_up = m_own_setup && !e.client->connected.load(std::memory_order_relaxed);
    if (setting_up && !e.setting_up)
    {
        m_setup_kick = true;
        m_setup_wake.notify_all();
    }
    e.setting_up = setting_up;
}

void ws_net_driver_t::core_t::setup_thread_run()
{
    shared::set_current_thread_name("sv-tr-ws-setup");
    std::unique_lock<std::mutex> lock(m_mx);
    auto interval = c_setup_busy_interval;
    while (!m_stop)
    {
        m_setup_kick = false;
        bool any = false;
        size_t ran = 0;
        for (size_t i = 0; i < m_clients.size(); ++i)
        {
            if (!m_clients[i].setting_up)
                continue;
            any = true;
            ws_client_t* const client = m_clients[i].client;
            ran += poll_locked(lock, *client, m_setup_polling);
            if (i < m_clients.size() && m_clients[i].client != client)
                --i;
        }
        if (!any)
        {
            m_setup_wake.wait(lock, [this] { return m_stop || m_setup_kick; });
            interval = c_setup_busy_interval;
            continue;
        }
        interval = ran != 0 ? c_setup_busy_interval : std::min(interval * 2, c_setup_idle_interval);
        if (m_setup_wake.wait_for(lock, interval, [this] { return m_stop || m_setup_kick; }))
            interval = c_setup_busy_interval;
    }
}
