// ws_client_t run by a ws_net_driver_t instead of a network thread of its own: nothing moves
// without polls, a poll after sending writes the frame, the destructor closes by itself,
// removal waits for (or, on the driving thread, steps out of) a poll in progress, a
// driving thread that sleeps between polls is woken by what its clients have to do and by
// nothing else, and a released client closes at the closer without holding up its owner.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/silent_listener.h"
#include "tests/support/thread_names.h"
#include "tests/support/thread_wakeups.h"
#include "tests/transmitter/client/ws_client_fixture.h"
#include "tests/support/held_resolver.h"
#include "transmitter/client/ws_client_closer.h"
#include "transmitter/client/ws_net_driver.h"

using namespace std::chrono_literals;
using sonvia::test::thread_named;

namespace
{

// Threads of the process but the C library's lookup helpers, which run none of our code.
size_t thread_count()
{
    const auto names = sonvia::test::thread_names();
    return size_t(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n != "libc-lookup"; }));
}

// Polls every client of a driver every couple of milliseconds, as the sender thread does.
class driving_thread_t
{
public:
    explicit driving_thread_t(ws_net_driver_t& driver)
        : m_thread(
              [this, &driver]
              {
                  while (!m_stop.load())
                  {
                      driver.poll_all();
                      std::this_thread::sleep_for(2ms);
                  }
              })
    {
    }
    ~driving_thread_t() { stop(); }

    std::thread::id id() const { return m_id; }
    void stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    const std::thread::id m_id = m_thread.get_id();
};

// Holds whoever enters until released (at the latest when it goes out of scope).
class gate_t
{
public:
    ~gate_t() { release(); }

