// The talkback reporting client against a fake registry and against the real
// service restarted under running instances, and the process-wide talkback
// plug-in ids.

#include "transmitter/talkback/tb_plugin_id.h"
#include "transmitter/talkback/tb_session_reporter.h"

#include "plug-in/sonvia-talkback-xpc/talkback_protocol.h"
#include "plug-in/sonvia-talkback-xpc/tb_service.h"
#include "tests/plug-in/sonvia-talkback-xpc/tb_test_peer.h"
#include "tests/support/eventually.h"
#include "tests/support/thread_names.h"
#include "tests/support/thread_wakeups.h"
#include "tests/transmitter/talkback/tb_fake_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

using namespace tb_test;

namespace
{

std::vector<std::string> texts(const std::vector<fake_registry_t::line_t>& lines, int con = 0)
{
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (con == 0 || l.con == con)
            out.push_back(l.msg.dump());
    return out;
}

std::string send_session(const std::string& id, const std::string& sid, const std::string& name, bool tr,
                         const std::string& url)
{
    return tb::msg_send_session(id, sid, name, tr, url).dump();
}

class reporter_fixture : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(registry.start()); }

    temp_dir_t dir;
    fake_registry_t registry{dir.socket_path()};
};

} // namespace

TEST_F(reporter_fixture, reports_each_change_of_the_session_once)
{
    tb_session_reporter_t rep(dir.socket_path());
    bool registered = false;
    const std::string id = "0a1b-t-Host";

    rep.report_status(id, true, registered, false, "", "", ""); // not yet connected: nothing
    EXPECT_FALSE(registered);
    rep.report_status(id, true, registered, true, "s1", "Session", "https://coord");
    EXPECT_TRUE(registered);
    rep.report_status(id, true, registered, true, "s1", "Session", "https://coord");
    rep.report_status(id, true, registered, true, "s1", "Session", "https://other"); // address alone
    rep.report_status(id, true, registered, true, "s1", "Renamed", "https://coord");
    rep.report_status(id, true, registered, false, "", "", "");
    rep.report_status(id, true, registered, false, "", "", "");
    rep.report_status(id, true, registered, true, "s1", "Renamed", "https://coord");
    rep.report_removal(id, registered);

    auto lines = registry.wait_lines(5);
    EXPECT_EQ(lines.front().msg,
              nlohmann::json::parse(
                  R"({"method":"sendSession","reporter_id":"0a1b-t-Host","sess_id":"s1","sess_name":"Session",)"
                  R"("is_transmitter":true,"coord_url":"https://coord"})"));
    EXPECT_EQ(texts(registry.lines_after(std::chrono::milliseconds(100)), 1),
              (std::vector<std::string>{
                  send_session(id, "s1", "Session", true, "https://coord"),
                  send_session(id, "s1", "Renamed", true, "https://coord"),
                  tb::msg_reporter_has_no_session(id).dump(),
                  send_session(id, "s1", "Renamed", true, "https://coord"),
                  tb::msg_reporter_removed(id).dump(),
              }));
}

TEST_F(reporter_fixture, an_instance_that_never_had_a_session_sends_nothing)
{
    {
        tb_session_reporter_t rep(dir.socket_path());
        bool registered = false;
        rep.report_status("r-r-Host", false, registered, false, "", "", "");
        rep.my_session("never-born", "s", "n", "u"); // logged, not sent
        rep.i_have_no_session("never-born");
        rep.report_removal("r-r-Host", registered);
    }
    EXPECT_TRUE(registry.lines_after(std::chrono::milliseconds(100)).empty());
    EXPECT_EQ(registry.connections_accepted(), 1);
}

TEST_F(reporter_fixture, a_restarted_registry_gets_every_record_again_at_once)
{
    tb_session_reporter_t rep(dir.socket_path());
    bool tr_registered = false, rc_registered = false;
    rep.report_status("a-t-H", true, tr_registered, true, "s1", "Tx", "https://coord");
    rep.report_status("b-r-H", false, rc_registered, true, "s2", "Rx", "https://link");
    rep.report_status("b-r-H", false, rc_registered, false, "", "", "");
    ASSERT_EQ(registry.wait_lines(3).size(), 3u);

    registry.crash();
    ASSERT_TRUE(registry.start());
    // No report is made: the client notices the new registry and sends the
    // whole state, in reporter order.
    registry.wait_lines(5);
    EXPECT_EQ(texts(registry.lines_after(std::chrono::milliseconds(100)), 2),
              (std::vector<std::string>{
                  send_session("a-t-H", "s1", "Tx", true, "https://coord"),
                  tb::msg_new_reporter_appeared("b-r-H", false).dump(),
              }));

    // Reports go on over the new connection.
    rep.report_status("a-t-H", true, tr_registered, true, "s1", "Tx renamed", "https://coord");
    rep.report_status("a-t-H", true, tr_registered, false, "", "", "");
    registry.wait_lines(7);
    EXPECT_EQ(texts(registry.lines_after(std::chrono::milliseconds(100)), 2),
              (std::vector<std::string>{
                  send_session("a-t-H", "s1", "Tx", true, "https://coord"),
                  tb::msg_new_reporter_appeared("b-r-H", false).dump(),
                  send_session("a-t-H", "s1", "Tx renamed", true, "https://coord"),
                  tb::msg_reporter_has_no_session("a-t-H").dump(),
              }));
    EXPECT_EQ(registry.connections_accepted(), 2);
}

TEST_F(reporter_fixture, an_unchanged_report_brings_a_restarted_registry_up_to_date)
{
    tb_session_reporter_t rep(dir.socket_path());
    bool tr_registered = false, rc_registered = false;
    rep.report_status("a-t-H", true, tr_registered, true, "s1", "Tx", "https://coord");
    rep.report_status("b-r-H", false, rc_registered, false, "", "", "");
    ASSERT_EQ(registry.wait_lines(1).size(), 1u);

    registry.crash();
    ASSERT_TRUE(registry.start());
    // The session is the same as before: only the registry has changed.
    rep.report_status("a-t-H", true, tr_registered, true, "s1", "Tx", "https://coord");
    registry.wait_lines(2);
    // Up to date again: further unchanged reports (of either kind) send nothing.
    rep.report_status("a-t-H", true, tr_registered, true, "s1", "Tx", "https://coord");
    rep.report_status("a-t-H", true, tr_registered, false, "", "", "");
    rep.report_status("a-t-H", true, tr_registered, false, "", "", "");
    EXPECT_EQ(texts(registry.lines_after(std::chrono::milliseconds(100)), 2),
              (std::vector<std::string>{
                  send_session("a-t-H", "s1", "Tx", true, "https://coord"),
                  tb::msg_reporter_has_no_session("a-t-H").dump(),
              }));

    // The same after a loss of the session: the next "still no session" report
    // re-registers the reporter.
    registry.crash();
    ASSERT_TRUE(registry.start());
    rep.report_status("a-t-H", true, tr_registered, false, "", "", "");
    registry.wait_lines(4);
    EXPECT_EQ(texts(registry.lines_after(std::chrono::milliseconds(100)), 3),
              std::vector<std::string>{tb::msg_new_reporter_appeared("a-t-H", true).dump()});
}

TEST(tb_session_reporter, an_absent_registry_is_silent_and_learns_the_state_as_it_appears)
{
    temp_dir_t dir;
    const auto t0 = std::chrono::steady_clock::now();
    tb_session_reporter_t rep(dir.socket_path());
    bool registered = false;
    rep.report_status("a-t-H", true, registered, true, "s1", "One", "u");
    rep.report_status("a-t-H", true, registered, false, "", "", "");
    rep.report_status("a-t-H", true, registered, true, "s1", "Two", "u");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));

    fake_registry_t late(dir.socket_path());
    ASSERT_TRUE(late.start());
    late.wait_lines(1);
    rep.report_status("a-t-H", true, registered, true, "s1", "Three", "u");
    late.wait_lines(2);
    EXPECT_EQ(texts(late.lines_after(std::chrono::milliseconds(100))),
              (std::vector<std::string>{send_session("a-t-H", "s1", "Two", true, "u"),
                                        send_session("a-t-H", "s1", "Three", true, "u")}));
}

