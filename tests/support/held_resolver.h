#pragma once
// A name resolver for tests that holds every lookup unanswered until the test answers it,
// as name servers out of reach do. It runs no thread of its own: installed with
// name_lookup_t::set_resolver_for_tests, it stands in for the C library's resolver.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/name_lookup.h"

namespace sonvia::test
{
class held_resolver_t final : public name_lookup_t::resolver_t
{
public:
    struct lookup_t
    {
        std::string host;
        std::string port;
    };

    void* start(const std::string& host, const std::string& port) override
    {
        std::lock_guard<std::mutex> lock(m_mx);
        auto* lookup = new lookup_t{host, port};
        m_pending.insert(lookup);
        ++m_started;
        m_cv.notify_all();
        return lookup;
    }
    bool answered(void* token, boost::system::error_code& ec, name_lookup_t::results_t& results) override
    {
        std::lock_guard<std::mutex> lock(m_mx);
        if (!m_answer_all)
            return false;
        auto* lookup = static_cast<lookup_t*>(token);
        // Answered with the loopback address, as a name the hosts file knows.
        const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"),
                                                static_cast<unsigned short>(std::stoi(lookup->port)));
        results = name_lookup_t::results_t::create(at, lookup->host, lookup->port);
        ec = {};
        m_pending.erase(lookup);
        delete lookup;
        ++m_answered;
        return true;
    }
    void abandon(void* token) override
    {
        std::lock_guard<std::mutex> lock(m_mx);
        auto* lookup = static_cast<lookup_t*>(token);
        m_pending.erase(lookup);
        delete lookup;
        ++m_abandoned;
    }

    /// Answers every lookup, held or still to come.
    void answer_all()
    {
        std::lock_guard<std::mutex> lock(m_mx);
        m_answer_all = true;
        m_cv.notify_all();
    }
    bool wait_started(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(m_mx);
        return m_cv.wait_for(lock, timeout, [&] { return m_started >= count; });
    }
    int pending() const
    {
        std::lock_guard<std::mutex> lock(m_mx);
        return int(m_pending.size());
    }
    int answered_count() const
    {
        std::lock_guard<std::mutex> lock(m_mx);
        return m_answered;
    }
    int abandoned_count() const
    {
        std::lock_guard<std::mutex> lock(m_mx);
        return m_abandoned;
    }

private:
    mutable std::mutex m_mx;
    std::condition_variable m_cv;
    std::set<lookup_t*> m_pending;
    bool m_answer_all = false;
    int m_started = 0;
    int m_answered = 0;
    int m_abandoned = 0;
};

/// Installs a held resolver for the life of the object.
struct held_resolver_scope_t
{
    std::shared_ptr<held_resolver_t> resolver = std::make_shared<held_resolver_t>();
    held_resolver_scope_t() { name_lookup_t::set_resolver_for_tests(resolver); }
    ~held_resolver_scope_t() { name_lookup_t::set_resolver_for_tests(nullptr); }
    held_resolver_scope_t(const held_resolver_scope_t&) = delete;
    held_resolver_scope_t& operator=(const held_resolver_scope_t&) = delete;
};
} // namespace sonvia::test
