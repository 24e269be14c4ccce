/*
 * Feeds hand-written JSON replies to the account parsers and compares the results with expected
 * values, without a network or the real clock. Sign-in, token refresh and server list each run a
 * table whose rows pair a request outcome with a reply; the one-time token and the telemetry are
 * checked by direct calls. Between them the rows fix how failures are told apart: 768 for no
 * connection, 769 for a server error or a reply of the wrong shape, 770 for an empty one.
 */
#include <gtest/gtest.h>

#include <limits>

#include "transmitter/client/account_replies.h"
#include "transmitter/client/login_telemetry.h"

using json = nlohmann::json;

namespace
{

// Passed to the parsers as the current time, so expected local expiry times are exact sums.
constexpr int64_t c_now = 1'750'000'000;
// 2^40 is 1,099,511,627,776; adding c_now still leaves a value far inside int64_t.
constexpr int64_t c_max_seconds = int64_t(1) << 40; // the bound of expiry times

// A reply of nullptr is JSON null, which the tables use both for a failed request and for text
// that did not parse.
struct login_case_t
{
    const char* name;
    request_error_e re;
    json reply;
    con_info_t expected;
};

// Starts from a default con_info_t, so whatever `change` leaves alone is expected to keep its
// default. That is how with(2) demands that the token of a refused sign-in is dropped.
con_info_t with(int32_t code, std::function<void(con_info_t&)> change = {})
{
    con_info_t info;
    info.code = code;
    if (change)
        change(info);
    return info;
}

// Compares member by member, so one run reports each one that differs. A member added to
// con_info_t is checked only once it has a line here.
void expect_equal(const con_info_t& a, const con_info_t& b)
{
    EXPECT_EQ(a.proto, b.proto);
    EXPECT_EQ(a.host, b.host);
    EXPECT_EQ(a.ws_root, b.ws_root);
    EXPECT_EQ(a.access_token, b.access_token);
    EXPECT_EQ(a.token_expires_at, b.token_expires_at);
    EXPECT_EQ(a.local_token_expires_at, b.local_token_expires_at);
    EXPECT_EQ(a.code, b.code);
    EXPECT_EQ(a.message, b.message);
    EXPECT_EQ(a.update_available, b.update_available);
    EXPECT_EQ(a.update_link, b.update_link);
    EXPECT_EQ(a.update_message, b.update_message);
    EXPECT_EQ(a.max_browser_connections_per_session, b.max_browser_connections_per_session);
}

} // namespace

