// The registry service in-process on a private socket, with small fake
// reporters and talkback clients.

#include "plug-in/sonvia-talkback-xpc/tb_service.h"
#include "tests/plug-in/sonvia-talkback-xpc/tb_test_peer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <unistd.h>

using namespace tb_test;
using tb::reporter_info_t;

namespace
{

reporter_info_t session(std::string id, std::string sid, std::string name, bool tr, std::string url)
{
    return reporter_info_t{std::move(id), std::move(sid), std::move(name), std::move(url), tr};
}

reporter_info_t no_session(std::string id, bool tr)
{
    return reporter_info_t{std::move(id), std::nullopt, std::nullopt, std::nullopt, tr};
}

nlohmann::json send_session(const reporter_info_t& e)
{
    return tb::msg_send_session(e.reporter_id, *e.sess_id, *e.sess_name, e.is_transmitter, *e.coord_url);
}

std::vector<reporter_info_t> pushed_list(peer_t& talkback)
{
    auto m = talkback.next_with(tb::c_session_list);
    if (!m)
        return {reporter_info_t{"<no push>", {}, {}, {}, false}};
    return tb::list_from_json(m->at(tb::c_key_sessions));
}

class service_fixture : public ::testing::Test
{
protected:
    void start(tb::tb_service_options_t options = {})
    {
        options.socket_path = dir.socket_path();
        service = std::make_unique<tb::tb_service_t>(options);
        std::string why;
        ASSERT_TRUE(service->open(&why)) << why;
        loop = std::thread([this] { service->run(); });
    }

    void TearDown() override
    {
        if (service)
            service->stop();
        if (loop.joinable())
            loop.join();
    }

    // A talkback client that has registered; the empty list it asks for
    // proves the registration was applied.
    std::unique_ptr<peer_t> talkback()
    {
        auto t = std::make_unique<peer_t>(dir.socket_path());
        t->send(tb::msg_i_am_talkback_plugin());
        t->list_sessions();
        return t;
    }

    temp_dir_t dir;
    std::unique_ptr<tb::tb_service_t> service;
    std::thread loop;
};

} // namespace

TEST_F(service_fixture, reports_replace_in_place_and_keep_first_position)
{
    start();
    peer_t r(dir.socket_path());
    ASSERT_TRUE(r.connected());
    EXPECT_TRUE(r.list_sessions().empty());

    auto a1 = session("a-t-Host", "s1", "first", true, "https://coord.example");
    auto b = session("b-r-Host", "s2", "other", false, "https://link.example");
    auto a2 = session("a-t-Host", "s3", "renamed", true, "https://coord2.example");
    r.send(send_session(a1));
    r.send(send_session(b));
    r.send(send_session(a2));
    EXPECT_EQ(r.list_sessions(), (std::vector<reporter_info_t>{a2, b}));

    // A reporter that appears again without a session loses all its values.
    r.send(tb::msg_new_reporter_appeared("b-r-Host", false));
    r.send(tb::msg_new_reporter_appeared("c-t-Host", true));
    EXPECT_EQ(r.list_sessions(),
              (std::vector<reporter_info_t>{a2, no_session("b-r-Host", false), no_session("c-t-Host", true)}));
}

TEST_F(service_fixture, no_session_entry_keeps_name_and_address_and_every_change_is_pushed)
{
    start();
    auto t = talkback();
    peer_t r(dir.socket_path());

    r.send(tb::msg_send_session("a", "s1", "name", true, "https://c"));
    ASSERT_EQ(pushed_list(*t).size(), 1u);

    r.send(tb::msg_reporter_has_no_session("a"));
    auto m = t->next_with(tb::c_session_list);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at(tb::c_key_sessions),
              nlohmann::json::parse(
                  R"([{"reporter_id":"a","is_transmitter":true,"sess_name":"name","coord_url":"https://c"}])"));

    // Unknown ids change nothing, and the list is pushed all the same.
    r.send(tb::msg_reporter_has_no_session("unknown"));
    EXPECT_EQ(pushed_list(*t).size(), 1u);
    r.send(tb::msg_reporter_removed("unknown"));
    EXPECT_EQ(pushed_list(*t).size(), 1u);

    r.send(tb::msg_reporter_removed("a"));
    EXPECT_TRUE(pushed_list(*t).empty());
}

TEST_F(service_fixture, pushes_reach_talkback_clients_only)
{
    start();
    auto t1 = talkback();
    auto t2 = talkback();
    peer_t r(dir.socket_path());

    auto a = session("a", "s", "n", true, "u");
    r.send(send_session(a));
    EXPECT_EQ(pushed_list(*t1), std::vector<reporter_info_t>{a});
    EXPECT_EQ(pushed_list(*t2), std::vector<reporter_info_t>{a});

    // The reporter's own first line is the reply it asked for, not a push.
    r.send(tb::msg_list_sessions());
    auto first = r.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->at(tb::c_key_method), tb::c_list_sessions);
    EXPECT_TRUE(r.quiet_for(100ms));
}

