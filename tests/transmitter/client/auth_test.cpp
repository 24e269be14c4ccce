/*
 * Drives the asynchronous calls of auth_t against a local TLS coordinator and checks both ends:
 * the decoded result given to the callback and the requests the coordinator received. The fixture
 * installs an HTTP client that trusts the test CA and completes through a dispatcher the test
 * pumps. Each test scripts the replies first, starts the calls, pumps until its callback counter
 * shows completion, and only then reads the results.
 */
#include <gtest/gtest.h>

#include "tests/support/fake_coordinator.h"
#include "tests/support/pumped_dispatcher.h"
#include "tests/support/test_ca.h"
#include "transmitter/client/auth.h"

using json = nlohmann::json;

namespace
{

// The coordinator addresses of a configuration pointing at the fake.
class fake_config_t : public auth_config_it
{
public:
    // The base must come without a trailing slash, because the paths below bring their own and the
    // tests compare the request target exactly.
    fake_config_t(std::string base, std::string additional = {})
        : m_base(std::move(base)), m_additional(std::move(additional))
    {
    }
    std::string auc_coordinator_login_url() const override { return m_base + "/coord/login/"; }
    std::string auc_coordinator_agents_url() const override { return m_base + "/coord/agents/"; }
    // Reappears literally as machine_id in the login body expected by the sign-in test.
    std::string auc_machine_id() const override { return "0123456789ab"; }
    std::string auc_additional_server() const override { return m_additional; }
    std::string auc_coordinator_endpoint() const override { return "/coord/login/"; }

private:
    std::string m_base, m_additional;
};

// A TLS coordinator trusted through the test CA, and the process-wide
// requester replaced by one that trusts it and completes on a pumped
// dispatcher.
struct auth_fixture_t : ::testing::Test
{
    // Must stay declared before the coordinator: members are initialised in declaration order, and
    // the coordinator's initialiser calls ca.issue().
    test_ca_t ca;
    fake_coordinator_t coordinator{{true, ca.issue()}};
    std::shared_ptr<pumped_dispatcher_t> dispatcher = std::make_shared<pumped_dispatcher_t>();

    void SetUp() override
    {
        http_client_t::options_t options;
        options.dispatcher = dispatcher;
        options.ca_file = write_pem_file(ca.cert_pem(), "ca");
        // The auth_t calls take no client argument, so the replacement has to be in place before a
        // test body starts one.
        http_client_t::set_process_client(std::make_shared<http_client_t>(options));
    }
    // GoogleTest runs this before the fixture's members are destroyed, so the process-wide slot is
    // reset while the dispatcher and coordinator still exist.
    void TearDown() override { http_client_t::set_process_client(nullptr); }
};

} // namespace

