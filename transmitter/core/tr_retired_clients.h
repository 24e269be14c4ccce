#pragma once
// Retired session clients of one transmitter, and their release off the audio
// thread.
//
// A client is never destroyed on the audio thread nor on one of its own
// threads, and letting it go never waits for the relay: a released client
// lets go of its owner (ws_client_t::release_owner) and goes to the bundle's
// closer (ws_client_closer_t), which lets its closing handshake finish on a
// thread of its own and destroys it once nobody else holds it. A client
// retired from its own network thread is parked here with a countdown of audio
// blocks first; the audio callback counts the blocks down (block_done), and a
// background releaser thread of this object hands a client to the closer once
// its count has run out.
//
// Threads: park and release on any thread but the audio thread and the
// client's own; block_done only on the audio thread (it try-locks and never
// allocates or frees); release_all on the owner's destruction.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

class ws_client_t;

class tr_retired_clients_t
{
public:
    /// Audio blocks a parked client survives.
    static constexpr int32_t c_countdown_blocks = 16;

    struct del_client_rec
    {
        int32_t countdown = c_countdown_blocks;
        std::shared_ptr<ws_client_t> client;
    };

    tr_retired_clients_t() = default;
    /// release_all().
    ~tr_retired_clients_t();

    tr_retired_clients_t(const tr_retired_clients_t&) = delete;
    tr_retired_clients_t& operator=(const tr_retired_clients_t&) = delete;

    /// Parks a retired client for `countdown` audio blocks.
    void park(std::shared_ptr<ws_client_t> client, int32_t countdown = c_countdown_blocks);

    /// Lets go of the client now: it no longer calls its owner once this returns,
    /// and its close finishes at the closer. Waits for no relay.
    void release(std::shared_ptr<ws_client_t> client);

    /// One audio block has passed. Audio thread: skips the block when the list
    /// is busy; wakes the releaser when a countdown runs out.
    void block_done() noexcept;

    /// Clients waiting to be destroyed.
    size_t parked() const;

    /// Stops the releaser and releases every client still here, whatever its
    /// countdown: none of them calls the owner once this returns.
    void release_all();

private:
    void releaser_entry();

    mutable std::mutex mx;
    std::condition_variable cv;
    std::list<del_client_rec> del_clients; // guarded by mx
    bool stopping = false;                 // guarded by mx
    std::thread releaser;                  // started with the first parked client
};