TEST_F(service_fixture, closing_a_connection_removes_its_entries_and_its_talkback_registration)
{
    start();
    auto t = talkback();
    auto r1 = std::make_unique<peer_t>(dir.socket_path());
    peer_t r2(dir.socket_path());

    r1->send(send_session(session("a", "s1", "n1", true, "u")));
    r1->send(tb::msg_new_reporter_appeared("b", false));
    r1->list_sessions();
    auto c = session("c", "s3", "n3", false, "u3");
    r2.send(send_session(c));
    EXPECT_EQ(r2.list_sessions().size(), 3u);
    while (t->next(200ms))
    {
    }

    // A process that ends without reporterRemoved: its entries go and the
    // talkback clients hear of it.
    r1.reset();
    EXPECT_EQ(pushed_list(*t), std::vector<reporter_info_t>{c});

    // A connection that was reporter and talkback client at once leaves both
    // lists; a later change is still pushed to the remaining client.
    auto both = std::make_unique<peer_t>(dir.socket_path());
    both->send(tb::msg_i_am_talkback_plugin());
    both->send(send_session(session("d", "s4", "n4", true, "u4")));
    ASSERT_TRUE(both->next_with(tb::c_session_list));
    EXPECT_EQ(pushed_list(*t).size(), 2u);
    both.reset();
    EXPECT_EQ(pushed_list(*t), std::vector<reporter_info_t>{c});
    r2.send(tb::msg_reporter_removed("c"));
    EXPECT_TRUE(pushed_list(*t).empty());
}

TEST(tb_registry, closing_removes_the_connection_from_the_talkback_list)
{
    tb::tb_registry_t reg;
    reg.add_talkback(7);
    reg.add_talkback(8);
    reg.add_talkback(7);
    reg.add_reporter(no_session("x", true), 7);
    EXPECT_TRUE(reg.connection_closed(7));
    EXPECT_EQ(reg.talkbacks(), std::vector<tb::con_id_t>{8});
    EXPECT_FALSE(reg.connection_closed(8));
    EXPECT_TRUE(reg.talkbacks().empty());
}

TEST_F(service_fixture, malformed_messages_are_dropped_and_the_connection_goes_on)
{
    start();
    peer_t r(dir.socket_path());
    const std::string bad_lines[] = {
        "not json",
        "[1,2,3]",
        R"({"reporter_id":"x"})",
        R"({"method":5,"reporter_id":"x"})",
        R"({"method":"sendSession"})",
        R"({"method":"sendSession","reporter_id":7,"sess_id":"s"})",
        R"({"method":"newReporterAppeared","reporter_id":null})",
        R"({"method":"reporterRemoved"})",
        R"({"method":"sendSession","reporter_id":"x","sess_id":3})",
        R"({"method":"sendSession","reporter_id":"x","is_transmitter":"yes"})",
        R"({"method":"noSuchMethod","reporter_id":"x"})",
        "{\"method\":\"sendSession\",\"reporter_id\":\"trunc",
    };
    for (const auto& line : bad_lines)
        r.send_raw(line + "\n");

    // A line over 64 KiB is skipped to its end; the next line still counts.
    std::string huge = R"({"method":"sendSession","reporter_id":"big","sess_name":")" +
                       std::string(tb::c_max_line_bytes, 'x') + "\"}\n";
    r.send_raw(huge + tb::encode_line(tb::msg_new_reporter_appeared("ok", true)));

    EXPECT_EQ(r.list_sessions(), std::vector<reporter_info_t>{no_session("ok", true)});

    // A line of exactly the limit is still accepted.
    nlohmann::json at_limit = tb::msg_send_session("edge", "s", "", false, "u");
    std::size_t base = tb::encode_line(at_limit).size() - 1;
    at_limit[tb::c_key_sess_name] = std::string(tb::c_max_line_bytes - base, 'n');
    ASSERT_EQ(tb::encode_line(at_limit).size() - 1, tb::c_max_line_bytes);
    r.send(at_limit);
    EXPECT_EQ(r.list_sessions().size(), 2u);
}