    void enter()
    {
        std::unique_lock<std::mutex> lock(m_mx);
        m_entered = true;
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return m_released; });
    }
    bool wait_entered(std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock<std::mutex> lock(m_mx);
        return m_cv.wait_for(lock, timeout, [this] { return m_entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mx);
        m_released = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mx;
    std::condition_variable m_cv;
    bool m_entered = false;
    bool m_released = false;
};

bool has_text(const fake_relay_t& relay, const std::string& text)
{
    const auto texts = relay.texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

std::string mark(const std::string& from)
{
    return R"({"message_type":"p2s_test_mark","from":")" + from + R"("})";
}

// Polls, then sleeps until the driver has work (looking every 5 ms only while it asks
// for that), as the sender thread does while nothing streams; counts its passes.
class sleeping_driver_t
{
public:
    explicit sleeping_driver_t(ws_net_driver_t& driver)
        : m_driver(driver),
          m_thread(
              [this]
              {
                  while (!m_stop.load())
                  {
                      m_driver.poll_all();
                      m_passes.fetch_add(1);
                      const auto now = std::chrono::steady_clock::now();
                      m_driver.wait_until(m_driver.needs_looks() ? now + 5ms
                                                                 : std::chrono::steady_clock::time_point::max());
                  }
              })
    {
    }
    ~sleeping_driver_t()
    {
        m_stop.store(true);
        m_driver.wake();
        m_thread.join();
    }
    int passes() const { return m_passes.load(); }

private:
    ws_net_driver_t& m_driver;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_passes{0};
    std::thread m_thread;
};

class ws_client_driven_test : public ws_client_test
{
protected:
    void SetUp() override
    {
        ws_client_test::SetUp();
        options.net_driver = driver;
    }

    const std::shared_ptr<ws_net_driver_t> driver = std::make_shared<ws_net_driver_t>();
};

} // namespace

TEST_F(ws_client_driven_test, moves_only_when_polled_and_a_poll_after_sending_writes_the_frame)
{
    auto client = start_client();
    EXPECT_EQ(driver->size(), 1u);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(relay->server_names().empty()); // not even a TLS handshake
    EXPECT_FALSE(client->connected.load());
    EXPECT_FALSE(thread_named("sv-tr-ws-net"));

    std::mutex callers_mx;
    std::vector<std::thread::id> callers; // of connection_status_changed
    owner.set_hook(
        [&](const std::string& call)
        {
            if (call == "connection_status_changed")
            {
                std::lock_guard<std::mutex> lock(callers_mx);
                callers.push_back(std::this_thread::get_id());
            }
        });
    driving_thread_t driving(*driver);
    ASSERT_TRUE(wait_connected(client));
    ASSERT_TRUE(relay->wait_until([](const fake_relay_t& r) { return r.texts().size() >= 7; }));
    EXPECT_EQ(types_of(relay->frames(), 0),
              (std::vector<std::string>{"p2s_output", "p2s_transport", "p2s_session_name", "p2s_latency",
                                        "p2s_chat_request_authorization", "p2s_disable_remote_recorder", "p2s_mute"}));
    ASSERT_TRUE(owner.wait_for([&] { return owner.count("connection_status_changed") == 1; }));
    {
        std::lock_guard<std::mutex> lock(callers_mx);
        EXPECT_EQ(callers, std::vector<std::thread::id>{driving.id()});
    }
    EXPECT_FALSE(thread_named("sv-tr-ws-net"));

    // From now on this thread drives: a frame waits for the poll that follows it, and that
    // one poll writes it.
    driving.stop();
    const auto hdl = client->current_hdl();
    const std::string bytes("\x01\x00\x02", 3);
    for (const bool binary : {false, true})
    {
        SCOPED_TRACE(binary ? "binary" : "text");
        const size_t before = relay->frames().size();
        const auto ec =
            binary ? client->send_binary(hdl, bytes.data(), bytes.size()) : client->send_text(hdl, mark("t"));
        ASSERT_FALSE(ec) << ec.message();
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(relay->frames().size(), before);
        client->poll_network();
        ASSERT_TRUE(relay->wait_until([&](const fake_relay_t& r) { return r.frames().size() == before + 1; }, 5s));
        EXPECT_EQ(relay->frames().back().binary, binary);
        EXPECT_EQ(relay->frames().back().payload, binary ? bytes : mark("t"));
    }
}

// Nobody polls any more: the destructor runs what is left (the close, or the end of the
// loop) itself, and returns as soon as that is done rather than after the whole grace.
TEST_F(ws_client_driven_test, destruction_without_polls_finishes_the_close_itself)
{
    options.close_grace = 6s;
    const struct
    {
        const char* name;
        bool connect;
        bool lose_relay; // the relay goes away: the client waits to reconnect
    } cases[] = {
        {"never polled", false, false},
        {"connected", true, false},
        {"waiting to reconnect", true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        relay = std::make_unique<fake_relay_t>(fake_relay_t::options_t{trusted_ca().issue()});
        point_owner_at(relay->host());
        owner.clear();
        options.reconnect_delay = c.lose_relay ? 30s : 100ms;
        auto client = start_client();
        if (c.connect)
        {
            driving_thread_t driving(*driver);
            ASSERT_TRUE(wait_connected(client));
            if (c.lose_relay)
            {
                relay->stop();
                ASSERT_TRUE(owner.wait_for([&] { return owner.count("connection_status_changed") == 2; }));
            }
        }

        const auto start = std::chrono::steady_clock::now();
        client.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, options.close_grace / 3);
        EXPECT_EQ(driver->size(), 0u);
        if (c.connect && !c.lose_relay)
        {
            ASSERT_TRUE(relay->wait_until([](const fake_relay_t& r) { return r.handshakes()[0].closed; }));
            EXPECT_EQ(relay->handshakes()[0].close_code, 1000);
            EXPECT_EQ(relay->handshakes()[0].close_reason, "ws_client_t destroyed");
        }
        // The connect still queued when it was destroyed never went out.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(relay->server_names().size(), c.connect ? 1u : 0u);
    }
}

TEST_F(ws_client_driven_test, removal_from_another_thread_waits_for_the_poll_in_progress)
{
    // Short, so that a destructor that did not wait would be over long before the poll ends
    // (the held handler keeps the connection's strand, so the close itself could not run).
    options.close_grace = 100ms;
    driving_thread_t driving(*driver);
    gate_t gate; // declared after the driving thread: released before it is joined
    auto client = start_client();
    ASSERT_TRUE(wait_connected(client));

    // The next message holds the driving thread inside this client's poll.
    owner.set_hook(
        [&](const std::string& call)
        {
            if (call == "s2p_latency 3")
                gate.enter();
        });
    relay->send_text(R"({"message_type":"s2p_latency","latency":3.0})");
    ASSERT_TRUE(gate.wait_entered());

    std::atomic<bool> destroyed{false};
    std::thread destroyer(
        [&]
        {
            client.reset();
            destroyed.store(true);
        });
    // It has left the driver's list and now waits for the poll to end.
    EXPECT_TRUE(eventually([&] { return driver->size() == 0; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(destroyed.load());

    gate.release();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(owner.count("s2p_latency 3"), 1u);
    EXPECT_TRUE(relay->wait_until([](const fake_relay_t& r) { return r.handshakes()[0].closed; }));
}

// A client leaves the driver from inside a pass (on the driving thread): no wait for the
// poll it is in, the pass goes on with every client still registered after the one being
// polled, and the one that left is not polled again. Each client that must be polled in
// the rest of the pass gets a frame queued from inside the hook; nobody polls afterwards,
// so only that pass can write it.
TEST_F(ws_client_driven_test, removal_during_a_pass_on_the_driving_thread_lets_the_pass_go_on)
{
    const struct
    {
        const char* name;
        int polled;   // whose handler runs the removal
        int leaving;  // the client that leaves
        bool destroy; // destroyed (its last reference dropped) rather than only removed
    } cases[] = {
        {"itself", 0, 0, false},
        {"itself in the middle", 1, 1, false},
        {"one polled before it", 1, 0, false},
        {"one after it, destroyed", 0, 1, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        relay = std::make_unique<fake_relay_t>(fake_relay_t::options_t{trusted_ca().issue()});
        fake_ws_owner_t owners[3];
        std::shared_ptr<ws_client_t> clients[3];
        for (int i = 0; i < 3; ++i)
        {
            point_at(owners[i], relay->host());
            clients[i] = start_client(owners[i]);
        }
        ASSERT_EQ(driver->size(), 3u);
        const auto poll_until = [&](const std::function<bool()>& done)
        {
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (!done() && std::chrono::steady_clock::now() < until)
            {
                driver->poll_all();
                std::this_thread::sleep_for(2ms);
            }
            return done();
        };
        ASSERT_TRUE(poll_until(
            [&]
            {
                return relay->open_connections() == 3 && std::all_of(std::begin(clients), std::end(clients),
                                                                     [](const auto& x) { return x->connected.load(); });
            }));

        ws_client_t* const leaving = clients[c.leaving].get();
        std::atomic<bool> hooked{false};
        owners[c.polled].set_hook(
            [&](const std::string& call)
            {
                if (call != "s2p_latency 4" || hooked.exchange(true))
                    return;
                if (c.destroy)
                    clients[c.leaving].reset();
                else
                    driver->remove(*leaving);
                for (int i = c.polled + 1; i < 3; ++i)
                    if (i != c.leaving)
                        clients[i]->send_text(clients[i]->current_hdl(), mark(std::to_string(i)));
            });
        relay->send_text(R"({"message_type":"s2p_latency","latency":4.0})");
        ASSERT_TRUE(poll_until([&] { return hooked.load(); }));
        EXPECT_EQ(driver->size(), 2u);
        for (int i = c.polled + 1; i < 3; ++i)
        {
            if (i == c.leaving)
                continue;
            const std::string expected = mark(std::to_string(i));
            EXPECT_TRUE(relay->wait_until([&](const fake_relay_t& r) { return has_text(r, expected); }, 5s))
                << "client " << i << " was not polled in the rest of the pass";
        }
        if (c.destroy)
        {
            ASSERT_TRUE(relay->wait_until(
                [](const fake_relay_t& r)
                {
                    const auto h = r.handshakes();
                    return std::any_of(h.begin(), h.end(), [](const auto& x) { return x.closed; });
                }));
        }
        else
        {
            // Never polled again: what it sends now stays queued.
            clients[c.leaving]->send_text(clients[c.leaving]->current_hdl(), mark("left"));
            for (int n = 0; n < 50; ++n)
            {
                driver->poll_all();
                std::this_thread::sleep_for(2ms);
            }
            EXPECT_FALSE(has_text(*relay, mark("left")));
        }
        for (auto& client : clients)
            client.reset();
        EXPECT_EQ(driver->size(), 0u);
    }
}

// Connections are made on the driver's set-up thread and run on the driving thread once
// open: the opening (TLS handshake, opening sequence) never runs on the driving thread,
// what arrives on an open connection always does, and a reconnect is made on the set-up
// thread again.
TEST_F(ws_client_driven_test, connections_are_made_on_the_set_up_thread_and_run_on_the_driving_thread)
{
    const auto setup_driver = std::make_shared<ws_net_driver_t>(ws_net_driver_t::setup_t::own_thread);
    options.net_driver = setup_driver;
    driving_thread_t driving(*setup_driver);

    std::mutex calls_mx;
    std::vector<std::pair<std::string, std::thread::id>> calls;
    owner.set_hook(
        [&](const std::string& call)
        {
            if (call == "connection_status_changed" || call.rfind("s2p_latency", 0) == 0)
            {
                std::lock_guard<std::mutex> lock(calls_mx);
                calls.emplace_back(call, std::this_thread::get_id());
            }
        });
    auto client = start_client();
    ASSERT_TRUE(wait_connected(client));
    // The client moves once the set-up thread's poll that opened it has ended: a message
    // sent while that poll still writes the opening sequence may be read by it.
    ASSERT_TRUE(relay->wait_until([](const fake_relay_t& r) { return r.texts().size() >= 7; }));
    std::this_thread::sleep_for(100ms);
    relay->send_text(R"({"message_type":"s2p_latency","latency":3.0})");
    ASSERT_TRUE(owner.wait_for([&] { return owner.count("s2p_latency 3") == 1; }));
    relay->close_transmitters();
    ASSERT_TRUE(owner.wait_for([&] { return owner.count("connection_status_changed") == 3; }));
    ASSERT_TRUE(owner.wait_for([&] { return client->connected.load(); }));

    std::lock_guard<std::mutex> lock(calls_mx);
    ASSERT_EQ(calls.size(), 4u);
    const std::thread::id setup = calls[0].second;
    EXPECT_NE(setup, driving.id());
    const std::vector<std::pair<std::string, std::thread::id>> expected = {
        {"connection_status_changed", setup},        // opened
        {"s2p_latency 3", driving.id()},             // a message on the open connection
        {"connection_status_changed", driving.id()}, // closed by the relay
        {"connection_status_changed", setup},        // opened again
    };
    EXPECT_EQ(calls, expected);
    EXPECT_TRUE(thread_named("sv-tr-ws-setup"));
}

// Connecting several clients by name adds no thread per client: the names are looked up on
// the one lookup thread of the process, not by a resolver thread per client.
TEST_F(ws_client_driven_test, name_lookups_start_no_thread_per_client)
{
    driving_thread_t driving(*driver);
    const size_t before = thread_count();
    fake_ws_owner_t owners[4];
    std::shared_ptr<ws_client_t> clients[4];
    for (int i = 0; i < 4; ++i)
    {
        point_at(owners[i], relay->host("localhost"));
        clients[i] = start_client(owners[i]);
    }
    ASSERT_TRUE(relay->wait_until([](const fake_relay_t& r) { return r.open_connections() == 4; }));
    ASSERT_TRUE(eventually(
        [&] {
            return std::all_of(std::begin(clients), std::end(clients),
                               [](const auto& c) { return c->connected.load(); });
        }));
    EXPECT_LE(thread_count(), before + 1);
    EXPECT_TRUE(thread_named("sv-lookup"));
}

// A name lookup that does not come back (name servers out of reach) holds up nobody: the
// set-up thread goes on making the other clients' connections, and the client whose name
// is being looked up is destroyed at once, its lookup given up unanswered.
TEST_F(ws_client_driven_test, a_stuck_name_lookup_holds_up_neither_other_connections_nor_destruction)
{
    const auto setup_driver = std::make_shared<ws_net_driver_t>(ws_net_driver_t::setup_t::own_thread);
    options.net_driver = setup_driver;
    driving_thread_t driving(*setup_driver);
    sonvia::test::held_resolver_scope_t held;

    fake_ws_owner_t stuck_owner;
    point_at(stuck_owner, relay->host("localhost"));
    auto stuck = start_client(stuck_owner);
    ASSERT_TRUE(held.resolver->wait_started(1));

    auto other = start_client(); // by address: it needs no lookup
    ASSERT_TRUE(wait_connected(other));

    std::atomic<bool> destroyed{false};
    std::thread destroyer(
        [&]
        {
            stuck.reset();
            destroyed.store(true);
        });
    EXPECT_TRUE(eventually([&] { return destroyed.load(); }));
    destroyer.join();
    // Nobody holds the lookup service any more: its thread has ended and the lookup was
    // given up, never answered.
    EXPECT_FALSE(thread_named("sv-lookup"));
    EXPECT_EQ(held.resolver->abandoned_count(), 1);
    EXPECT_EQ(held.resolver->answered_count(), 0);
    EXPECT_EQ(relay->server_names().size(), 1u); // the stuck client never connected
    EXPECT_EQ(setup_driver->size(), 1u);
    EXPECT_TRUE(other->connected.load());
}

// The thread sleeps on the clients' loops: the connection is made, a relay message is handled
// and a frame queued from another thread goes out, each without a poll at an interval; a
// connection with nothing to do costs no pass at all.
TEST_F(ws_client_driven_test, a_sleeping_driving_thread_wakes_for_its_clients_work_only)
{
    std::shared_ptr<ws_client_t> client;
    sleeping_driver_t driving(*driver);
    client = start_client();
    ASSERT_TRUE(wait_connected(client));
    ASSERT_TRUE(relay->wait_until([](const fake_relay_t& r) { return r.texts().size() >= 7; }));
    EXPECT_FALSE(driver->needs_looks());

    std::this_thread::sleep_for(200ms); // the opening's last writes
    const int settled = driving.passes();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(driving.passes(), settled) << "passes while the connection had nothing to do";

    relay->send_text(R"({"message_type":"s2p_latency","latency":3.0})");
    EXPECT_TRUE(owner.wait_for([&] { return owner.count("s2p_latency 3") == 1; }));

    ASSERT_FALSE(client->send_text(client->current_hdl(), mark("other thread")));
    EXPECT_TRUE(relay->wait_until([](const fake_relay_t& r) { return has_text(r, mark("other thread")); }, 5s));

    // A lost relay: the close is seen, and the next attempt (queued by the reconnect timer's
    // thread) is made.
    relay->close_transmitters(1001, "going away");
    EXPECT_TRUE(eventually([&] { return relay->handshakes().size() >= 2; }, 10s));
    EXPECT_TRUE(wait_connected(client));
    client.reset();
}

// The set-up thread sleeps too: while no client connects, and once every connection is open
// (the driving thread runs them). A lost connection goes back to it and is made again there,
// woken by the client's reconnect rather than by a look at an interval.
TEST_F(ws_client_driven_test, the_set_up_thread_sleeps_unless_a_connection_is_being_made)
{
    const auto setup_driver = std::make_shared<ws_net_driver_t>(ws_net_driver_t::setup_t::own_thread);
    options.net_driver = setup_driver;
    const auto setup_wakeups_over = [](std::chrono::milliseconds time)
    {
        const auto before = sonvia::test::read_thread_activity();
        std::this_thread::sleep_for(time);
        return sonvia::test::wakeups_of(before, sonvia::test::read_thread_activity(), "sv-tr-ws-setup");
    };
    ASSERT_TRUE(eventually([] { return thread_named("sv-tr-ws-setup"); }));
    EXPECT_EQ(setup_wakeups_over(500ms), 0u) << "no client";

    sleeping_driver_t driving(*setup_driver);
    auto client = start_client();
    ASSERT_TRUE(wait_connected(client));
    ASSERT_TRUE(relay->wait_until([](const fake_relay_t& r) { return r.texts().size() >= 7; }));
    EXPECT_TRUE(eventually([&] { return setup_wakeups_over(200ms) == 0; }));
    EXPECT_EQ(setup_wakeups_over(1000ms), 0u) << "connection open";

    relay->close_transmitters(1001, "going away");
    EXPECT_TRUE(eventually([&] { return relay->handshakes().size() >= 2; }, 10s));
    EXPECT_TRUE(wait_connected(client));
    client.reset();
}

// Releasing a client returns at once whatever its relay does; the closer lets the handshake
// finish (the relay reads a normal close) or drops a connection not yet open, and, going
// with the module, abandons a handshake the relay never answers. The close grace is long,
// so any wait for a handshake would show.
TEST_F(ws_client_driven_test, a_released_client_closes_at_the_closer_without_holding_up_its_owner)
{
    options.close_grace = 5s;
    silent_listener_t silent;
    struct case_t
    {
        const char* what;
        bool silent_relay; // the relay address is the silent listener's
        std::function<bool(const std::shared_ptr<ws_client_t>&)> set_up;
        bool relay_answers; // the relay reads the close and the closer is done with the client
    };
    const case_t cases[] = {
        {"open, relay answering", false, [&](const auto& c) { return wait_connected(c); }, true},
        {"open, relay hanging", false,
         [&](const auto& c)
         {
             if (!wait_connected(c))
                 return false;
             relay->pause();
             return true;
         },
         false},
        {"connecting to a relay that never answers the TLS handshake", true,
         [&](const auto&) { return eventually([&] { return silent.has_connection(); }); }, true},
    };
    for (const case_t& c : cases)
    {
        SCOPED_TRACE(c.what);
        relay = std::make_unique<fake_relay_t>(fake_relay_t::options_t{trusted_ca().issue()});
        point_owner_at(c.silent_relay ? silent.host() : relay->host());
        owner.clear();
        const auto setup_driver = std::make_shared<ws_net_driver_t>(ws_net_driver_t::setup_t::own_thread);
        options.net_driver = setup_driver;
        driving_thread_t driving(*setup_driver);
        auto closer = std::make_unique<ws_client_closer_t>();
        auto client = start_client();
        ASSERT_TRUE(c.set_up(client));
        const size_t owner_calls = owner.calls().size();

        auto start = std::chrono::steady_clock::now();
        client->release_owner();
        closer->close(std::move(client));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

        if (c.relay_answers)
        {
            EXPECT_TRUE(eventually([&] { return closer->pending() == 0; }, 1s));
            const auto handshakes = relay->handshakes();
            if (!handshakes.empty())
            {
                ASSERT_TRUE(relay->wait_until([](const fake_relay_t& r) { return r.handshakes()[0].closed; }, 1s));
                EXPECT_EQ(relay->handshakes()[0].close_code, 1000);
                EXPECT_EQ(relay->handshakes()[0].close_reason, "ws_client_t destroyed");
            }
        }
        else
        {
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(closer->pending(), 1u); // still inside its close grace
        }
        // The module goes: whatever is still closing is abandoned, and the threads are joined.
        start = std::chrono::steady_clock::now();
        closer.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        EXPECT_FALSE(thread_named("sv-tr-closer"));
        EXPECT_EQ(owner.calls().size(), owner_calls); // the owner was never called again
        relay->resume();
    }
}
