/*
 * Drives http_client_t against local fake servers and checks what reaches the callback and what
 * goes over the wire. A request is started with post_async or get_async; its completion waits on
 * the dispatcher until the test pumps it, so callbacks happen at a known moment. record_into turns
 * each callback into an outcome_t, whose call count shows that a request is answered once. The
 * shutdown tests rely on the dispatcher outliving the client, and the log tests check that secrets
 * are masked in the text while the request still carries them.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/http_request.h"
#include "common/logger.h"
#include "tests/support/fake_coordinator.h"
#include "tests/support/held_resolver.h"
#include "tests/support/pumped_dispatcher.h"
#include "tests/support/test_ca.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace
{

struct outcome_t
{
    int calls = 0;
    // Starts at the success value, so error alone cannot tell success from a callback that never
    // came; calls has to be checked as well.
    request_error_e error = req_err_none;
    json value;
};

// The callback holds a reference to out, so out has to live until the dispatcher has run the
// completion.
http_callback_t record_into(outcome_t& out)
{
    return [&out](request_error_e error, const json& value)
    {
        ++out.calls;
        out.error = error;
        out.value = value;
    };
}

// A requester whose completions the test pumps.
struct http_fixture_t
{
    // Shared with the client, so it stays usable after client.reset(), when the shutdown tests run
    // the completions left in it.
    std::shared_ptr<pumped_dispatcher_t> dispatcher = std::make_shared<pumped_dispatcher_t>();
    std::unique_ptr<http_client_t> client;

    explicit http_fixture_t(std::string ca_file = {}, std::chrono::milliseconds timeout = 5s)
    {
        http_client_t::options_t options;
        options.dispatcher = dispatcher;
        options.ca_file = std::move(ca_file);
        options.connect_timeout = timeout;
        options.request_timeout = timeout;
        client = std::make_unique<http_client_t>(options);
    }

    // Waits for the first callback, then gives a late second one a chance.
    void settle(const outcome_t& out)
    {
        ASSERT_TRUE(dispatcher->pump_until([&] { return out.calls > 0; }));
        // The condition is never true, so this pumps for the full 50 ms, and a second callback
        // would show as calls == 2.
        dispatcher->pump_until([] { return false; }, 50ms);
    }
};

struct reply_case_t
{
    const char* name;
    fake_http_reply_t reply;
    request_error_e error;
    json value;
};

} // namespace

// Only the transport, the Content-Type and the JSON parse decide the outcome;
// the status code never does, and every request gets exactly one callback.
TEST(http_request, replies_map_to_one_callback_each)
{
    fake_http_reply_t dropped;
    dropped.drop_connection = true;
    fake_http_reply_t too_slow = fake_http_reply_t::json({{"code", 0}});
    // Longer than the 1 s time-out given to the client below, so the client gives up before the
    // reply comes.
    too_slow.delay = 3s;

    // The Content-Type must equal application/json apart from letter case: with a charset added
    // the reply counts as req_err_server although {} is valid JSON. With the right type, a body
    // that does not parse is no error; the callback gets req_err_none and a null value, so the
    // error code alone does not promise usable data.
    const std::vector<reply_case_t> cases = {
        {"error status with JSON", fake_http_reply_t::json({{"code", 1}}, 500), req_err_none, {{"code", 1}}},
        {"401 with JSON", fake_http_reply_t::json({{"code", 2}}, 401), req_err_none, {{"code", 2}}},
        {"JSON type in other case", fake_http_reply_t::text("[1,2]", "Application/JSON"), req_err_none, {1, 2}},
        {"HTML", fake_http_reply_t::text("<html></html>", "text/html"), req_err_server, nullptr},
        {"JSON with charset", fake_http_reply_t::text("{}", "application/json; charset=utf-8"), req_err_server,
         nullptr},
        {"no Content-Type", fake_http_reply_t::text("{}", ""), req_err_server, nullptr},
        {"JSON type, not JSON", fake_http_reply_t::text("<html>", "application/json"), req_err_none, nullptr},
        {"JSON type, bad UTF-8", fake_http_reply_t::text("{\"a\":\"\xff\xfe\"}", "application/json"), req_err_none,
         nullptr},
        {"connection dropped", dropped, req_err_no_connection, nullptr},
        {"time-out", too_slow, req_err_no_connection, nullptr},
    };

    fake_coordinator_t coordinator;
    http_fixture_t http({}, 1s);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        coordinator.reply_to("/reply", c.reply);
        outcome_t out;
        http.client->post_async(coordinator.base_url() + "/reply", {{"message_type", "x"}}, record_into(out));
        http.settle(out);
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(out.value, c.value);
    }

    outcome_t refused;
    http.client->get_async("http://127.0.0.1:" + std::to_string(fake_coordinator_t::unused_port()) + "/",
                           record_into(refused));
    http.settle(refused);
    EXPECT_EQ(refused.calls, 1);
    EXPECT_EQ(refused.error, req_err_no_connection);
    EXPECT_TRUE(refused.value.is_null());
}

TEST(http_request, post_sends_compact_sorted_json_and_get_sends_no_body)
{
    fake_coordinator_t coordinator;
    coordinator.reply_to("/coord/login/", fake_http_reply_t::json({{"ok", true}}));
    coordinator.reply_to("/coord/agents/", fake_http_reply_t::json(json::array()));
    http_fixture_t http;

    outcome_t post, get;
    // The keys are given as z, a, m, but the JSON library keeps object keys sorted, so the body
    // goes out as a, m, z.
    http.client->post_async(coordinator.base_url() + "/coord/login/", {{"z", 1}, {"a", "b"}, {"m", {1, 2}}},
                            record_into(post));
    http.client->get_async(coordinator.base_url() + "/coord/agents/", record_into(get));
    ASSERT_TRUE(http.dispatcher->pump_until([&] { return post.calls && get.calls; }));

    EXPECT_EQ(post.value, json({{"ok", true}}));
    EXPECT_EQ(get.value, json::array());
    const auto requests = coordinator.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Both requests are in flight together and may arrive in either order, so they are told apart
    // by method.
    const auto& p = requests[0].method == "POST" ? requests[0] : requests[1];
    const auto& g = requests[0].method == "POST" ? requests[1] : requests[0];
    EXPECT_EQ(p.target, "/coord/login/");
    EXPECT_EQ(p.body, R"({"a":"b","m":[1,2],"z":1})");
    EXPECT_EQ(p.header("content-type"), "application/json");
    EXPECT_EQ(g.method, "GET");
    EXPECT_EQ(g.target, "/coord/agents/");
    EXPECT_EQ(g.body, "");
    EXPECT_EQ(g.header("content-type"), "");
}

// Requests still in flight when the requester goes away end with
// req_err_no_connection, once each, and the completions run after it is gone.
TEST(http_request, shutdown_ends_requests_in_flight_once)
{
    fake_coordinator_t coordinator;
    fake_http_reply_t slow = fake_http_reply_t::json({{"code", 0}});
    // Far longer than the 3 s allowed for the shutdown, so a client that waited for its replies
    // would fail the timing check.
    slow.delay = 10s;
    coordinator.reply_to("/slow", slow);

    http_fixture_t http;
    outcome_t first, second;
    http.client->post_async(coordinator.base_url() + "/slow", json::object(), record_into(first));
    http.client->get_async(coordinator.base_url() + "/slow", record_into(second));
    // Without this wait the client could be destroyed before its requests had gone out, and the
    // test would not cover requests in flight.
    ASSERT_TRUE(coordinator.wait_for_requests(2));

    const auto started = std::chrono::steady_clock::now();
    // Destroying the client ends both requests, but their completions are only queued; the counts
    // stay 0 until run_pending below.
    http.client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(first.calls + second.calls, 0) << "callbacks run only on the dispatcher";

    http.dispatcher->run_pending();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(first.error, req_err_no_connection);
    EXPECT_EQ(second.error, req_err_no_connection);
}

// A request whose host name is still being looked up (name servers out of reach) holds up
// neither the requester's shutdown nor anything after it: the request ends once, as a
// transport failure, and curl never starts a lookup thread of its own.
TEST(http_request, shutdown_with_a_name_lookup_pending_returns_at_once)
{
    sonvia::test::held_resolver_scope_t held;
    http_fixture_t http;
    outcome_t out;
    http.client->post_async("https://coordinator.example.test/coord/login/", json::object(), record_into(out));
    // Makes sure the lookup has begun, so that reset() really meets a pending one.
    ASSERT_TRUE(held.resolver->wait_started(1));

    const auto started = std::chrono::steady_clock::now();
    http.client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    http.dispatcher->run_pending();
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.error, req_err_no_connection);
    EXPECT_EQ(held.resolver->abandoned_count(), 1);
}

// Redirects are followed as curl would, each hop's host looked up by the lookup service: a
// 307 repeats the POST, a 303 turns it into a GET, a chain that started on https never goes
// on over http, and a loop ends after five hops.
TEST(http_request, redirects_are_followed_through_the_lookup)
{
    fake_coordinator_t coordinator;
    // A host name rather than an address, so each hop has a name to look up.
    const std::string base = coordinator.base_url("localhost");
    auto redirect = [](unsigned status, std::string to)
    {
        // The body is text/plain, so a client that took the redirect itself for the final reply
        // would report req_err_server.
        fake_http_reply_t reply = fake_http_reply_t::text("", "text/plain", status);
        reply.location = std::move(to);
        return reply;
    };
    coordinator.reply_to("/final", fake_http_reply_t::json({{"code", 0}}));
    coordinator.reply_to("/keep", redirect(307, base + "/final"));
    coordinator.reply_to("/see-other", redirect(303, "/final"));
    coordinator.reply_to("/loop", redirect(302, "/loop"));

    struct redirect_case_t
    {
        const char* path;
        request_error_e error;
        const char* final_method; // of the last request the coordinator saw
    };
    const redirect_case_t cases[] = {
        {"/keep", req_err_none, "POST"},
        {"/see-other", req_err_none, "GET"},
        {"/loop", req_err_no_connection, "GET"},
    };
    http_fixture_t http;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        outcome_t out;
        http.client->post_async(base + c.path, json{{"k", 1}}, record_into(out));
        http.settle(out);
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(out.error, c.error);
        if (c.error == req_err_none)
        {
            EXPECT_EQ(out.value, json({{"code", 0}}));
        }
        ASSERT_FALSE(coordinator.requests().empty());
        // The coordinator's list grows over all cases, so back() is the last hop of this one. In
        // /loop the 302 has turned the POST into a GET.
        EXPECT_EQ(coordinator.requests().back().method, c.final_method);
    }
    // Two requests for /keep, two for /see-other, and six for /loop: the first one plus five
    // followed hops.
    EXPECT_EQ(coordinator.requests().size(), 2u + 2u + 6u);

    // https never goes on over http (nothing is listening: the refusal comes first).
    const test_ca_t ca;
    fake_coordinator_t secure({true, ca.issue()});
    // The target is the plain coordinator above, which is still running and would answer /final
    // with JSON, so a followed redirect would end in req_err_none. The single request seen by
    // secure shows that the first hop did get through TLS.
    secure.reply_to("/down", redirect(302, base + "/final"));
    http_fixture_t https(write_pem_file(ca.cert_pem(), "ca"));
    outcome_t out;
    https.client->get_async(secure.base_url("localhost") + "/down", record_into(out));
    https.settle(out);
    EXPECT_EQ(out.error, req_err_no_connection);
    EXPECT_EQ(secure.requests().size(), 1u);
}

// The certificate is checked against the trusted authorities and the host
// name; a failure is a transport error.
TEST(http_request, tls_needs_a_trusted_certificate_for_the_host)
{
    const test_ca_t ca;
    const test_ca_t stranger("Untrusted Test CA");
    const std::string ca_file = write_pem_file(ca.cert_pem(), "ca");

    struct tls_case_t
    {
        const char* name;
        test_cert_t certificate;
        std::string host;
        request_error_e error;
    };
    // Each failing case breaks one condition only: the stranger's certificate has the right name
    // but an unknown issuer, the other has the trusted issuer but names another host. A
    // certificate from issue() without arguments is good for both localhost and 127.0.0.1.
    const std::vector<tls_case_t> cases = {
        {"trusted, by name", ca.issue(), "localhost", req_err_none},
        {"trusted, by address", ca.issue(), "127.0.0.1", req_err_none},
        {"untrusted authority", stranger.issue(), "localhost", req_err_no_connection},
        {"certificate for another host", ca.issue({"other.invalid"}, {}), "localhost", req_err_no_connection},
    };

    http_fixture_t http(ca_file);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fake_coordinator_t coordinator({true, c.certificate});
        coordinator.reply_to("/coord/agents/", fake_http_reply_t::json({{"ok", 1}}));
        outcome_t out;
        http.client->get_async(coordinator.base_url(c.host) + "/coord/agents/", record_into(out));
        http.settle(out);
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(out.error, c.error);
    }
}

TEST(http_request, logged_body_masks_secrets_by_key)
{
    bool holds_password = false;
    // Masking goes by key, nested or not: password, access_token, refresh_token and sess_password
    // are hidden, while the login text stays readable though it contains the words password and
    // secret.
    const json body = {{"message_type", "login"},
                       {"login", "my password is secret"},
                       {"password", "hunter2\"x"},
                       {"access_token", "tok-123"},
                       {"nested", {{"refresh_token", "tok-456"}, {"list", {{{"sess_password", "pw"}}}}}}};
    const std::string text = http_masked_body_text(body, &holds_password);
    EXPECT_TRUE(holds_password);
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("tok-"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"pw\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"login\":\"my password is secret\""), std::string::npos) << text;
    // The mask has a fixed length: seven stars for this nine-character password and also for the
    // one-character token below, so it does not tell the length.
    EXPECT_NE(text.find("\"password\":\"*******\""), std::string::npos) << text;

    EXPECT_EQ(
        http_masked_body_text({{"message_type", "crd_gen_one_time_token"}, {"access_token", "t"}}, &holds_password),
        R"({"access_token":"*******","message_type":"crd_gen_one_time_token"})");
    // The flag was true from the first call, so the function has to write false as well. A token
    // is masked but does not count as a password.
    EXPECT_FALSE(holds_password);
}

// The debug line of a request shows the masked body; a password sent over
// plain HTTP adds a warning. The request itself carries the full body.
TEST(http_request, request_log_never_holds_the_password)
{
    const std::string log_path = write_pem_file("", "http-log");
    lgr_init_t init;
    init.file_path = log_path;
    init.lod = lgr_lod_dbg;
    lgr_init(init);

    fake_coordinator_t coordinator;
    coordinator.reply_to("login", fake_http_reply_t::json({{"code", 0}}));
    http_fixture_t http;
    outcome_t out;
    http.client->post_async(coordinator.base_url() + "/coord/login/",
                            {{"message_type", "login"}, {"login", "password"}, {"password", "s3cr3t-value"}},
                            record_into(out));
    http.settle(out);
    // The log must be flushed before the file is read, or the line may still be missing from it.
    lgr_flush();

    std::ifstream file(log_path);
    std::stringstream log;
    log << file.rdbuf();
    // Replaces the logger's settings before the checks, so that later tests do not log to this
    // file.
    lgr_init(lgr_init_t{"", "", lgr_lod_no, 0, false});

    EXPECT_EQ(log.str().find("s3cr3t-value"), std::string::npos) << log.str();
    EXPECT_NE(log.str().find(R"("login":"password","message_type":"login","password":"*******")"), std::string::npos)
        << log.str();
    EXPECT_NE(log.str().find("plain http"), std::string::npos) << log.str();
    ASSERT_EQ(coordinator.requests().size(), 1u);
    EXPECT_EQ(coordinator.requests()[0].json().value("password", ""), "s3cr3t-value");
}