TEST_F(service_fixture, a_talkback_client_that_does_not_read_is_dropped)
{
    tb::tb_service_options_t options;
    options.max_queued_bytes = 64 * 1024;
    options.push_interval = 0ms; // one list per change, so the stuck client's queue keeps growing
    start(options);
    auto stuck = talkback();
    peer_t r(dir.socket_path());

    // Far more than the socket buffers plus the queue can hold.
    const std::string name(8 * 1024, 'n');
    for (int i = 0; i < 40; ++i)
        r.send(tb::msg_send_session("rep" + std::to_string(i), "s", name, true, "u"));
    EXPECT_EQ(r.list_sessions().size(), 40u);
    EXPECT_TRUE(stuck->closed_by_service(5000ms));

    // The service goes on serving clients that read.
    auto t = talkback();
    r.send(tb::msg_reporter_removed("rep0"));
    EXPECT_EQ(pushed_list(*t).size(), 39u);
}

TEST_F(service_fixture, peers_of_another_user_are_refused)
{
    tb::tb_service_options_t options;
    options.accepted_uid = ::geteuid() + 1; // this test process is then the foreign peer
    start(options);
    peer_t foreign(dir.socket_path());
    ASSERT_TRUE(foreign.connected());
    foreign.send(tb::msg_list_sessions());
    EXPECT_TRUE(foreign.closed_by_service(2000ms));
}

TEST(tb_service_open, refuses_a_folder_open_to_others_and_a_second_service)
{
    temp_dir_t dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    tb::tb_service_options_t options;
    options.socket_path = dir.socket_path();
    std::string why;
    EXPECT_FALSE(tb::tb_service_t(options).open(&why));
    EXPECT_NE(why.find("open to other users"), std::string::npos) << why;

    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    tb::tb_service_t first(options);
    ASSERT_TRUE(first.open(&why)) << why;
    tb::tb_service_t second(options);
    EXPECT_FALSE(second.open(&why));
    EXPECT_NE(why.find("already listening"), std::string::npos) << why;
}

TEST(tb_line_reader, splits_lines_across_chunks_and_skips_overlong_ones)
{
    tb::line_reader_t reader(8);
    std::vector<std::string> lines;
    int overlong = 0;
    auto feed = [&](const std::string& s)
    {
        reader.feed(
            s.data(), s.size(), [&](std::string&& l) { lines.push_back(l); }, [&] { ++overlong; });
    };
    feed("ab");
    feed("c\n12345678\n123");
    feed("456789abc");
    feed("def\nok\n");
    EXPECT_EQ(lines, (std::vector<std::string>{"abc", "12345678", "ok"}));
    EXPECT_EQ(overlong, 1);
}

// Peers are programs of the same user, but their bytes are still input: a log line quotes none
// of them raw, so a peer can neither forge log lines nor smuggle terminal controls into them.
TEST_F(service_fixture, log_lines_never_carry_raw_peer_bytes)
{
    start();
    peer_t r(dir.socket_path());
    testing::internal::CaptureStderr();
    r.send_raw("not json \x1b[31m secret-token\n");
    r.send_raw("{\"method\":\"evil\\r\\nsonvia-talkback-xpc: forged\\u001b[2J\"}\n");
    r.send_raw("{\"method\":\"sendSession\",\"reporter_id\":\"x\",\"sess_id\":\"s\",\"sess_name\":3}\n");
    r.list_sessions();
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(log.find("secret-token"), std::string::npos) << log;
    EXPECT_EQ(log.find('\r'), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    std::size_t lines = 0;
    for (std::size_t at = 0; at < log.size(); at = log.find('\n', at) + 1, ++lines)
        EXPECT_EQ(log.compare(at, 21, "sonvia-talkback-xpc: "), 0) << log.substr(at);
    EXPECT_EQ(lines, 3u) << log;
}

// Many changes in a burst reach a reading client as a few lists, not one whole list per change.
TEST_F(service_fixture, a_burst_of_reports_reaches_a_talkback_client_as_few_lists)
{
    start();
    auto t = talkback();
    auto other = talkback();
    peer_t r(dir.socket_path());
    constexpr std::size_t n = 400;
    std::string burst;
    for (std::size_t i = 0; i < n; ++i)
        burst += tb::encode_line(tb::msg_send_session("rep" + std::to_string(i), "s", "name", true, "u"));
    r.send_raw(burst);

    std::size_t lists = 0;
    for (;;)
    {
        auto m = t->next_with(tb::c_session_list, 10000ms);
        ASSERT_TRUE(m) << lists << " lists before the service went quiet";
        ++lists;
        if (m->at(tb::c_key_sessions).size() == n)
            break;
    }
    // Bounded by the time the burst takes over the push interval, far below one per change
    // even on a slow machine.
    EXPECT_LT(lists, n / 10);
    EXPECT_TRUE(t->quiet_for(300ms)); // nothing left to push once the last change went out
    // Each list is encoded once, whatever the number of clients.
    EXPECT_EQ(service->stats().lists_encoded, lists);
}

TEST_F(service_fixture, a_talkback_client_that_does_not_read_never_holds_more_than_the_cap)
{
    tb::tb_service_options_t options;
    options.max_queued_bytes = 256 * 1024;
    options.push_interval = 0ms; // every change pushed, so the queue grows list by list
    start(options);
    auto stuck = talkback();
    peer_t r(dir.socket_path());

    // Lists grow by 4 KiB per change and stay below the cap, so a client that reads gets each.
    const std::string name(4 * 1024, 'n');
    for (int i = 0; i < 60 && !stuck->closed_by_service(0ms); ++i)
    {
        r.send(tb::msg_send_session("rep" + std::to_string(i), "s", name, true, "u"));
        r.list_sessions();
    }
    EXPECT_TRUE(stuck->closed_by_service(5000ms));
    EXPECT_LE(service->stats().peak_unsent_bytes, options.max_queued_bytes);
}

namespace
{
std::size_t resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}
} // namespace

