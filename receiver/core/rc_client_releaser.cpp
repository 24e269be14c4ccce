#include "receiver/core/rc_client_releaser.h"

#include <chrono>

#include "common/thread_name.h"
#include "receiver/client/ws_client_recv.h"

namespace
{
// How often the releaser looks whether a client's other holders let go: an
// audio block or a network callback holds a copy for milliseconds at most.
constexpr std::chrono::milliseconds c_poll{10};
} // namespace

rc_client_releaser_t::~rc_client_releaser_t()
{
    release_all();
}

void rc_client_releaser_t::release(std::shared_ptr<ws_client_recv_t> client)
{
    if (!client)
        return;
    std::lock_guard<std::mutex> lock(mx);
    clients.push_back(std::move(client));
    if (!releaser.joinable() && !stopping)
        releaser = std::thread([this] { releaser_entry(); });
    cv.notify_all();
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
        std::vector<std::shared_ptr<ws_client_recv_t>> done;
        for (auto it = clients.begin(); it != clients.end();)
        {
            if (it->use_count() == 1)
            {
                done.push_back(std::move(*it));
                it = clients.erase(it);
            }
            else
                ++it;
        }
        if (!done.empty())
        {
            lock.unlock();
            done.clear(); // the destructors close and join, without our lock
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
    std::vector<std::shared_ptr<ws_client_recv_t>> rest;
    {
        std::lock_guard<std::mutex> lock(mx);
        rest.swap(clients);
    }
    for (auto& c : rest)
    {
        // Whoever still holds a copy lets go within a block or a callback.
        for (int i = 0; i < 500 && c.use_count() > 1; ++i)
            std::this_thread::sleep_for(c_poll);
        c.reset();
    }
}
