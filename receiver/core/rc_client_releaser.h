#pragma once
// Destroys retired session clients on a thread of its own.
//
// A client's destructor closes its connection and joins its network thread, so
// it must run neither on the audio thread (which holds a copy for the length
// of a block) nor on the client's own network thread (whose events may drop a
// session). Every reference the session core gives up goes here instead; the
// releaser destroys a client once its own reference is the last one.
//
// Threads: release on any thread but the audio thread; release_all on the
// owner's destruction (it waits for the clients to go).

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

    /// Clients waiting to be destroyed.
    size_t pending() const;

    /// Stops the thread and destroys every client still here on the calling
    /// thread, once each is unshared.
    void release_all();

private:
    void releaser_entry();

    mutable std::mutex mx;
    std::condition_variable cv;
    std::vector<std::shared_ptr<ws_client_recv_t>> clients; // guarded by mx
    bool stopping = false;                                  // guarded by mx
    std::thread releaser;                                   // started with the first client
};
