#pragma once
// ws_client_closer_t: lets retired session clients finish their closing handshake on a
// thread of its own, so that neither a host removing an instance nor the message thread
// changing a session waits for a relay.
//
// A client comes here after release_owner() (its owner may be gone by then). The closer
// runs its loop from then on, until the close is done or the client's close grace has
// passed, and destroys it once nobody else holds it (an audio block or the sender may hold
// a copy for a moment). A connection not yet open is dropped by the retirement, so such a
// client goes at once.
//
// The bundle has one closer (bundle()), made with the first retired client and ended with
// the module: its destructor, run when the module is unloaded, stops and joins the thread
// and destroys the clients still here without waiting for their handshakes, so that no code
// of the bundle runs after the unload.
//
// Threads: close() and pending() from any thread but the audio thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ws_client_t;

class ws_client_closer_t
{
public:
    /// The bundle's closer.
    static ws_client_closer_t& bundle();

    ws_client_closer_t() = default;
    /// Stops the thread; the closes still running are abandoned.
    ~ws_client_closer_t();

    ws_client_closer_t(const ws_client_closer_t&) = delete;
    ws_client_closer_t& operator=(const ws_client_closer_t&) = delete;

    /// Takes the caller's reference to a client whose owner was released; an empty pointer
    /// is ignored.
    void close(std::shared_ptr<ws_client_t> client);

    /// Clients not destroyed yet.
    size_t pending() const;

private:
    struct closing_t
    {
        std::shared_ptr<ws_client_t> client;
        std::chrono::steady_clock::time_point deadline;
    };

    void run();

    mutable std::mutex mx;
    std::condition_variable cv;
    std::vector<std::shared_ptr<ws_client_t>> waiting; // guarded by mx: handed over, not run yet
    bool stopping = false;                             // guarded by mx
    std::atomic<size_t> closing_now{0};                // the thread's own list
    std::thread thread;                                // guarded by mx: started with the first client
};
