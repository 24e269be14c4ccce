#pragma once
// ws_net_driver_t: runs the network loops of many session clients from one
// thread that its owner drives, instead of one network thread per client.
//
// A client made with a driver in its options registers here when its
// transmission starts and leaves in its destructor. The driving thread calls
// poll_all() now and then (incoming messages, pings, closes) and poll() for one
// client right after handing it frames, so those frames are written on the
// driving thread at once: no other thread has to be woken for them.
//
// Connection set-up: made with `setup_t::own_thread`, the driver also has a
// set-up thread ("sv-tr-ws-setup"), which runs the loop of every client whose
// connection is not open: the name lookup, TCP connect, TLS handshake and
// WebSocket upgrade, and the opening sequence with the encoder it builds. Once
// the connection is open the client goes to the driving thread; when it closes,
// back. So a connection being made (a few milliseconds of key exchange and
// certificate checks) never holds up the driving thread, which sends every
// client's blocks. A client moves only between two polls, so its loop still
// never runs on two threads at once. Without that thread, the driving thread
// runs every loop.
//
// Sleeping: between polls the driving thread can sleep in wait_until() until
// one of the loops it runs has work: a socket or timer of a loop makes it
// return (see asio_loop_fd), and so does wake(). A client calls work_queued()
// whenever it queues work for its loop from another thread (asio does not
// signal that work to a loop nobody is inside). The set-up thread sleeps the
// same way on the loops of its clients, and not at all while it has none. So
// an idle connection, open or waiting to reconnect, costs no wake-ups. Only
// while a client makes a connection attempt must its thread look on its own
// (needs_looks() for the driving thread; the set-up thread does so itself):
// the name lookup's result is queued from outside the loop, which nothing here
// hears.
//
// Threads: add() and remove() from any thread. poll_all(), poll(),
// wait_until() and needs_looks() from one thread only, the driving thread;
// remove() called elsewhere waits while a poll is inside the client being
// removed, so once it returns the client is never polled again. add() never
// waits for a poll. wake() and work_queued() from any thread, the audio thread
// included: they never block or allocate.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

class ws_client_t;

class ws_net_driver_t
{
public:
    using clock = std::chrono::steady_clock;

    enum class setup_t
    {
        on_driving_thread, ///< the driving thread runs every client's loop
        own_thread,        ///< connections are made on the driver's set-up thread
    };

    explicit ws_net_driver_t(setup_t setup = setup_t::on_driving_thread);
    /// Ends the set-up thread. Every client has left by then (each holds the driver).
    ~ws_net_driver_t();
    ws_net_driver_t(const ws_net_driver_t&) = delete;
    ws_net_driver_t& operator=(const ws_net_driver_t&) = delete;

    void add(ws_client_t& client);
    void remove(ws_client_t& client);

    /// Driving thread: runs the ready network work of every registered client
    /// whose connection is open (every client without a set-up thread) once,
    /// without waiting for any.
    void poll_all();
    /// Driving thread: the same for one client, when it is registered here and
    /// the driving thread runs it now.
    void poll(ws_client_t& client);

    /// Driving thread: sleeps until a loop it runs has work ready, wake() was
    /// called (since the last return), or `deadline` passes
    /// (clock::time_point::max(): no deadline).
    void wait_until(clock::time_point deadline);

    /// Any thread: the driving thread's current or next wait returns at once.
    /// A no-op on the driving thread itself, which polls what it queued anyway.
    void wake() noexcept;

    /// Any thread: a client queued work for its loop; wakes whichever thread may
    /// run it (not the caller itself).
    void work_queued() noexcept;

    /// Driving thread: a client it runs makes a connection attempt, part of whose
    /// work does not wake wait_until(); poll at short intervals meanwhile.
    bool needs_looks() const;

    /// Clients registered now (for tests and measurements).
    size_t size() const;

private:
    struct entry_t
    {
        ws_client_t* client;
        int loop_fd;     // the client's loop, watched by the thread that runs it
        bool setting_up; // run by the set-up thread
    };

    // Caller holds m_mx through `lock`, which is released while the client runs; `polling`
    // names the client meanwhile. Returns the handlers run.
    size_t poll_locked(std::unique_lock<std::mutex>& lock, ws_client_t& client, ws_client_t*& polling);
    // Caller holds m_mx and nobody polls `e.client`: the thread that runs it from now on.
    // `fresh`: the entry was just added and its loop is watched by neither thread yet.
    void place(entry_t& e, bool fresh);
    void setup_thread_run();

    // Platform layer (ws_net_driver_wait.linux.cpp): the wait descriptors of both threads.
    void open_waits();
    void close_waits() noexcept;
    static void watch_loop(int epoll, int fd);
    static void unwatch_loop(int epoll, int fd);
    static void signal(int wake_fd) noexcept;
    // Sleeps on `epoll` (which holds `wake_fd`) until it has an event or `deadline` passes.
    static void wait_on(int epoll, int wake_fd, clock::time_point deadline);

    const bool m_own_setup;
    mutable std::mutex m_mx;
    std::condition_variable m_polled;
    std::vector<entry_t> m_clients;         // guarded by m_mx
    ws_client_t* m_polling = nullptr;       // guarded by m_mx: the client the driving thread is inside
    ws_client_t* m_setup_polling = nullptr; // guarded by m_mx: the client the set-up thread is inside
    std::thread::id m_polling_thread{};     // guarded by m_mx
    bool m_stop = false;                    // guarded by m_mx
    std::atomic<std::thread::id> m_driving_thread{};
    std::atomic<size_t> m_setting_up{0}; // clients run by the set-up thread (written under m_mx)
    int m_epoll = -1;                    // the driving thread's loops (edge-triggered) and m_wake_fd
    int m_wake_fd = -1;                  // eventfd written by wake()
    int m_setup_epoll = -1;              // the set-up thread's loops and m_setup_wake_fd
    int m_setup_wake_fd = -1;            // eventfd: a client came, work was queued, or stop
    std::thread m_setup_thread;
};
