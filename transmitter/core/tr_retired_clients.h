#pragma once
// Retired session clients of one transmitter, and their release off the audio
// thread.
//
// A client's destructor closes its connection and joins its threads, so it
// must never run on the audio thread nor on one of the client's own threads. A
// client retired from its own network thread is parked here with a countdown
// of audio blocks; the audio callback counts the blocks down (block_done), and
// a background releaser thread of this object destroys a client once its count
// has run out and nobody else holds it any more (an audio block or a network
// callback may still hold a copy for a moment; that copy must not become the
// last one).
//
// Threads: park and release_when_unused on any thread but the audio thread;
// block_done only on the audio thread (it try-locks and never allocates or
// frees); release_all on the owner's destruction.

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

    /// Destroys client on the calling thread as soon as the caller's reference
    /// is the only one (waiting at most `wait`); a client still shared after
    /// that is left to the releaser thread.
    void release_when_unused(std::shared_ptr<ws_client_t> client,
                             std::chrono::milliseconds wait = std::chrono::seconds(2));

    /// One audio block has passed. Audio thread: skips the block when the list
    /// is busy; wakes the releaser when a countdown runs out.
    void block_done() noexcept;

    /// Clients waiting to be destroyed.
    size_t parked() const;

    /// Stops the releaser and destroys every client still here, waiting for
    /// each to be unshared (at most a few seconds each), on the calling thread.
    void release_all();

private:
    void releaser_entry();

    mutable std::mutex mx;
    std::condition_variable cv;
    std::list<del_client_rec> del_clients; // guarded by mx
    bool stopping = false;                 // guarded by mx
    std::thread releaser;                  // started with the first parked client
};