namespace
{

// The registry service on its own thread, as the user's service runs it.
struct running_service_t
{
    explicit running_service_t(const std::string& path)
    {
        tb::tb_service_options_t o;
        o.socket_path = path;
        service = std::make_unique<tb::tb_service_t>(o);
        std::string why;
        ok = service->open(&why);
        EXPECT_TRUE(ok) << why;
        if (ok)
            loop = std::thread([this] { service->run(); });
    }
    // Stopped: its connections close and its socket goes.
    ~running_service_t()
    {
        service->stop();
        if (loop.joinable())
            loop.join();
    }
    std::unique_ptr<tb::tb_service_t> service;
    std::thread loop;
    bool ok = false;
};

std::vector<tb::reporter_info_t> listed(const std::string& path)
{
    peer_t talkback(path, std::chrono::milliseconds(0));
    if (!talkback.connected())
        return {};
    // Listed in the order the instances reported again, which is theirs to choose.
    auto list = talkback.list_sessions();
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.reporter_id < b.reporter_id; });
    return list;
}

uint64_t watch_wakeups_over(std::chrono::milliseconds time)
{
    const auto before = sonvia::test::read_thread_activity();
    std::this_thread::sleep_for(time);
    return sonvia::test::wakeups_of(before, sonvia::test::read_thread_activity(), "sv-tb-watch");
}

} // namespace

