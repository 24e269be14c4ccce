#include "transmitter/client/ws_net_driver.h"

#include <algorithm>

#include "transmitter/client/ws_client.h"

void ws_net_driver_t::add(ws_client_t& client)
{
    {
        std::lock_guard<std::mutex> lock(m_mx);
        if (std::find(m_clients.begin(), m_clients.end(), &client) != m_clients.end())
            return;
        m_clients.push_back(&client);
        watch_loop(client.loop_fd());
    }
    // What the client queued before it was here (its connection) is polled now.
    wake();
}

void ws_net_driver_t::remove(ws_client_t& client)
{
    std::unique_lock<std::mutex> lock(m_mx);
    const auto gone = std::remove(m_clients.begin(), m_clients.end(), &client);
    if (gone != m_clients.end())
        unwatch_loop(client.loop_fd());
    m_clients.erase(gone, m_clients.end());
    // A client destroyed from inside its own poll (on the driving thread) must
    // not wait for that poll to end.
    if (m_polling_thread != std::this_thread::get_id())
        m_polled.wait(lock, [&] { return m_polling != &client; });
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
        ws_client_t* const client = m_clients[i];
        m_polling = client;
        lock.unlock();
        client->poll_network();
        lock.lock();
        m_polling = nullptr;
        m_polled.notify_all();
        if (i < m_clients.size() && m_clients[i] != client)
            --i; // this one left; its successor moved into its place
    }
    m_polling_thread = std::thread::id{};
}

bool ws_net_driver_t::needs_looks() const
{
    std::lock_guard<std::mutex> lock(m_mx);
    return std::any_of(m_clients.begin(), m_clients.end(),
                       [](const ws_client_t* c) { return c->attempt_in_progress(); });
}

size_t ws_net_driver_t::size() const
{
    std::lock_guard<std::mutex> lock(m_mx);
    return m_clients.size();
}
