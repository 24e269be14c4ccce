#pragma once
// ws_name_lookup_t: the one thread of the bundle that looks up the relays' names
// ("sv-tr-ws-lookup"), for every session client in the process.
//
// A name lookup (getaddrinfo) cannot be cancelled and, with the name servers out of reach,
// can take tens of seconds. Done on the thread that runs a client's loop, it would hold up
// that client's destruction (and, on the network driver's set-up thread, every other
// client's connections) that long. So a client hands the name to this thread and goes on;
// the answer comes back to the client's own loop, and the client's lookup time-out, armed
// before the name is handed over, still bounds the wait. A client that goes while its name
// is being looked up never waits for it: the answer is dropped.
//
// One thread for all clients, started with the first lookup and sleeping while there is
// nothing to look up; it ends when the last client lets go of the service (a lookup still
// running then finishes on its own, without holding up whoever let go).
//
// Threads: look_up() from any thread; the reply runs on the lookup thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

class ws_name_lookup_t
{
public:
    using results_t = boost::asio::ip::tcp::resolver::results_type;
    using lookup_fn_t =
        std::function<results_t(const std::string& host, const std::string& port, boost::system::error_code& ec)>;

    /// Where the answers of one client go. The lookup thread calls `deliver` under `mx`,
    /// and only while `alive`: the client clears `alive` under `mx` before it goes.
    struct reply_to_t
    {
        std::mutex mx;
        bool alive = true; // guarded by mx
        std::function<void(std::uint64_t id, const boost::system::error_code& ec, const results_t& results)> deliver;
    };

    /// The bundle's service, made on first use and kept while anyone holds it.
    static std::shared_ptr<ws_name_lookup_t> shared();

    ws_name_lookup_t();
    /// Ends the thread without waiting for a lookup in progress (or detaches it, when the
    /// last holder lets go on the lookup thread itself).
    ~ws_name_lookup_t();
    ws_name_lookup_t(const ws_name_lookup_t&) = delete;
    ws_name_lookup_t& operator=(const ws_name_lookup_t&) = delete;

    /// Queues the lookup of host:port; its answer goes to `reply_to` with `id`.
    void look_up(std::string host, std::string port, std::shared_ptr<reply_to_t> reply_to, std::uint64_t id);

    /// The lookup the thread does: getaddrinfo through asio, on the calling thread.
    static results_t system_lookup(const std::string& host, const std::string& port, boost::system::error_code& ec);
    /// Tests: replaces the lookup the thread does (null restores system_lookup).
    static void set_lookup_for_tests(lookup_fn_t lookup);

private:
    struct state_t;
    static void run(const std::shared_ptr<state_t>& state);

    const std::shared_ptr<state_t> m_state;
    std::thread m_thread; // guarded by m_state's mutex: started by the first look_up
};
