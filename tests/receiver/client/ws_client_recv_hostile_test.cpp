// ws_client_recv_t under a hostile coordinator and relay: discovery replies whose values
// would change the relay request never reach a relay, and oversized values the relay sends
// are refused before the owner stores or shows them, while the session goes on. The log
// names what was refused and never quotes it.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "common/url_text.h"
#include "receiver/client/ws_client_recv.h"
#include "tests/receiver/client/ws_client_recv_fixture.h"

using namespace std::chrono_literals;
using nlohmann::json;
using namespace rc_client_test;

namespace
{

// Every log line of this test process goes to a file the test reads back.
class log_file_t
{
public:
    log_file_t()
        : m_path(std::filesystem::temp_directory_path() / ("sonvia-rc-hostile-" + std::to_string(::getpid()) + ".log"))
    {
        lgr_init_t init;
        init.file_path = m_path.string();
        lgr_init(init);
    }
    ~log_file_t()
    {
        lgr_init({}); // no target: later lines go nowhere
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
    }
    std::string text() const
    {
        lgr_flush();
        std::ifstream in(m_path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

private:
    std::filesystem::path m_path;
};

// Marks every hostile text, so that the log can be searched for any of them.
const std::string c_marker = "X-Injected";

// The header names a receiver's request may carry: websocketpp's own and ours.
const std::vector<std::string> c_request_headers = {"Connection",
                                                    "Host",
                                                    "Sec-WebSocket-Key",
                                                    "Sec-WebSocket-Version",
                                                    "Upgrade",
                                                    "User-Agent",
                                                    "QV-Plugin-Version",
                                                    "QV-Machine-Id",
                                                    "QV-Pid",
                                                    "QV-Login-Tracker"};

} // namespace

class ws_client_recv_hostile_test : public ws_client_recv_test
{
protected:
    std::shared_ptr<ws_client_recv_t> start_client(fake_owner_t& local_owner)
    {
        ws_client_recv_t::session_t session{coordinator->base_url(), "S1", "O1", "O1"};
        auto c = std::make_shared<ws_client_recv_t>(7, config, &local_owner, session, client_options());
        c->start_connection();
        c->start_network_thread();
        return c;
    }