TEST(account_replies, sign_in)
{
    const json full = {
        {"code", 0},
        {"access_token", "tok"},
        {"token_expires_at", 4'102'444'800LL}, // beyond 2038
        {"token_expires_in", 3600},
        {"message", "welcome"},
        {"connection_info",
         {{"proto", "wss"},
          {"host", "relay.example:443"},
          {"ws_root", "c/p2s/"},
          {"max_browser_connections_per_session", 25}}},
        {"update_info", {{"update_available", true}, {"update_link", "https://u"}, {"update_message", "new"}}},
    };
    // The code is normally passed on as it came, but one member of the wrong type turns the whole
    // reply into 769 with the other fields at their defaults. Null, {} and [] give 770, while [1,
    // 2] and 7 give 769. A message without a code also gives 769 but keeps its text. In the last
    // row the largest uint64_t must become 2^40; wrapped into int64_t it would be -1, a time long
    // past.
    const std::vector<login_case_t> cases = {
        {"signed in", req_err_none, full,
         with(0,
              [](con_info_t& i)
              {
                  i.proto = "wss", i.host = "relay.example:443", i.ws_root = "c/p2s/", i.access_token = "tok";
                  // The server's absolute time is kept as sent, while the local one is counted
                  // from c_now and ends a second early: 3600 gives 1,750,000,000 + 3599 =
                  // 1,750,003,599.
                  i.token_expires_at = 4'102'444'800LL, i.local_token_expires_at = c_now + 3599, i.message = "welcome";
                  i.update_available = true, i.update_link = "https://u", i.update_message = "new";
                  i.max_browser_connections_per_session = 25;
              })},
        {"signed in without connection_info",
         req_err_none,
         {{"code", 0}, {"access_token", "tok"}, {"token_expires_in", 3600}},
         with(0, [](con_info_t& i) { i.access_token = "tok", i.local_token_expires_at = c_now + 3599; })},
        {"update without update_info",
         req_err_none,
         {{"code", 5}, {"message", "please update"}},
         with(5, [](con_info_t& i) { i.message = "please update"; })},
        {"update offer",
         req_err_none,
         {{"code", 5}, {"update_info", {{"update_available", true}, {"update_link", "L"}}}},
         with(5, [](con_info_t& i) { i.update_available = true, i.update_link = "L"; })},
        {"wrong password (HTTP 401)", req_err_none, {{"code", 2}, {"access_token", "ignored"}}, with(2)},
        {"message without code", req_err_none, {{"message", "m"}}, with(769, [](con_info_t& i) { i.message = "m"; })},
        {"no connection", req_err_no_connection, nullptr, with(768)},
        {"server error", req_err_server, nullptr, with(769)},
        {"JSON that did not parse", req_err_none, nullptr, with(770)},
        {"empty object", req_err_none, json::object(), with(770)},
        {"empty array", req_err_none, json::array(), with(770)},
        {"code as text", req_err_none, {{"code", "0"}}, with(769)},
        {"message as number", req_err_none, {{"code", 2}, {"message", 3}}, with(769)},
        {"connection_info not an object", req_err_none, {{"code", 0}, {"connection_info", "x"}}, with(769)},
        {"token as number", req_err_none, {{"code", 0}, {"access_token", 5}}, with(769)},
        {"reply not an object", req_err_none, {1, 2}, with(769)},
        {"reply a number", req_err_none, 7, with(769)},
        {"absurd expiry times are clamped, never wrapped",
         req_err_none,
         {{"code", 0},
          {"token_expires_at", std::numeric_limits<uint64_t>::max()},
          {"token_expires_in", std::numeric_limits<uint64_t>::max()}},
         with(0, [](con_info_t& i)
              { i.token_expires_at = c_max_seconds, i.local_token_expires_at = c_now + c_max_seconds - 1; })},
    };
    for (const auto& c : cases)
    {
        // All rows fail at the same lines of expect_equal(), so the name is what tells them apart.
        SCOPED_TRACE(c.name);
        expect_equal(parse_login_reply(c.re, c.reply, c_now), c.expected);
    }
}

TEST(account_replies, token_refresh)
{
    struct case_t
    {
        const char* name;
        request_error_e re;
        json reply;
        token_info_t expected;
    };
    // Expected values are the token, the server's expiry, the local expiry and the code. Unlike
    // sign-in, the local expiry has no second taken off (600 gives c_now + 600), and a missing
    // code counts as 4 with the token kept. A missing lifetime counts as 0, so the local expiry is
    // c_now, whereas a failed reply leaves it 0. Converting 1e300 to int64_t is undefined in C++,
    // so floats need their bound applied before the conversion.
    const std::vector<case_t> cases = {
        {"refreshed",
         req_err_none,
         {{"code", 0}, {"access_token", "new"}, {"token_expires_at", 4'102'444'800LL}, {"token_expires_in", 600}},
         {"new", 4'102'444'800LL, c_now + 600, 0}},
        {"without code", req_err_none, {{"access_token", "new"}}, {"new", 0, c_now, 4}},
        {"no connection", req_err_no_connection, nullptr, {"", 0, 0, 768}},
        {"server error", req_err_server, nullptr, {"", 0, 0, 769}},
        {"empty", req_err_none, json::object(), {"", 0, 0, 770}},
        {"code as text", req_err_none, {{"code", "0"}, {"access_token", "new"}}, {"", 0, 0, 769}},
        {"reply an array", req_err_none, {1}, {"", 0, 0, 769}},
        // Far out of range: the expiry stays in the future (or the past) and
        // later arithmetic on it cannot overflow.
        {"huge integers",
         req_err_none,
         {{"token_expires_at", std::numeric_limits<int64_t>::max()},
          {"token_expires_in", std::numeric_limits<int64_t>::max()}},
         {"", c_max_seconds, c_now + c_max_seconds, 4}},
        {"huge floats",
         req_err_none,
         {{"token_expires_at", -1e300}, {"token_expires_in", 1e300}},
         {"", -c_max_seconds, c_now + c_max_seconds, 4}},
        {"expiry as text", req_err_none, {{"code", 0}, {"token_expires_in", "600"}}, {"", 0, 0, 769}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const token_info_t got = parse_prolong_token_reply(c.re, c.reply, c_now);
        EXPECT_EQ(got.access_token, c.expected.access_token);
        EXPECT_EQ(got.token_expires_at, c.expected.token_expires_at);
        EXPECT_EQ(got.local_token_expires_at, c.expected.local_token_expires_at);
        EXPECT_EQ(got.code, c.expected.code);
    }
}

// There is no separate error result: whatever lacks a text under "onetime" gives an empty string.
TEST(account_replies, one_time_token)
{
    EXPECT_EQ(parse_one_time_token_reply({{"onetime", "abc"}}), "abc");
    EXPECT_EQ(parse_one_time_token_reply({{"code", 4}}), "");
    EXPECT_EQ(parse_one_time_token_reply(nullptr), "");
    EXPECT_EQ(parse_one_time_token_reply({{"onetime", 12}}), "");
    EXPECT_EQ(parse_one_time_token_reply({1, 2}), "");
}

TEST(account_replies, server_list)
{
    struct case_t
    {
        const char* name;
        request_error_e re;
        json reply;
        std::string additional;
        std::vector<std::tuple<float, std::string, std::string>> expected;
    };
    // The second entry has a boolean distance, read as 1, and no location, read as empty text.
    const json two = json::array({{{"distance_meters", 1200.5}, {"external_ip", "a.example"}, {"location", "Berlin"}},
                                  {{"distance_meters", true}, {"external_ip", "b.example"}}});
    // The additional server comes last, with distance 0 and its address as location, even when the
    // request failed; an empty one adds nothing. A single bad element discards the whole reply:
    // two[0] is well formed, yet it is dropped along with "c.example".
    const std::vector<case_t> cases = {
        {"two servers", req_err_none, two, "", {{1200.5f, "a.example", "Berlin"}, {1.f, "b.example", ""}}},
        {"two plus additional",
         req_err_none,
         two,
         "x.example",
         {{1200.5f, "a.example", "Berlin"}, {1.f, "b.example", ""}, {0.f, "x.example", "x.example"}}},
        {"empty array plus additional", req_err_none, json::array(), "x.example", {{0.f, "x.example", "x.example"}}},
        {"failed request plus additional",
         req_err_no_connection,
         nullptr,
         "x.example",
         {{0.f, "x.example", "x.example"}}},
        {"server error", req_err_server, nullptr, "", {}},
        {"an object", req_err_none, {{"code", 1}}, "", {}},
        {"element not an object",
         req_err_none,
         json::array({two[0], "c.example"}),
         "x.example",
         {{0.f, "x.example", "x.example"}}},
        {"distance as text", req_err_none, json::array({{{"distance_meters", "far"}}}), "", {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const server_list_t list = parse_server_list_reply(c.re, c.reply, c.additional);
        // Fatal on purpose, as the loop below indexes both lists by the same i; a mismatch also
        // ends the remaining rows.
        ASSERT_EQ(list.size(), c.expected.size());
        for (size_t i = 0; i < list.size(); ++i)
        {
            EXPECT_FLOAT_EQ(list[i]->distance_meters, std::get<0>(c.expected[i]));
            EXPECT_EQ(list[i]->external_ip, std::get<1>(c.expected[i]));
            EXPECT_EQ(list[i]->location, std::get<2>(c.expected[i]));
        }
    }
}

TEST(login_telemetry, members)
{
    // Whole objects are compared, so an extra member would fail too: a host called "Unknown" must
    // be left out, not sent as text, and so must the plug-in type when the flag is false.
    EXPECT_EQ(make_login_telemetry("Unknown", false, "Linux 6.1.0"),
              json({{"os", "Linux 6.1.0"}, {"os_kind", "linux"}}));
    EXPECT_EQ(
        make_login_telemetry("Ardour", true, "Linux 6.1.0"),
        json({{"host_description", "Ardour"}, {"plugin_type", "vst3"}, {"os", "Linux 6.1.0"}, {"os_kind", "linux"}}));
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // depends on the machine and is not checked.
    EXPECT_EQ(linux_os_text().rfind("Linux ", 0), 0u);
}
