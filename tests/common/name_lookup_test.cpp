// The lookup service: answers come back to whoever asked, and a lookup that never returns
// (name servers out of reach) holds up nobody and leaves none of our threads behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/name_lookup.h"
#include "tests/support/held_resolver.h"
#include "tests/support/silent_name_server.h"
#include "tests/support/thread_names.h"

using namespace std::chrono_literals;
using sonvia::test::threads_named;

namespace
{
// Collects the answers delivered to one client.
struct answers_t
{
    struct answer_t
    {
        std::uint64_t id;
        boost::system::error_code ec;
        std::vector<std::string> addresses;
    };

    std::shared_ptr<name_lookup_t::reply_to_t> reply_to = std::make_shared<name_lookup_t::reply_to_t>();
    std::mutex mx;
    std::condition_variable cv;
    std::vector<answer_t> got;

    answers_t()
    {
        reply_to->deliver =
            [this](std::uint64_t id, const boost::system::error_code& ec, const name_lookup_t::results_t& results)
        {
            answer_t answer{id, ec, {}};
            for (const auto& entry : results)
                answer.addresses.push_back(entry.endpoint().address().to_string());
            std::lock_guard<std::mutex> lock(mx);
            got.push_back(answer);
            cv.notify_all();
        };
    }
    bool wait_for(size_t count, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock<std::mutex> lock(mx);
        return cv.wait_for(lock, timeout, [&] { return got.size() >= count; });
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mx);
        return got.size();
    }
};

template <typename F>
std::chrono::milliseconds time_of(F&& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}
} // namespace

// Names the hosts file knows and numeric addresses are answered by the C library's resolver,
// each to the id it was asked with.
TEST(name_lookup, the_system_resolver_answers_each_lookup_to_its_id)
{
    struct case_t
    {
        const char* host;
        const char* port;
        const char* one_of_the_addresses;
    };
    const case_t cases[] = {
        {"localhost", "443", "127.0.0.1"},
        {"127.0.0.1", "8080", "127.0.0.1"},
        {"::1", "80", "::1"},
    };
    answers_t answers;
    auto lookup = std::make_shared<name_lookup_t>();
    std::uint64_t id = 0;
    for (const auto& c : cases)
        lookup->look_up(c.host, c.port, answers.reply_to, ++id);
    ASSERT_TRUE(answers.wait_for(std::size(cases)));

    std::lock_guard<std::mutex> lock(answers.mx);
    for (const auto& answer : answers.got)
    {
        ASSERT_GE(answer.id, 1u);
        ASSERT_LE(answer.id, std::size(cases));
        const case_t& c = cases[answer.id - 1];
        EXPECT_FALSE(answer.ec) << c.host << ": " << answer.ec.message();
        EXPECT_NE(std::find(answer.addresses.begin(), answer.addresses.end(), c.one_of_the_addresses),
                  answer.addresses.end())
            << c.host;
    }
    EXPECT_EQ(threads_named("sv-lookup"), 1);
}

// A client that has gone (alive cleared) gets no answer; the service's thread ends with it.
TEST(name_lookup, answers_to_a_gone_client_are_dropped_and_the_thread_ends_with_the_service)
{
    sonvia::test::held_resolver_scope_t held;
    answers_t staying;
    answers_t gone;
    auto lookup = std::make_shared<name_lookup_t>();
    lookup->look_up("relay.example.test", "443", staying.reply_to, 1);
    lookup->look_up("relay.example.test", "443", gone.reply_to, 2);
    ASSERT_TRUE(held.resolver->wait_started(2));
    {
        std::lock_guard<std::mutex> lock(gone.reply_to->mx);
        gone.reply_to->alive = false;
    }
    held.resolver->answer_all();
    ASSERT_TRUE(staying.wait_for(1));
    EXPECT_EQ(staying.got[0].addresses, std::vector<std::string>{"127.0.0.1"});
    lookup.reset();
    EXPECT_EQ(gone.count(), 0u);
    EXPECT_EQ(threads_named("sv-lookup"), 0);
}

// The service given up while its lookups are still waiting (the resolver's own or the C
// library's, with a name server that never answers): destruction returns at once, no thread
// of ours is left, and nothing is ever delivered.
TEST(name_lookup, a_service_with_lookups_pending_goes_at_once_and_never_answers)
{
    {
        sonvia::test::held_resolver_scope_t held;
        answers_t answers;
        auto lookup = std::make_shared<name_lookup_t>();
        for (std::uint64_t id = 1; id <= 3; ++id)
            lookup->look_up("relay.example.test", "443", answers.reply_to, id);
        ASSERT_TRUE(held.resolver->wait_started(3));
        EXPECT_LT(time_of([&] { lookup.reset(); }), 1000ms);
        EXPECT_EQ(threads_named("sv-lookup"), 0);
        EXPECT_EQ(held.resolver->abandoned_count(), 3);
        held.resolver->answer_all();
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(answers.count(), 0u);
    }

    // The C library's resolver, in a child whose name server never answers. (Under
    // ThreadSanitizer the service looks names up on its own thread.)
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the C library's asynchronous resolver is not used under ThreadSanitizer";
#endif
    const int code = sonvia::test::run_with_silent_name_server(
        []
        {
            answers_t answers;
            auto lookup = std::make_shared<name_lookup_t>();
            for (std::uint64_t id = 1; id <= 3; ++id)
                lookup->look_up("relay" + std::to_string(id) + ".sonvia-lookup.test", "443", answers.reply_to, id);
            std::this_thread::sleep_for(300ms);
            if (answers.count() != 0)
                return 1; // the name server was not silent
            if (time_of([&] { lookup.reset(); }) >= 1000ms)
                return 2;
            if (threads_named("sv-lookup") != 0)
                return 3;
            std::this_thread::sleep_for(100ms);
            return answers.count() == 0 ? 0 : 4;
        });
    if (code == sonvia::test::c_silent_dns_unavailable)
        GTEST_SKIP() << "no private mount namespace here (needs root)";
    EXPECT_EQ(code, 0) << "1 answered, 2 slow to go, 3 thread left, 4 answered after going";
}