    log_file_t log;
};

// Each value of the reply that reaches the relay request, spoilt in every way that could add
// a header line, rewrite the request line or climb out of the relay's path. A refused reply
// fails the discovery as any unusable reply does (and is retried), stores none of its
// values, and opens no connection; a reply that passes gives a request whose every line is
// the one expected.
TEST_F(ws_client_recv_hostile_test, discovery_replies_that_would_change_the_request_reach_no_relay)
{
    fake_relay_t relay(relay_options());
    const std::map<std::string, std::string> spoilers = {
        {"CR LF", "\r\n" + c_marker + ": yes"},
        {"CR", "\r" + c_marker + ": yes"},
        {"LF only", "\n" + c_marker + ": yes"},
        {"dot-dot", "/../../p2s/other/" + c_marker},
        {"NUL", std::string(1, '\0') + c_marker},
        {"control byte", "\x01" + c_marker},
        {"tab", "\t" + c_marker},
        {"DEL", "\x7f" + c_marker},
    };
    struct case_t
    {
        std::string name;
        std::string field;
        std::string value;
        bool refused;
    };
    std::vector<case_t> cases;
    for (const auto& spoiler : spoilers)
    {
        cases.push_back({"tracker " + spoiler.first, "tracker", "trk" + spoiler.second,
                         spoiler.first != "dot-dot"}); // a header value may hold "../"
        cases.push_back({"host " + spoiler.first, "host", relay.host() + spoiler.second, true});
        cases.push_back({"ws_root " + spoiler.first, "ws_root", "connections/b2s" + spoiler.second + "/", true});
        cases.push_back({"proto " + spoiler.first, "proto", "wss" + spoiler.second, true});
    }
    cases.push_back({"ws_root climbing up", "ws_root", "../../p2s/other/", true});
    cases.push_back({"ws_root with a query", "ws_root", "connections/b2s/?" + c_marker + "=1/", true});
    cases.push_back({"ws_root encoded dots", "ws_root", "connections/%2e%2e/" + c_marker + "/", true});
    cases.push_back({"host with user info", "host", c_marker + "@" + relay.host(), true});
    cases.push_back({"proto naming a server", "proto", "wss://" + relay.host() + "/" + c_marker + "?", true});
    cases.push_back({"plain reply", "tracker", "trk-1", false});
    cases.push_back({"tracker with spaces and UTF-8", "tracker", "trk 1 \xc3\xa9 \"q\"", false});
    cases.push_back({"ws_root of more segments", "ws_root", "edge-1/connections/b2s/", false});

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        json reply = {{"http_status", 200}, {"host", relay.host()}, {"tracker", "trk-1"}};
        reply[c.field] = c.value;
        coordinator->reply_to("find_agent", fake_http_reply_t::json(reply));
        const size_t asked = coordinator->requests_of("find_agent").size();
        const size_t handshakes = relay.handshakes().size();
        fake_owner_t local_owner;
        auto refused = start_client(local_owner);

        if (c.refused)
        {
            // The first discovery and one retry.
            ASSERT_TRUE(pump_until([&] { return coordinator->requests_of("find_agent").size() >= asked + 2; }));
            pump_until([&] { return local_owner.status() >= 2; }, 2s);
            const con_recv_t con = refused->discovery();
            EXPECT_TRUE(con.error);
            EXPECT_EQ(con.error_text, "Server error");
            EXPECT_GE(local_owner.status(), 1); // the status shows the failure
            EXPECT_EQ(con.tracker, "");
            EXPECT_EQ(con.host, con_recv_t().host);
            EXPECT_EQ(con.ws_root, con_recv_t().ws_root);
            EXPECT_EQ(con.proto, con_recv_t().proto);
            EXPECT_EQ(relay.handshakes().size(), handshakes);
            EXPECT_EQ(relay.open_receivers(), 0u);
            refused.reset();
            continue;
        }

        ASSERT_TRUE(pump_until([&] { return relay.handshakes().size() > handshakes; }));
        const fake_relay_handshake_t handshake = relay.handshakes().at(handshakes);
        const std::string ws_root = c.field == "ws_root" ? c.value : "connections/b2s/";
        const std::string tracker = c.field == "tracker" ? c.value : "trk-1";
        ASSERT_FALSE(handshake.request_lines.empty());
        EXPECT_EQ(handshake.request_lines[0], "GET /" + ws_root + "S1/O1/ HTTP/1.1");
        std::map<std::string, std::string> seen;
        for (size_t i = 1; i < handshake.request_lines.size(); ++i)
        {
            const std::string& line = handshake.request_lines[i];
            EXPECT_FALSE(shared::has_control_chars(line)) << line;
            const size_t colon = line.find(": ");
            ASSERT_NE(colon, std::string::npos) << line;
            const std::string name = line.substr(0, colon);
            EXPECT_NE(std::find(c_request_headers.begin(), c_request_headers.end(), name), c_request_headers.end())
                << line;
            EXPECT_TRUE(seen.emplace(name, line.substr(colon + 2)).second) << line;
        }
        EXPECT_EQ(seen["QV-Login-Tracker"], tracker);
        EXPECT_EQ(seen["QV-Machine-Id"], "0123456789ab");
        EXPECT_EQ(seen["QV-Plugin-Version"], "648");
        EXPECT_EQ(seen["QV-Pid"], std::to_string(::getpid()));
        EXPECT_EQ(seen["Host"], relay.host());
        refused.reset();
    }

