#pragma once
// Closes and destroys retired session clients on a thread of its own.
//
// A client's destructor joins its network thread, so it must run neither on
// the audio thread (which holds a copy for the length of a block) nor on the
// client's own network thread (whose events may drop a session); and the
// closing handshake with the relay must hold up neither the message thread nor
// a host removing the instance. Every reference the session core gives up goes
// here instead. The releaser keeps one reference per client (a further one
// handed in for the same client is let go at once: it is not the last). Once
// its reference is the only one left, nobody can reach the client any more: the
// releaser begins the close, lets the closing handshake run for the client's
// close grace at most and destroys the client then.
//
// Threads: release on any thread but the audio thread; release_all on the
// owner's destruction: it waits for no relay (a handshake still running is cut
// short) and returns as soon as the clients' loops have stopped.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ws_client_recv_t;

class rc_client_releaser_t
{
public:
    rc_client_releaser_t() = default;
    /// release_all().
    ~rc_client_releaser_t();

    rc_client_releaser_t(const rc_client_releaser_t&) = delete;
    rc_client_releaser_t& operator=(const rc_client_releaser_t&) = delete;

    /// Takes the caller's reference; an empty pointer is ignored.
    void release(std::shared_ptr<ws_client_recv_t> client);

    /// Clients not destroyed yet (closing ones among them).
    size_t pending() const;

    /// Stops the thread and destroys every client still here on the calling
    /// thread, once each is unshared, without waiting for a closing handshake.
    void release_all();

private:
    struct entry_t
    {
        std::shared_ptr<ws_client_recv_t> client;
        bool closing = false;
        std::chrono::steady_clock::time_point close_deadline{};
    };

    void releaser_entry();

    mutable std::mutex mx;
    std::condition_variable cv;
    std::vector<entry_t> clients; // guarded by mx
    bool stopping = false;        // guarded by mx
    std::thread releaser;         // started with the first client
};
