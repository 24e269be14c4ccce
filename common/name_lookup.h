#pragma once
// name_lookup_t: the one thread of a bundle that looks up host names ("sv-lookup"), for every
// WebSocket client of both engines and for the HTTP requests.
//
// A name lookup cannot be stopped once it runs and, with the name servers out of reach, takes
// the resolver's time-out (5 to 30 s). A host may remove an instance or unload the bundle at
// any moment, and no code of the bundle may run after that: so no thread of ours ever sits in
// a lookup. The lookups are handed to the C library's asynchronous resolver (getaddrinfo_a),
// whose helper threads run only C library code; this thread starts them and waits for their
// answers. When the service goes it joins its thread at once and gives up every unanswered
// lookup: one still in the resolver's queue is cancelled, one a helper is working on is left
// to it. What such a helper may still write to (the request record, the name and the hints)
// is deliberately never freed, so nothing of ours is touched after the bundle is gone.
//
// The thread is started by the first lookup, sleeps while there is nothing to look up and,
// while a lookup is unanswered, looks for its answer 50 times a second. (The C library's own
// wait for answers, gai_suspend, must not be used with a time-out: an answer that comes as
// the time-out ends may be reported into the waiter's stack after it has returned.) A new
// lookup and the service's end wake it at once. The service ends when its last holder lets
// go.
//
// Threads: look_up() from any thread; answers are delivered on the lookup thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

class name_lookup_t
{
public:
    using results_t = boost::asio::ip::tcp::resolver::results_type;

    /// Where the answers of one client go. The lookup thread calls `deliver` under `mx`, and
    /// only while `alive`: the client clears `alive` under `mx` before it goes.
    struct reply_to_t
    {
        std::mutex mx;
        bool alive = true; // guarded by mx
        std::function<void(std::uint64_t id, const boost::system::error_code& ec, const results_t& results)> deliver;
    };

    /// How lookups are made: the C library's asynchronous resolver, or a test's. A resolver
    /// never blocks its caller; its tokens belong to it.
    class resolver_t
    {
    public:
        virtual ~resolver_t() = default;
        /// Starts looking up host:port (TCP addresses); returns the lookup's token.
        virtual void* start(const std::string& host, const std::string& port) = 0;
        /// True once `token` is answered: the answer is in ec and results, the token is gone.
        virtual bool answered(void* token, boost::system::error_code& ec, results_t& results) = 0;
        /// Gives `token` up: its answer is never read, the token is gone. Never waits.
        virtual void abandon(void* token) = 0;
    };

    /// The bundle's service, made on first use and kept while anyone holds it.
    static std::shared_ptr<name_lookup_t> shared();

    name_lookup_t();
    /// Returns at once: joins the thread (which waits on no lookup) and gives up every
    /// unanswered lookup; their answers are never delivered.
    ~name_lookup_t();
    name_lookup_t(const name_lookup_t&) = delete;
    name_lookup_t& operator=(const name_lookup_t&) = delete;

    /// Queues the lookup of host:port; its answer goes to `reply_to` with `id`.
    void look_up(std::string host, std::string port, std::shared_ptr<reply_to_t> reply_to, std::uint64_t id);

    /// The C library's asynchronous resolver, shared by every service.
    static std::shared_ptr<resolver_t> system_resolver();
    /// Tests: lookups started from now on use `resolver` (null restores the system's).
    static void set_resolver_for_tests(std::shared_ptr<resolver_t> resolver);

private:
    struct state_t;
    void run();

    const std::unique_ptr<state_t> m_state;
    std::thread m_thread; // guarded by m_state's mutex: started by the first look_up
};
