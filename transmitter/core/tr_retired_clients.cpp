#include "common/thread_name.h"
#include "transmitter/core/tr_retired_clients.h"

#include <vector>

#include "common/logger.h"

namespace
{
// Waits until `client` is the only reference left, or the time is up.
bool wait_unshared(const std::shared_ptr<ws_client_t>& client, std::chrono::milliseconds wait)
{
    const auto until = std::chrono::steady_clock::now() + wait;
    while (client.use_count() > 1)
    {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
} // namespace

tr_retired_clients_t::~tr_retired_clients_t()
{
    release_all();
}

void tr_retired_clients_t::park(std::shared_ptr<ws_client_t> client, int32_t countdown)
{
    if (!client)
        return;
    std::lock_guard<std::mutex> lock(mx);
    del_clients.push_back({countdown, std::move(client)});
    if (!releaser.joinable() && !stopping)
        releaser = std::thread(&tr_retired_clients_t::releaser_entry, this);
    cv.notify_one();
}

void tr_retired_clients_t::release_when_unused(std::shared_ptr<ws_client_t> client, std::chrono::milliseconds wait)
{
    if (!client)
        return;
    if (wait_unshared(client, wait))
    {
        client.reset(); // closes and joins here, on the caller's thread
        return;
    }
    lgr_err(lgr_area_websocket,
            "tr_retired_clients_t::release_when_unused - client still in use, left to the releaser\n");
    park(std::move(client), 0);
}

void tr_retired_clients_t::block_done() noexcept
{
    std::unique_lock<std::mutex> lock(mx, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    bool due = false;
    for (del_client_rec& rec : del_clients)
        if (rec.countdown > 0 && --rec.countdown == 0)
            due = true;
    lock.unlock();
    if (due)
        cv.notify_one();
}

size_t tr_retired_clients_t::parked() const
{
    std::lock_guard<std::mutex> lock(mx);
    return del_clients.size();
}

void tr_retired_clients_t::releaser_entry()
{
    shared::set_current_thread_name("sv-tr-releaser");
    std::unique_lock<std::mutex> lock(mx);
    while (!stopping)
    {
        std::list<del_client_rec> due;
        for (auto it = del_clients.begin(); it != del_clients.end();)
        {
            auto next = std::next(it);
            if (it->countdown <= 0 && it->client.use_count() == 1)
                due.splice(due.end(), del_clients, it);
            it = next;
        }
        if (!due.empty())
        {
            lock.unlock();
            due.clear(); // the clients' destructors join their threads here
            lock.lock();
            continue;
        }
        // A client whose count ran out may still be held elsewhere: look again soon.
        if (del_clients.empty())
            cv.wait(lock);
        else
            cv.wait_for(lock, std::chrono::milliseconds(20));
    }
}

void tr_retired_clients_t::release_all()
{
    std::thread t;
    std::list<del_client_rec> rest;
    {
        std::lock_guard<std::mutex> lock(mx);
        stopping = true;
        t = std::move(releaser);
        cv.notify_all();
    }
    if (t.joinable())
        t.join();
    {
        std::lock_guard<std::mutex> lock(mx);
        rest.swap(del_clients);
        stopping = false;
    }
    for (del_client_rec& rec : rest)
    {
        if (!wait_unshared(rec.client, std::chrono::seconds(5)))
            lgr_err(lgr_area_websocket,
                    "tr_retired_clients_t::release_all - a retired client is still shared; releasing our reference\n");
        rec.client.reset();
    }
}
