#include "transmitter/client/ws_client_closer.h"

#include <algorithm>

#include "common/thread_name.h"
#include "transmitter/client/ws_client.h"

namespace
{
// How often the thread runs the closing handshakes and looks whether the other holders of
// its clients let go; it sleeps while it has none.
constexpr std::chrono::milliseconds c_look{5};
} // namespace

ws_client_closer_t& ws_client_closer_t::bundle()
{
    // A static of the module: destroyed when the module is unloaded (or the process ends).
    static ws_client_closer_t closer;
    return closer;
}

ws_client_closer_t::~ws_client_closer_t()
{
    std::thread t;
    std::vector<std::shared_ptr<ws_client_t>> rest;
    {
        std::lock_guard<std::mutex> lock(mx);
        stopping = true;
        t = std::move(thread);
        rest.swap(waiting);
        cv.notify_all();
    }
    if (t.joinable())
        t.join();
    // Released owners and no handshake to wait for: each goes without waiting on the network.
    rest.clear();
}

void ws_client_closer_t::close(std::shared_ptr<ws_client_t> client)
{
    if (!client)
        return;
    std::lock_guard<std::mutex> lock(mx);
    if (stopping)
        return; // the module is going: the client goes with the caller's reference
    waiting.push_back(std::move(client));
    if (!thread.joinable())
        thread = std::thread([this] { run(); });
    cv.notify_all();
}

size_t ws_client_closer_t::pending() const
{
    std::lock_guard<std::mutex> lock(mx);
    return waiting.size() + closing_now.load();
}

void ws_client_closer_t::run()
{
    shared::set_current_thread_name("sv-tr-closer");
    std::vector<closing_t> closing; // this thread only
    std::unique_lock<std::mutex> lock(mx);
    while (!stopping)
    {
        const auto now = std::chrono::steady_clock::now();
        for (std::shared_ptr<ws_client_t>& client : waiting)
        {
            const auto grace = client->close_grace();
            closing.push_back({std::move(client), now + grace});
        }
        waiting.clear();
        closing_now.store(closing.size());
        lock.unlock();
        for (closing_t& c : closing)
        {
            // Run at once, so the close goes out even while another holder still has a copy
            // (sending from there only queues work on this loop).
            const bool done = c.client->run_closing();
            // Destroyed only as the last holder: never on the audio thread or the sender's.
            if ((done || std::chrono::steady_clock::now() >= c.deadline) && c.client.use_count() == 1)
                c.client.reset(); // stops the loop and joins the client's threads
        }
        closing.erase(std::remove_if(closing.begin(), closing.end(), [](const closing_t& c) { return !c.client; }),
                      closing.end());
        lock.lock();
        closing_now.store(closing.size());
        if (closing.empty())
            cv.wait(lock, [this] { return stopping || !waiting.empty(); });
        else
            cv.wait_for(lock, c_look);
    }
    lock.unlock();
    closing.clear(); // the module is going: the handshakes still running are abandoned
    closing_now.store(0);
}
