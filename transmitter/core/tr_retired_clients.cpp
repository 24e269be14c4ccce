/*
 * Holds retired clients in a list until their countdown runs out and then hands them to the
 * closer. block_done counts down and signals; the releaser thread takes out the due entries and
 * calls release on each. The list and the stopping flag are shared under mx.
 */
#include "common/thread_name.h"
#include "transmitter/core/tr_retired_clients.h"

#include <vector>

#include "transmitter/client/ws_client.h"
#include "transmitter/client/ws_client_closer.h"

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
    // No thread is started while release_all is stopping one; a client parked before its swap is
    // collected there.
    if (!releaser.joinable() && !stopping)
        releaser = std::thread(&tr_retired_clients_t::releaser_entry, this);
    // A countdown of 0 or less is due at once, and no audio block would signal it.
    cv.notify_one();
}

void tr_retired_clients_t::release(std::shared_ptr<ws_client_t> client)
{
    if (!client)
        return;
    client->release_owner();
    ws_client_closer_t::bundle().close(std::move(client));
}

void tr_retired_clients_t::block_done() noexcept
{
    // A skipped block only makes the countdown last one block longer.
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
            // splice moves the entry into due without copying, so next had to be taken beforehand.
            if (it->countdown <= 0)
                due.splice(due.end(), del_clients, it);
            it = next;
        }
        if (!due.empty())
        {
            // Without our lock: release_owner waits for a network callback that may park.
            lock.unlock();
            for (del_client_rec& rec : due)
                release(std::move(rec.client));
            due.clear();
            lock.lock();
            // The list may have changed while unlocked, so it is scanned again before waiting.
            continue;
        }
        cv.wait(lock);
    }
}

void tr_retired_clients_t::release_all()
{
    std::thread t;
    std::list<del_client_rec> rest;
    {
        std::lock_guard<std::mutex> lock(mx);
        stopping = true;
        // Moved out so that join runs without the lock, which the releaser needs in order to see
        // stopping.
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
        release(std::move(rec.client));
}
