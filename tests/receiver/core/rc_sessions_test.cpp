// The receiver's session core with clients that are made but never started:
// the session life cycle (what a client is given, who destroys it, what the
// windows are told) and the window snapshot for each client state.

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "receiver/core/base_rc_processor.h"
#include "tests/receiver/core/rc_null_window.h"
#include "tests/support/eventually.h"
#include "tests/support/tr_temp_home.h"

namespace
{

// Records the calls a window gets that the session life cycle makes.
struct recording_window_t : rc_null_window_t
{
    std::mutex mx;
    std::vector<std::string> calls;

    void record(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mx);
        calls.push_back(call);
    }
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> lock(mx);
        return std::exchange(calls, {});
    }

    void connection_status_changed(uint32_t index) override { record("status " + std::to_string(index)); }
    void output_changed(uint32_t index, const std::string& output_id,
                        const std::vector<std::pair<int, std::string>>& names) override
    {
        record("output " + std::to_string(index) + " '" + output_id + "' " + std::to_string(names.size()));
    }
};

// The session core with a client factory that builds clients without
// starting them and remembers what each was given and where it died.
struct test_core_t : base_rc_processor_t
{
    explicit test_core_t(const std::string& talkback_socket) : base_rc_processor_t(options(talkback_socket)) {}
    // The clients die here, while the factory's records they report to still exist.
    ~test_core_t() override
    {
        remove_listener(&window);
        for (const uint32_t index : session_indices())
            remove_session(index);
        releaser.release_all();
    }

    static rc_core_options_t options(const std::string& talkback_socket)
    {
        rc_core_options_t o;
        o.talkback_socket_path = talkback_socket;
        return o;
    }

    double getSampleRate() const override { return 44100.0; }

    std::shared_ptr<ws_client_recv_t> make_client(uint32_t index, const ws_client_recv_t::session_t& session,
                                                  const ws_client_recv_t::options_t& options) override
    {
        made.push_back(session);
        made_options.push_back(options);
        return std::shared_ptr<ws_client_recv_t>(new ws_client_recv_t(index, config, this, session, options),
                                                 [this](ws_client_recv_t* c)
                                                 {
                                                     {
                                                         std::lock_guard<std::mutex> lock(deaths_mx);
                                                         death_threads.push_back(std::this_thread::get_id());
                                                     }
                                                     delete c;
                                                 });
    }

    size_t deaths()
    {
        std::lock_guard<std::mutex> lock(deaths_mx);
        return death_threads.size();
    }
    bool any_death_on(std::thread::id id)
    {
        std::lock_guard<std::mutex> lock(deaths_mx);
        return std::find(death_threads.begin(), death_threads.end(), id) != death_threads.end();
    }
    uint32_t midi_session() const { return midi_session_id.load(); }
    size_t releasing() const { return releaser.pending(); }

    config_t config;
    recording_window_t window;
    std::vector<ws_client_recv_t::session_t> made;
    std::vector<ws_client_recv_t::options_t> made_options;
    std::mutex deaths_mx;
    std::vector<std::thread::id> death_threads;
};

struct rc_sessions_test : ::testing::Test
{
    tr_temp_home_t home; // the core saves its GUI settings file when it goes
    std::unique_ptr<test_core_t> core = std::make_unique<test_core_t>((home.path / "no-talkback").string());

    void SetUp() override { core->add_listener(&core->window); }
};

