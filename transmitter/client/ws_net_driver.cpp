#include "transmitter/client/ws_net_driver.h"

#include <algorithm>

#include "transmitter/client/ws_client.h"

void ws_net_driver_t::add(ws_client_t& client)
{
    std::lock_guard<std::mutex> lock(m_mx);
    if (std::find(m_clients.begin(), m_clients.end(), &client) == m_clients.end())
        m_clients.push_back(&client);
}

void ws_net_driver_t::remove(ws_client_t& client)
{
    std::unique_lock<std::mutex> lock(m_mx);
    m_clients.erase(std::remove(m_clients.begin(), m_clients.end(), &client), m_clients.end());
    // A client destroyed from inside its own poll (on the driving thread) must
    // not wait for that poll to end.
    if (m_polling_thread != std::this_thread::get_id())
        m_polled.wait(lock, [&] { return m_polling != &client; });
}

void ws_net_driver_t::poll_all()
{
    std::unique_lock<std::mutex> lock(m_mx);
    m_polling_thread = std::this_thread::get_id();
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

size_t ws_net_driver_t::size() const
{
    std::lock_guard<std::mutex> lock(m_mx);
    return m_clients.size();
}
