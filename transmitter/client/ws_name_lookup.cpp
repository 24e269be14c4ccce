#include "transmitter/client/ws_name_lookup.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "common/thread_name.h"

namespace
{
std::mutex g_test_lookup_mx;
ws_name_lookup_t::lookup_fn_t g_test_lookup; // guarded by g_test_lookup_mx
} // namespace

// What the thread shares with the service: it outlives the service when the thread is
// left to finish a lookup on its own.
struct ws_name_lookup_t::state_t
{
    struct request_t
    {
        std::string host;
        std::string port;
        std::shared_ptr<reply_to_t> reply_to;
        std::uint64_t id;
    };

    std::mutex mx;
    std::condition_variable wake;
    std::deque<request_t> queue; // guarded by mx
    bool stop = false;           // guarded by mx
    bool busy = false;           // guarded by mx: a lookup is in progress
};

std::shared_ptr<ws_name_lookup_t> ws_name_lookup_t::shared()
{
    static std::mutex s_mx;
    static std::weak_ptr<ws_name_lookup_t> s_lookup;
    std::lock_guard<std::mutex> lock(s_mx);
    std::shared_ptr<ws_name_lookup_t> lookup = s_lookup.lock();
    if (!lookup)
    {
        lookup = std::make_shared<ws_name_lookup_t>();
        s_lookup = lookup;
    }
    return lookup;
}

ws_name_lookup_t::ws_name_lookup_t() : m_state(std::make_shared<state_t>()) {}

ws_name_lookup_t::~ws_name_lookup_t()
{
    bool busy = false;
    {
        std::lock_guard<std::mutex> lock(m_state->mx);
        m_state->stop = true;
        m_state->queue.clear();
        busy = m_state->busy;
    }
    m_state->wake.notify_all();
    if (!m_thread.joinable())
        return;
    // A lookup cannot be cancelled: the thread finishes it on its own state and ends.
    if (busy || m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

void ws_name_lookup_t::look_up(std::string host, std::string port, std::shared_ptr<reply_to_t> reply_to,
                               std::uint64_t id)
{
    {
        std::lock_guard<std::mutex> lock(m_state->mx);
        m_state->queue.push_back({std::move(host), std::move(port), std::move(reply_to), id});
        if (!m_thread.joinable())
            m_thread = std::thread(&ws_name_lookup_t::run, m_state);
    }
    m_state->wake.notify_one();
}

ws_name_lookup_t::results_t ws_name_lookup_t::system_lookup(const std::string& host, const std::string& port,
                                                            boost::system::error_code& ec)
{
    // A synchronous lookup runs on the calling thread; asio starts no thread for it.
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    return resolver.resolve(host, port, ec);
}

void ws_name_lookup_t::set_lookup_for_tests(lookup_fn_t lookup)
{
    std::lock_guard<std::mutex> lock(g_test_lookup_mx);
    g_test_lookup = std::move(lookup);
}

void ws_name_lookup_t::run(const std::shared_ptr<state_t>& state)
{
    shared::set_current_thread_name("sv-tr-ws-lookup");
    std::unique_lock<std::mutex> lock(state->mx);
    while (true)
    {
        state->wake.wait(lock, [&] { return state->stop || !state->queue.empty(); });
        if (state->stop)
            return;
        state_t::request_t request = std::move(state->queue.front());
        state->queue.pop_front();
        state->busy = true;
        lock.unlock();

        lookup_fn_t lookup;
        {
            std::lock_guard<std::mutex> test_lock(g_test_lookup_mx);
            lookup = g_test_lookup;
        }
        boost::system::error_code ec;
        results_t results;
        try
        {
            results = lookup ? lookup(request.host, request.port, ec) : system_lookup(request.host, request.port, ec);
        }
        catch (const std::exception&)
        {
            ec = boost::asio::error::host_not_found;
        }
        try
        {
            std::lock_guard<std::mutex> reply_lock(request.reply_to->mx);
            if (request.reply_to->alive && request.reply_to->deliver)
                request.reply_to->deliver(request.id, ec, results);
        }
        catch (const std::exception&)
        {
            // Not delivered: the client's lookup time-out fails the attempt.
        }
        request.reply_to.reset();

        lock.lock();
        state->busy = false;
    }
}