// Peers that leave lines unfinished make the service buffer them; once those peers are gone the
// memory goes back to the system even though live entries were allocated in between.
TEST_F(service_fixture, memory_of_unfinished_lines_is_returned_when_their_peers_close)
{
    start();
    peer_t keeper(dir.socket_path());
    const std::string unfinished = R"({"method":"sendSession","reporter_id":")" + std::string(60 * 1024, 'x');
    const std::size_t before = resident_bytes();
    std::vector<std::unique_ptr<peer_t>> peers;
    for (int i = 0; i < 300; ++i)
    {
        peers.push_back(std::make_unique<peer_t>(dir.socket_path()));
        peers.back()->send_raw(unfinished);
        // A live entry between the buffers, as reports of other instances would be.
        keeper.send(tb::msg_new_reporter_appeared("live reporter number " + std::to_string(i), true));
        keeper.list_sessions();
    }
    const std::size_t full = resident_bytes();
    ASSERT_GT(full, before + 10 * 1024 * 1024) << "the unfinished lines were not buffered";
    peers.clear();
    // The first answer may come in the loop turn that sees the closes; the second comes after it.
    keeper.list_sessions();
    EXPECT_EQ(keeper.list_sessions().size(), 300u);
    const std::size_t after = resident_bytes();
    EXPECT_LT(after, before + (full - before) / 2)
        << "before " << before << ", with 300 unfinished lines " << full << ", after closing " << after;
}

// The same project open in two hosts reports under one reporter id. Whichever host goes, the
// entry of the one still running stays.
TEST_F(service_fixture, a_reporter_id_shared_by_two_hosts_stays_while_either_runs)
{
    start();
    const auto first = session("proj-t-Host", "s1", "first host", true, "u1");
    const auto second = session("proj-t-Host", "s1", "second host", true, "u2");
    const struct
    {
        const char* name;
        bool second_says_removed;
        bool first_goes;
        std::vector<reporter_info_t> expected;
    } cases[] = {
        {"second host quits", false, false, {first}},
        {"second host reports removal, then quits", true, false, {first}},
        {"first host quits", false, true, {second}},
    };
    // Asked twice: the first answer may come in the loop turn that sees a close.
    auto listed = [](peer_t& observer)
    {
        observer.list_sessions();
        return observer.list_sessions();
    };
    peer_t observer(dir.socket_path());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto a = std::make_unique<peer_t>(dir.socket_path());
        auto b = std::make_unique<peer_t>(dir.socket_path());
        a->send(send_session(first));
        a->list_sessions();
        b->send(send_session(second));
        if (c.second_says_removed)
            b->send(tb::msg_reporter_removed(second.reporter_id));
        b->list_sessions();
        (c.first_goes ? a : b).reset();
        EXPECT_EQ(listed(observer), c.expected);
        a.reset();
        b.reset();
        EXPECT_TRUE(listed(observer).empty());
    }
}
