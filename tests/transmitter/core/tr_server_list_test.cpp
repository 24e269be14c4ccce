// The relay server list fetched from the coordinator, and choosing a server.

#include <gtest/gtest.h>

#include "tests/transmitter/core/tr_test_processor.h"
#include "transmitter/core/tr_key_registry.h"
#include "transmitter/core/tr_server_list.h"

using json = nlohmann::json;

namespace
{
struct tr_server_list_fixture_t : tr_core_fixture_t
{
    void SetUp() override
    {
        tr_core_fixture_t::SetUp();
        config_t cfg = *g_config.get();
        cfg.additional_server = "extra.example";
        g_config.set(cfg);
    }

    void reply_servers(const json& list) { coordinator.reply_to("/coord/agents/", fake_http_reply_t::json(list)); }

    std::vector<std::string> addresses(test_processor_t& p)
    {
        std::lock_guard<std::mutex> lock(p.server_mx);
        std::vector<std::string> out;
        for (const auto& s : p.server_list)
            out.push_back(s->external_ip);
        return out;
    }

    std::string hint(test_processor_t& p)
    {
        std::lock_guard<std::mutex> lock(p.server_mx);
        return p.agent_host_hint;
    }

    // Fetches and pumps until the reply was handled; returns the callback's view.
    std::pair<std::vector<std::string>, std::string> fetch(test_processor_t& p)
    {
        std::pair<std::vector<std::string>, std::string> seen;
        bool done = false;
        p.update_server_list(
            [&](const server_list_t& list, const std::string& h)
            {
                for (const auto& s : list)
                    seen.first.push_back(s->external_ip);
                seen.second = h;
                done = true;
            });
        EXPECT_TRUE(dispatcher->pump_until([&] { return done; }));
        return seen;
    }
};
} // namespace

TEST_F(tr_server_list_fixture_t, fetch_replaces_the_list_and_releases_its_key)
{
    reply_servers(json::array({{{"distance_meters", 10.5}, {"external_ip", "10.0.0.1"}, {"location", "Oslo"}},
                               {{"distance_meters", 900}, {"external_ip", "10.0.0.12"}, {"location", "Rome"}}}));
    test_processor_t p(ca_file);
    p.set_server("10.0.0.1"); // no list yet: cleared
    EXPECT_EQ(hint(p), "");

    const auto seen = fetch(p);
    const std::vector<std::string> expected = {"10.0.0.1", "10.0.0.12", "extra.example"};
    EXPECT_EQ(seen.first, expected);
    EXPECT_EQ(seen.second, "");
    EXPECT_EQ(addresses(p), expected);
    {
        std::lock_guard<std::mutex> lock(p.server_mx);
        EXPECT_EQ(p.server_list[0]->location, "Oslo");
        EXPECT_FLOAT_EQ(p.server_list[1]->distance_meters, 900.f);
    }
    const auto requests = coordinator.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/coord/agents/");
    EXPECT_EQ(tr_key_registry::erase_all(&p), 0u);

    // The choice: the last entry containing the text wins; no match or "" clears.
    const struct
    {
        const char* text;
        const char* hint;
    } cases[] = {
        {"10.0.0.1", "10.0.0.12"}, {"10.0.0.12", "10.0.0.12"}, {"extra", "extra.example"},
        {"0.0.1", "10.0.0.12"},    {"192.168.1.1", ""},        {"", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        p.set_server("extra.example"); // something chosen before
        p.set_server(c.text);
        EXPECT_EQ(hint(p), c.hint);
    }

    // A later fetch replaces the list whole and hands over the current choice;
    // a failed one leaves only the configured extra server.
    p.set_server("10.0.0.1");
    reply_servers(json::array({{{"distance_meters", 1}, {"external_ip", "10.9.9.9"}, {"location", "Kyiv"}}}));
    EXPECT_EQ(fetch(p),
              std::make_pair(std::vector<std::string>{"10.9.9.9", "extra.example"}, std::string("10.0.0.12")));
    coordinator.reply_to("/coord/agents/", fake_http_reply_t::text("oops", "text/plain", 500));
    EXPECT_EQ(fetch(p).first, std::vector<std::string>{"extra.example"});
    EXPECT_EQ(hint(p), "10.0.0.12"); // not revalidated by a new list
}

TEST_F(tr_server_list_fixture_t, reply_for_a_destroyed_instance_is_dropped)
{
    reply_servers(json::array({{{"distance_meters", 1}, {"external_ip", "10.0.0.1"}, {"location", "Oslo"}}}));
    bool called = false;
    {
        test_processor_t p(ca_file);
        tr_update_server_list(p, [&](const server_list_t&, const std::string&) { called = true; });
        ASSERT_TRUE(coordinator.wait_for_requests(1));
    }
    // The completion may already be queued; it must find nothing.
    dispatcher->pump_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(called);
}
