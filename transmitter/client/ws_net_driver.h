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
// Between polls the driving thread can sleep in wait_until() until one of the
// loops has work: a socket or timer of a loop makes it return (see
// asio_loop_fd), and so does wake(), which a client calls whenever it queues
// work for its loop from another thread (asio does not signal that work to a
// loop nobody is inside). So an idle connection costs no wake-ups at all.
// Only while a client makes a connection attempt must the thread look on its
// own (needs_looks()): the name lookup's result is queued by asio's resolver
// thread, which nothing here hears.
//
// Threads: add() and remove() from any thread. poll_all(), wait_until() and
// needs_looks() from one thread only, the driving thread; remove() called
// elsewhere waits while that thread is inside the client being removed, so once
// it returns the client is never polled again. add() never waits for a poll.
// wake() from any thread, the audio thread included: it never blocks or
// allocates.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class ws_client_t;

class ws_net_driver_t
{
public:
    using clock = std::chrono::steady_clock;

    ws_net_driver_t();
    ~ws_net_driver_t();
    ws_net_driver_t(const ws_net_driver_t&) = delete;
    ws_net_driver_t& operator=(const ws_net_driver_t&) = delete;

    void add(ws_client_t& client);
    void remove(ws_client_t& client);

    /// Driving thread: runs every registered client's ready network work once,
    /// without waiting for any.
    void poll_all();

    /// Driving thread: sleeps until a client's loop has work ready, wake() was
    /// called (since the last return), or `deadline` passes
    /// (clock::time_point::max(): no deadline).
    void wait_until(clock::time_point deadline);

    /// Any thread: the driving thread's current or next wait returns at once.
    /// A no-op on the driving thread itself, which polls what it queued anyway.
    void wake() noexcept;

    /// Driving thread: a client makes a connection attempt, part of whose work
    /// does not wake wait_until(); poll at short intervals meanwhile.
    bool needs_looks() const;

    /// Clients registered now (for tests and measurements).
    size_t size() const;

private:
    // The loop of a client joins or leaves the set wait_until() sleeps on.
    void watch_loop(int fd);
    void unwatch_loop(int fd);

    mutable std::mutex m_mx;
    std::condition_variable m_polled;
    std::vector<ws_client_t*> m_clients; // guarded by m_mx
    ws_client_t* m_polling = nullptr;    // guarded by m_mx: the client poll_all is inside
    std::thread::id m_polling_thread{};  // guarded by m_mx
    std::atomic<std::thread::id> m_driving_thread{};
    int m_epoll = -1;   // the clients' loops (edge-triggered) and m_wake_fd
    int m_wake_fd = -1; // eventfd written by wake()
};
