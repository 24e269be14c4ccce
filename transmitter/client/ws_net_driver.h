#pragma once
// ws_net_driver_t: runs the network loops of many session clients from one
// thread that its owner drives, instead of one network thread per client.
//
// A client made with a driver in its options registers here when its
// transmission starts and leaves in its destructor. The driving thread calls
// poll_all() now and then (incoming messages, pings, connection set-up) and a
// client's own poll_network() right after handing it frames, so those frames
// are written on the driving thread at once: no other thread has to be woken
// for them.
//
// Threads: add() and remove() from any thread. poll_all() from one thread only,
// the driving thread; remove() called elsewhere waits while that thread is
// inside the client being removed, so once it returns the client is never
// polled again. add() never waits for a poll.

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class ws_client_t;

class ws_net_driver_t
{
public:
    ws_net_driver_t() = default;
    ws_net_driver_t(const ws_net_driver_t&) = delete;
    ws_net_driver_t& operator=(const ws_net_driver_t&) = delete;

    void add(ws_client_t& client);
    void remove(ws_client_t& client);

    /// Driving thread: runs every registered client's ready network work once,
    /// without waiting for any.
    void poll_all();

    /// Clients registered now (for tests and measurements).
    size_t size() const;

private:
    mutable std::mutex m_mx;
    std::condition_variable m_polled;
    std::vector<ws_client_t*> m_clients; // guarded by m_mx
    ws_client_t* m_polling = nullptr;    // guarded by m_mx: the client poll_all is inside
    std::thread::id m_polling_thread{};  // guarded by m_mx
};
