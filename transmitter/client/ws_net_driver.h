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
// connection is not open: the name lookup's answer, TCP connect, TLS handshake and
// WebSocket upgrade, and the opening sequence with the encoder it builds. Once
// the connection is open the client goes to the driving thread; when it closes,
// back. So a connection being made (a few milliseconds of key exchange and
// certificate checks) never holds up the driving thread, which sends every
// client's blocks. A client moves only between two polls, so its loop still
// never runs on two threads at once. Without that thread, the driving thread
// runs every loop.
//
// Threads: add() and remove() from any thread. poll_all() and poll() from one
// thread only, the driving thread; remove() called elsewhere waits while a
// poll is inside the client being removed, so once it returns the client is
// never polled again. add() never waits for a poll.

#include <cstddef>
#include <memory>
#include <thread>

class ws_client_t;

class ws_net_driver_t
{
public:
    enum class setup_t
    {
        on_driving_thread, ///< the driving thread runs every client's loop
        own_thread,        ///< connections are made on the driver's set-up thread
    };

    explicit ws_net_driver_t(setup_t setup = setup_t::on_driving_thread);
    /// Ends the set-up thread (detached instead when this runs on it). Every client has
    /// left by then (each holds the driver).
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

    /// Clients registered now (for tests and measurements).
    size_t size() const;

private:
    // The clients and the polling state. The set-up thread shares it, so that when the
    // driver goes on that very thread (its last holder let go inside a poll there), the
    // thread ends the pass it is in on state that still exists, and then ends.
    struct core_t;

    const std::shared_ptr<core_t> m_core;
    std::thread m_setup_thread;
};