TEST_F(rc_sessions_test, life_cycle_of_a_session_and_its_clients)
{
    const uint32_t id = core->accept_session_link("https://h.example/sessions/?sess_id=abc#out_1", "midi_2");
    const uint32_t other = core->accept_session_link("no link", "");
    EXPECT_EQ(other, id + 1);
    EXPECT_FALSE(core->get_ws(id));

    core->start_connection(id);
    ASSERT_EQ(core->made.size(), 1u);
    EXPECT_EQ(core->made[0].link_prefix, "https://h.example");
    EXPECT_EQ(core->made[0].session_id, "abc");
    EXPECT_EQ(core->made[0].output_id, "out_1");
    EXPECT_EQ(core->made[0].midi_output_id, "midi_2");
    EXPECT_EQ(core->made_options[0].host_rate, 44100.0);
    // Its address only: a reference taken here could be the last one when the releaser lets go.
    const ws_client_recv_t* const first = core->get_ws(id).get();
    ASSERT_TRUE(first);

    // A second start replaces the client; the first is destroyed off this thread.
    core->start_connection(id);
    ASSERT_EQ(core->made.size(), 2u);
    EXPECT_NE(core->get_ws(id).get(), first);
    EXPECT_TRUE(eventually([&] { return core->deaths() == 1; }));
    EXPECT_FALSE(core->any_death_on(std::this_thread::get_id()));

    core->start_connection(9999); // no such session: no client
    EXPECT_EQ(core->made.size(), 2u);

    // Stopping drops the client and the session, then tells the windows: status first, then an empty stream.
    core->set_midi_session_id(id);
    core->window.taken();
    core->stop_connection(id);
    EXPECT_FALSE(core->get_sess_info(id));
    EXPECT_FALSE(core->get_ws(id));
    EXPECT_EQ(core->midi_session(), 0u);
    EXPECT_EQ(core->window.taken(),
              (std::vector<std::string>{"status " + std::to_string(id), "output " + std::to_string(id) + " '' 0"}));
    EXPECT_TRUE(eventually([&] { return core->deaths() == 2; }));
    EXPECT_FALSE(core->any_death_on(std::this_thread::get_id()));

    // An unknown session still tells the windows; removing one leaves the others.
    core->stop_connection(id);
    EXPECT_EQ(core->window.taken().size(), 2u);
    core->remove_session(other);
    EXPECT_FALSE(core->get_sess_info(other));
}

// The audio thread's copy of its session's client is a second reference to it: a client
// it played, once dropped, must still have one entry at the releaser and go as soon as
// nobody else holds it, not when the instance is removed.
TEST_F(rc_sessions_test, a_client_the_audio_thread_played_goes_once_dropped)
{
    struct case_t
    {
        const char* what;
        std::function<void(test_core_t&, uint32_t)> drop;
    };
    const case_t cases[] = {
        {"replaced", [](test_core_t& c, uint32_t id) { c.start_connection(id); }},
        {"stopped", [](test_core_t& c, uint32_t id) { c.stop_connection(id); }},
        {"removed", [](test_core_t& c, uint32_t id) { c.remove_session(id); }},
    };
    for (const case_t& c : cases)
    {
        SCOPED_TRACE(c.what);
        const uint32_t id = core->accept_session_link("https://h/sessions/?sess_id=s#o", "");
        core->start_connection(id);
        std::shared_ptr<ws_client_recv_t> held = core->get_ws(id);
        ASSERT_TRUE(held);
        ASSERT_TRUE(core->hold_audio_session(id, 0));
        core->release_audio_session(); // a block played it: the copy stays between blocks
        const size_t deaths = core->deaths();

        c.drop(*core, id);
        EXPECT_EQ(core->releasing(), 1u);
        // Our copy keeps it alive; once we let go it is freed, off this thread.
        held.reset();
        EXPECT_TRUE(eventually([&] { return core->deaths() == deaths + 1 && core->releasing() == 0; }));
        EXPECT_FALSE(core->any_death_on(std::this_thread::get_id()));
        core->remove_session(id);
        // Every client made is gone before the next case counts deaths: the releaser drops its
        // entry a moment before the client dies.
        ASSERT_TRUE(eventually([&] { return core->releasing() == 0 && core->deaths() == core->made.size(); }));
    }
}