    const std::string lines = log.text();
    for (const char* field : {"\"tracker\"", "\"host\"", "\"ws_root\"", "\"proto\""})
        EXPECT_NE(lines.find(std::string(field) + " is not fit for a relay request"), std::string::npos) << field;
    EXPECT_EQ(lines.find(c_marker), std::string::npos) << lines;
}

// Values the owner keeps (the listener identity and display name go into the settings
// file) or shows: one byte over the bound refuses the message, the bound itself passes, and
// the connection carries on with the next message.
TEST_F(ws_client_recv_hostile_test, oversized_relay_values_are_refused_and_the_session_goes_on)
{
    fake_relay_t relay(relay_options());
    coordinator->reply_to("find_agent", fake_http_reply_t::json(agent_reply(relay)));
    make_client(client_options());
    ASSERT_TRUE(pump_until([&] { return relay.open_receivers() == 1 && (client->state_bits.load() & rc_state_open); }));

    // Texts over a bound carry the marker the log is searched for; texts at a bound do not.
    const auto over = [](size_t bound) { return c_marker + std::string(bound + 1 - c_marker.size(), 'k'); };
    const auto fits = [](size_t bound) { return std::string(bound, 'k'); };
    const size_t id_max = rc_msg::c_max_id_bytes, name_max = rc_msg::c_max_name_bytes;
    const auto alter_user = [](const std::string& id) {
        return json{{"message_type", "s2a_chat_alter_user"}, {"user_web_id", ""}, {"new_user_web_id", id}};
    };
    const auto introduce = [](const std::string& uid, const std::string& name) {
        return json{
            {"message_type", "s2a_chat_introduce"}, {"user_web_id", uid}, {"user_meta", {{"display_name", name}}}};
    };
    const auto session_name = [](const std::string& name) {
        return json{{"message_type", "s2b_session_name"}, {"session_name", name}};
    };
    const auto outputs = [](const std::string& id, const std::string& name)
    {
        return json{{"message_type", "s2a_outputs"},
                    {"outputs", {{{"id", id}, {"name", name}, {"base_num", 0}, {"num_channels", 2}}}}};
    };
    const auto midi_output = [](const std::string& id) {
        return json{{"message_type", "s2b_midi_output_changed"}, {"new_output_id", id}};
    };
    const auto chat_text = [](const std::string& value) {
        return json{{"message_type", "s2a_chat_new_user"}, {"greeting", value}};
    };

    // What the owner or the client holds of a message's value afterwards.
    const auto last_auth = [&]
    {
        std::lock_guard<std::mutex> lock(owner.mx);
        return owner.auth_messages.empty() ? json() : owner.auth_messages.back();
    };
    const auto last_outputs = [&]
    {
        std::lock_guard<std::mutex> lock(owner.mx);
        return owner.output_lists.empty() ? std::vector<std::string>() : owner.output_lists.back();
    };
    const auto last_midi_stream = [&]
    {
        std::lock_guard<std::mutex> lock(owner.mx);
        return owner.midi_streams.empty() ? std::string() : owner.midi_streams.back();
    };
    const struct
    {
        const char* name;
        json message;
        bool refused;
        std::function<bool(const json&)> taken;
        const char* logged;
    } cases[] = {
        {"identity over the bound", alter_user(over(id_max)), true, [&](const json& m) { return last_auth() == m; },
         "\"new_user_web_id\" is longer than 256 bytes"},
        {"identity of 1 MiB", alter_user(over(1 << 20)), true, [&](const json& m) { return last_auth() == m; },
         "\"new_user_web_id\" is longer than 256 bytes"},
        {"identity at the bound", alter_user(fits(id_max)), false, [&](const json& m) { return last_auth() == m; },
         nullptr},
        {"introduced id over the bound", introduce(over(id_max), "Ann"), true,
         [&](const json& m) { return last_auth() == m; }, "\"user_web_id\" is longer than 256 bytes"},
        {"display name over the bound", introduce("u1", over(name_max)), true,
         [&](const json& m) { return last_auth() == m; }, "\"display_name\" is longer than 1024 bytes"},
        {"display name at the bound", introduce("u1", fits(name_max)), false,
         [&](const json& m) { return last_auth() == m; }, nullptr},
        {"chat text over the bound", chat_text(over(name_max)), true, [&](const json& m) { return last_auth() == m; },
         "a text of the message is longer than 1024 bytes"},
        {"session name over the bound", session_name(over(name_max)), true,
         [&](const json& m) { return client->session_name() == m["session_name"]; },
         "\"session_name\" is longer than 1024 bytes"},
        {"session name at the bound", session_name(fits(name_max)), false,
         [&](const json& m) { return client->session_name() == m["session_name"]; }, nullptr},
        {"output name over the bound", outputs("O9", over(name_max)), true,
         [&](const json&) { return last_outputs() == std::vector<std::string>{"O9"}; },
         "\"name\" is longer than 1024 bytes"},
        {"output id over the bound", outputs(over(id_max), "Main"), true,
         [&](const json& m) { return last_outputs() == std::vector<std::string>{m["outputs"][0]["id"]}; },
         "\"id\" is longer than 256 bytes"},
        {"output name at the bound", outputs("O8", fits(name_max)), false,
         [&](const json&) { return last_outputs() == std::vector<std::string>{"O8"}; }, nullptr},
        {"MIDI output id over the bound", midi_output(over(id_max)), true,
         [&](const json& m) { return last_midi_stream() == m["new_output_id"]; },
         "\"new_output_id\" is longer than 256 bytes"},
        {"MIDI output id at the bound", midi_output(fits(id_max)), false,
         [&](const json& m) { return last_midi_stream() == m["new_output_id"]; }, nullptr},
    };

    size_t probes = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        relay.send_text_to_receivers(c.message.dump());
        // Messages are handled in order: once the probe after it arrived, so had this one.
        relay.send_text_to_receivers(R"({"message_type":"p2s_midi","bytes":"90"})");
        ++probes;
        ASSERT_TRUE(pump_until(
            [&]
            {
                std::lock_guard<std::mutex> lock(owner.mx);
                return owner.midi.size() == probes;
            }));
        EXPECT_EQ(c.taken(c.message), !c.refused);
        EXPECT_TRUE(client->state_bits.load() & rc_state_open);
    }
    EXPECT_EQ(relay.open_receivers(), 1u);
    EXPECT_EQ(relay.handshakes().size(), 1u); // never closed nor reconnected

    const std::string lines = log.text();
    for (const auto& c : cases)
    {
        if (c.logged)
        {
            EXPECT_NE(lines.find(c.logged), std::string::npos) << c.name;
        }
    }
    EXPECT_EQ(lines.find(c_marker), std::string::npos);
}