// Two plug-in instances (a transmitter and a receiver) run while the service is
// stopped and started: both are listed again without any change of their
// status. Meanwhile the watch thread sleeps, connected or not.
TEST(tb_session_reporter, a_restarted_service_lists_every_running_instance_again)
{
    temp_dir_t dir;
    const std::string path = dir.socket_path();
    tb::reporter_info_t tr{"a-t-Host", "s1", "Tx", "https://coord", true};
    tb::reporter_info_t rc{"b-r-Host", "s2", "Rx", "https://link", false};
    const std::vector<tb::reporter_info_t> both{tr, rc};

    auto service = std::make_unique<running_service_t>(path);
    ASSERT_TRUE(service->ok);
    tb_session_reporter_t transmitter(path), receiver(path);
    bool tr_registered = false, rc_registered = false;
    transmitter.report_status(tr.reporter_id, true, tr_registered, true, *tr.sess_id, *tr.sess_name, *tr.coord_url);
    receiver.report_status(rc.reporter_id, false, rc_registered, true, *rc.sess_id, *rc.sess_name, *rc.coord_url);
    ASSERT_TRUE(eventually([&] { return listed(path) == both; }));
    ASSERT_TRUE(eventually([] { return sonvia::test::threads_named("sv-tb-watch") == 1; }));
    const auto settled = []
    { return eventually([] { return watch_wakeups_over(std::chrono::milliseconds(300)) == 0; }); };
    EXPECT_TRUE(settled());
    EXPECT_EQ(watch_wakeups_over(std::chrono::milliseconds(1000)), 0u) << "connected";

    const struct
    {
        const char* what;
        std::chrono::milliseconds away;
    } restarts[] = {
        {"restarted at once", std::chrono::milliseconds(0)},
        // Only the socket's appearance brings the instances back.
        {"restarted after a while", std::chrono::milliseconds(1500)},
    };
    for (const auto& r : restarts)
    {
        SCOPED_TRACE(r.what);
        service.reset();
        if (r.away.count() > 0)
        {
            EXPECT_TRUE(settled());
            EXPECT_EQ(watch_wakeups_over(r.away), 0u) << "the service stays away";
        }
        service = std::make_unique<running_service_t>(path);
        ASSERT_TRUE(service->ok);
        EXPECT_TRUE(eventually([&] { return listed(path) == both; }));
    }
}

TEST_F(reporter_fixture, a_registry_that_does_not_read_never_blocks_the_caller)
{
    registry.set_reading(false);
    tb_session_reporter_t rep(dir.socket_path());
    bool registered = false;
    const std::string filler(8 * 1024, 'x');
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 300; ++i)
        rep.report_status("a-t-H", true, registered, true, "s", std::to_string(i) + filler, "u");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // The unsent backlog passed its limit, so the client gave that connection up.
    EXPECT_GT(registry.connections_accepted(), 1);

    // Once it reads again, the latest state gets through.
    registry.set_reading(true);
    rep.report_status("a-t-H", true, registered, true, "s", "final", "u");
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i)
        for (const auto& l : registry.lines_after(std::chrono::milliseconds(20)))
            seen = seen || l.msg.value(tb::c_key_sess_name, std::string()) == "final";
    EXPECT_TRUE(seen);
}

TEST(tb_plugin_id, make_gives_a_lower_case_uuid_the_kind_and_the_host)
{
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    auto tr = tb_plugin_id_t::make(true, "Some Host");
    auto rc = tb_plugin_id_t::make(false, "Unknown");
    EXPECT_TRUE(std::regex_match(tr.substr(0, 36), uuid)) << tr;
    EXPECT_EQ(tr.substr(36), "-t-Some Host");
    EXPECT_EQ(rc.substr(36), "-r-Unknown");
    EXPECT_NE(tr.substr(0, 36), rc.substr(0, 36));
}

TEST(tb_plugin_id, ids_are_unique_within_the_process)
{
    // Distinct from every other test's ids: the set lives for the process.
    const std::string p = tb_plugin_id_t::make(true, "Collision");
    tb_plugin_id_t a, b, c;
    {
        tb_plugin_id_t gone;
        ASSERT_TRUE(gone.set_talkback_plugin_id(p + "W"));
    }
    struct step_t
    {
        tb_plugin_id_t* who;
        std::string id;
        bool adopted;
        std::string now; // the instance's id afterwards
    };
    const step_t steps[] = {
        {&a, p + "X", true, p + "X"}, // a fresh id
        {&b, p + "Y", true, p + "Y"},
        {&b, p + "X", false, p + "Y"}, // a state copied from a live instance: b keeps its own
        {&a, p + "X", true, p + "X"},  // its own id again changes nothing
        {&a, p + "Z", true, p + "Z"},  // a stored id from an earlier process; X is free again
        {&b, p + "X", true, p + "X"},  // so b may take X, and Y is free
        {&c, p + "Y", true, p + "Y"},
        {&c, p + "W", false, p + "Y"}, // the id of a destroyed instance stays taken
        {&c, "", false, p + "Y"},      // an empty id is never adopted
    };
    int n = 0;
    for (const auto& s : steps)
    {
        EXPECT_EQ(s.who->set_talkback_plugin_id(s.id), s.adopted) << "step " << n;
        EXPECT_EQ(s.who->get(), s.now) << "step " << n;
        ++n;
    }
}