TEST_F(rc_sessions_test, snapshot_for_each_client_state)
{
    struct case_t
    {
        const char* what;
        bool client;
        uint32_t bits;
        std::function<void(con_recv_t&)> discovery;
        std::string status;
        bool is_error, connecting, connected, password_required, wrong_password;
    };
    const uint32_t connected = rc_state_connected;
    const case_t cases[] = {
        {"no client", false, 0, {}, "disconnected", false, false, false, false, false},
        {"discovering", true, 0, {}, "Waiting for Transmitter", false, true, false, false, false},
        {"open, no format yet",
         true,
         rc_state_open | rc_state_outputs,
         {},
         "Waiting for Transmitter",
         false,
         true,
         false,
         false,
         false},
        {"listener limit",
         true,
         rc_state_listener_limit,
         {},
         "connection limit reached",
         true,
         true,
         false,
         false,
         false},
        {"password asked",
         true,
         rc_state_open | rc_state_pwd_required,
         {},
         "Waiting for Transmitter",
         false,
         true,
         false,
         true,
         false},
        {"connected", true, connected, {}, "connected", false, false, true, false, false},
        {"password matches",
         true,
         connected | rc_state_pwd_required | rc_state_pwd_accepted,
         {},
         "connected, session password matches",
         false,
         false,
         true,
         true,
         false},
        {"wrong password",
         true,
         connected | rc_state_pwd_required | rc_state_pwd_rejected,
         {},
         "wrong password!",
         true,
         false,
         true,
         true,
         true},
        {"discovery error beats the password", true, rc_state_pwd_rejected,
         [](con_recv_t& c)
         {
             c.error = true;
             c.error_text = "no relay";
         },
         "no relay", true, true, false, false, true},
        {"update offered beats the error", true, connected,
         [](con_recv_t& c)
         {
             c.error = true;
             c.update_available = true;
             c.update_message = "update!";
         },
         "update!", false, false, true, false, false},
        {"update required", true, 0,
         [](con_recv_t& c)
         {
             c.update_available = true;
             c.update_mandatory = true;
             c.update_message = "must update";
         },
         "must update", true, true, false, false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const uint32_t id = core->accept_session_link("https://h/sessions/?sess_id=s#o", "");
        if (c.client)
        {
            core->start_connection(id);
            const auto client = core->get_ws(id);
            ASSERT_TRUE(client);
            con_recv_t con;
            con.host = "relay.example:443";
            if (c.discovery)
                c.discovery(con);
            client->start_connection_ws_discovered(con);
            client->state_bits.store(c.bits);
            client->latency.store(0.75);
        }
        const rc_uistate_t st = core->uistate(id);
        EXPECT_EQ(st.status, c.status);
        EXPECT_EQ(st.is_error, c.is_error);
        EXPECT_EQ(st.connecting, c.connecting);
        EXPECT_EQ(st.connected, c.connected);
        EXPECT_EQ(st.disconnected, !c.connecting && !c.connected);
        EXPECT_EQ(st.password_required, c.password_required);
        EXPECT_EQ(st.wrong_password, c.wrong_password);
        // From the client when there is one, else the values without client.
        EXPECT_EQ(st.latency, c.client ? 0.75 : 0.5);
        EXPECT_EQ(st.muted, !c.client);
        EXPECT_EQ(st.outputs_count, c.client ? 0 : 1);
        EXPECT_EQ(st.relay_host, c.client ? "relay.example:443" : "localhost:80");
        EXPECT_EQ(st.audio_format.has_value(), (c.bits & rc_state_format) != 0);
        core->stop_connection(id);
    }

    // A removed session gives the values without session.
    const rc_uistate_t gone = core->uistate(12345);
    EXPECT_TRUE(gone.is_authorized && gone.disconnected && gone.muted);
    EXPECT_EQ(gone.status, "");
}

TEST_F(rc_sessions_test, authorisation_in_the_snapshot)
{
    struct case_t
    {
        bool has_for_authorization, for_authorization, auth_status, authorized;
    };
    const case_t cases[] = {
        {false, false, false, false}, {false, false, true, true}, {true, false, false, true},
        {true, true, false, false},   {true, true, true, true},
    };
    const uint32_t id = core->accept_session_link("https://h/sessions/?sess_id=s#o", "");
    const auto info = core->get_sess_info(id);
    for (const auto& c : cases)
    {
        info->has_for_authorization.store(c.has_for_authorization);
        info->for_authorization.store(c.for_authorization);
        info->auth_status.store(c.auth_status);
        EXPECT_EQ(core->uistate(id).is_authorized, c.authorized)
            << c.has_for_authorization << c.for_authorization << c.auth_status;
    }
}

// The windows' sender time: reports come at most 30 times a second, but one for another
// session, or after a jump of over a second, is left at once (whatever the time since the
// last); a session that does not exist leaves none.
TEST_F(rc_sessions_test, time_reports_for_another_session_or_after_a_jump_come_at_once)
{
    const uint32_t a = core->accept_session_link("https://h.example/sessions/?sess_id=a#o", "");
    const uint32_t b = core->accept_session_link("https://h.example/sessions/?sess_id=b#o", "");
    struct case_t
    {
        uint32_t index;
        double seconds;
    };
    const case_t cases[] = {{a, 10.0}, {b, 20.0}, {b, 25.0}, {a, 10.2}, {a, 8.0}};
    uint64_t seen = 0;
    time_report_t report;
    for (const case_t& c : cases)
    {
        core->set_transmission_time(c.index, c.seconds, std::nullopt);
        ASSERT_TRUE(core->take_time_report(seen, report)) << c.index << " " << c.seconds;
        EXPECT_EQ(report.index, c.index);
        EXPECT_EQ(report.seconds, c.seconds);
    }
    core->set_transmission_time(9999, 50.0, std::nullopt);
    EXPECT_FALSE(core->take_time_report(seen, report));
}

// A session core whose clients live until its own destructor lets them go, as in the plug-in:
// clients made but never started, each telling the test when it dies.
struct removed_core_t : base_rc_processor_t
{
    removed_core_t(const std::string& talkback_socket, config_t& client_config, std::function<void()> on_death)
        : base_rc_processor_t(test_core_t::options(talkback_socket)), config(client_config),
          on_client_death(std::move(on_death))
    {
    }
    double getSampleRate() const override { return 44100.0; }

    std::shared_ptr<ws_client_recv_t> make_client(uint32_t index, const ws_client_recv_t::session_t& session,
                                                  const ws_client_recv_t::options_t& options) override
    {
        // The deleter runs in the base destructor, after this object's own members are gone.
        return std::shared_ptr<ws_client_recv_t>(new ws_client_recv_t(index, config, this, session, options),
                                                 [death = on_client_death](ws_client_recv_t* c)
                                                 {
                                                     death();
                                                     delete c;
                                                 });
    }

    config_t& config;
    std::function<void()> on_client_death;
};

// A client's network thread reports status changes until its instance has let it go, so also
// while the instance is being removed: each report finds the talkback reporter whole or finds
// none. A report that meets the reporter's destruction is a race ThreadSanitizer tells.
TEST(rc_sessions_removal, status_reports_meet_no_reporter_being_destroyed)
{
    tr_temp_home_t home;
    config_t config; // outlives the clients
    std::atomic<bool> stop{false};
    std::thread network; // the client's network thread, as far as the session core sees it
    auto core = std::make_unique<removed_core_t>((home.path / "no-talkback").string(), config,
                                                 [&]
                                                 {
                                                     // A client's network thread ends before it dies.
                                                     stop.store(true);
                                                     if (network.joinable())
                                                         network.join();
                                                 });
    const uint32_t id = core->accept_session_link("https://h.example/sessions/?sess_id=abc#o", "");
    core->start_connection(id);
    ASSERT_TRUE(core->get_ws(id));

    std::atomic<int> reports{0};
    base_rc_processor_t* const owner = core.get();
    network = std::thread(
        [&]
        {
            // Not through the virtual table, which the destructors rewrite.
            while (!stop.load())
            {
                owner->base_rc_processor_t::connection_status_changed(id);
                ++reports;
            }
        });
    while (reports.load() == 0)
        std::this_thread::yield();
    core.reset();
    EXPECT_FALSE(network.joinable()); // ended when the removal let the client go
}

} // namespace
