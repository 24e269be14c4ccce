#include "receiver/core/rc_client_releaser.h"

#include "common/thread_name.h"
#include "receiver/client/ws_client_recv.h"

namespace
{
// How often the releaser looks whether a client's other holders let go and
// whether a closing handshake is done: an audio block or a network callback
// holds a copy for milliseconds at most.
constexpr std::chrono::milliseconds c_poll{10};
// At the owner's destruction nothing reaches a client any more but a callback
// already running; this bounds the wait for it should one never end.
constexpr std::chrono::seconds c_unshare_limit{5};
} // namespace

rc_client_releaser_t::~rc_client_releaser_t()
{
    release_all();
}

void rc_client_releaser_t::release(std::shared_ptr<ws_client_recv_t> client)
{
    if (!client)
        return;
    std::shared_ptr<ws_client_recv_t> second;
    {
        std::lock_guard<std::mutex> lock(mx);
        for (const entry_t& e : clients)
            if (e.client == client)
            {
                second = std::move(client);
                break;
            }
        if (!second)
        {
            clients.push_back({std::move(client)});
            if (!releaser.joinable() && !stopping)
                releaser = std::thread([this] { releaser_entry(); });
            cv.notify_all();
        }
    }
    // A second reference to a client already here: the entry keeps the client,
    // so this one is never the last.
}

size_t rc_client_releaser_t::pending() const
{
    std::lock_guard<std::mutex> lock(mx);
    return clients.size();
}

void rc_client_releaser_t::releaser_entry()
{
    shared::set_current_thread_name("sv-rc-releaser");
    std::unique_lock<std::mutex> lock(mx);
    while (!stopping)
    {
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::shared_ptr<ws_client_recv_t>> to_close, done;
        for (auto it = clients.begin(); it != clients.end();)
        {
            if (!it->closing)
            {
                // Ours is the last reference: nobody can reach the client any more.
                if (it->client.use_count() == 1)
                {
                    it->closing = true;
                    it->close_deadline = now + it->client->close_grace();
                    to_close.push_back(it->client);
                }
                ++it;
            }
            else if (it->client->close_done() || now >= it->close_deadline)
            {
                done.push_back(std::move(it->client));
                it = clients.erase(it);
            }
            else
                ++it;
        }
        if (!to_close.empty() || !done.empty())
        {
            lock.unlock();
            for (const auto& c : to_close)
                c->begin_close();
            to_close.clear();
            done.clear(); // the destructors stop the loops and join, without our lock
            lock.lock();
            continue;
        }
        if (clients.empty())
            cv.wait(lock, [this] { return stopping || !clients.empty(); });
        else
            cv.wait_for(lock, c_poll);
    }
}

void rc_client_releaser_t::release_all()
{
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(mx);
        stopping = true;
        t = std::move(releaser);
        cv.notify_all();
    }
    if (t.joinable())
        t.join();
    std::vector<entry_t> rest;
    {
        std::lock_guard<std::mutex> lock(mx);
        rest.swap(clients);
    }
    // Closing all first lets a callback still running on a client's loop end sooner.
    for (entry_t& e : rest)
        e.client->begin_close();
    const auto limit = std::chrono::steady_clock::now() + c_unshare_limit;
    for (entry_t& e : rest)
    {
        while (e.client.use_count() > 1 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        e.client.reset(); // the close frame is queued; no handshake is waited for
    }
}