TEST_F(auth_fixture_t, sign_in_end_to_end)
{
    // The status is 201, not 200, so the test also requires sign-in to accept that as success; the
    // code checked below comes from the body.
    coordinator.reply_to("login", fake_http_reply_t::json({{"code", 0},
                                                           {"access_token", "tok"},
                                                           {"token_expires_in", 3600},
                                                           {"connection_info", {{"proto", "wss"}, {"host", "r:1"}}}},
                                                          201));
    const fake_config_t config(coordinator.base_url("localhost"));
    const json telemetry = {{"os", "Linux 6"}, {"os_kind", "linux"}};

    int calls = 0;
    con_info_t info;
    // The password holds a double quote, so the body check below also covers JSON escaping. The
    // callback writes to locals by reference, which is why the test pumps to completion before it
    // goes on.
    auth_t::login_async(config, "ann", "pa\"ss", "relay-2.example", telemetry,
                        [&](const con_info_t& i)
                        {
                            ++calls;
                            info = i;
                        });
    ASSERT_TRUE(dispatcher->pump_until([&] { return calls > 0; }));
    EXPECT_EQ(info.code, 0);
    EXPECT_EQ(info.access_token, "tok");
    EXPECT_EQ(info.proto, "wss");
    EXPECT_EQ(info.host, "r:1");

    const auto requests = coordinator.requests();
    // Stops the test here if the count is wrong, since the checks below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/coord/login/");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Host"), "localhost:" + std::to_string(coordinator.port()));
    // Compared as text, so key order matters: nlohmann::json keeps object keys sorted, which puts
    // agent_host_hint first and telemetry last.
    EXPECT_EQ(
        requests[0].body,
        R"({"agent_host_hint":"relay-2.example","login":"ann","machine_id":"0123456789ab","message_type":"login",)"
        R"("password":"pa\"ss","product":"sonvia","product_version":648,)"
        R"("telemetry":{"os":"Linux 6","os_kind":"linux"}})");
    // The condition is never true, so this keeps pumping for the full 50 ms and gives a second,
    // unwanted callback the chance to show up in the count.
    dispatcher->pump_until([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(calls, 1);
}

TEST_F(auth_fixture_t, refresh_one_time_token_and_server_list_reach_their_addresses)
{
    // Replies are picked by message type for the two POST requests, which share one address, and
    // by path for the GET.
    coordinator.reply_to("crd_authorize_by_token", fake_http_reply_t::json({{"code", 0}, {"access_token", "t2"}}));
    coordinator.reply_to("crd_gen_one_time_token", fake_http_reply_t::json({{"onetime", "once"}}));
    coordinator.reply_to("/coord/agents/", fake_http_reply_t::json(json::array({{{"external_ip", "a.example"}}})));
    const fake_config_t config(coordinator.base_url("localhost"), "extra.example");

    token_info_t token;
    std::string one_time;
    server_list_t servers;
    int calls = 0;
    // The three calls are started without waiting in between. Each callback stores its result
    // before it raises the shared counter, so a count of 3 means that all results are in, whatever
    // order they came in.
    auth_t::prolong_token_async(config, "t1", [&](const token_info_t& t) { token = t, ++calls; });
    auth_t::gen_one_time_token_async(config, "t1", [&](const std::string& t) { one_time = t, ++calls; });
    auth_t::get_server_list_async(config, [&](const server_list_t& s) { servers = s, ++calls; });
    ASSERT_TRUE(dispatcher->pump_until([&] { return calls == 3; }));

    EXPECT_EQ(token.code, 0);
    EXPECT_EQ(token.access_token, "t2");
    EXPECT_EQ(one_time, "once");
    // One entry comes from the coordinator's reply and one from the configuration's additional
    // server, which is placed last.
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0]->external_ip, "a.example");
    EXPECT_EQ(servers[1]->external_ip, "extra.example");

    // Indexed by type because the arrival order is not fixed. A GET is filed under its path
    // instead; a repeated key would overwrite the earlier request.
    std::map<std::string, fake_http_request_t> by_type;
    for (const auto& r : coordinator.requests())
        by_type[r.method == "GET" ? r.target : r.message_type()] = r;
    EXPECT_EQ(by_type["crd_authorize_by_token"].body,
              R"({"access_token":"t1","message_type":"crd_authorize_by_token","prolong":true})");
    EXPECT_EQ(by_type["crd_authorize_by_token"].target, "/coord/login/");
    EXPECT_EQ(by_type["crd_gen_one_time_token"].body,
              R"({"access_token":"t1","message_type":"crd_gen_one_time_token"})");
    EXPECT_EQ(by_type["crd_gen_one_time_token"].target, "/coord/login/");
    EXPECT_EQ(by_type["/coord/agents/"].method, "GET");
}

TEST_F(auth_fixture_t, untrusted_coordinator_gives_no_connection)
{
    // This CA is not the one written to the client's ca_file, so the certificate it issues cannot
    // be verified.
    const test_ca_t stranger("Untrusted Test CA");
    fake_coordinator_t impostor({true, stranger.issue()});
    // A success reply is scripted on purpose: if the connection were accepted, the code would be 0
    // and the check below would fail.
    impostor.reply_to("login", fake_http_reply_t::json({{"code", 0}}));
    const fake_config_t config(impostor.base_url("localhost"));

    int calls = 0;
    con_info_t info;
    auth_t::login_async(config, "ann", "pw", "", nullptr, [&](const con_info_t& i) { info = i, ++calls; });
    ASSERT_TRUE(dispatcher->pump_until([&] { return calls > 0; }));
    EXPECT_EQ(info.code, 768);
    // The login body carries the password, so the refusal has to come before any request is
    // written; the error code alone would not prove that.
    EXPECT_TRUE(impostor.requests().empty()) << "nothing may be sent to an untrusted peer";
}
