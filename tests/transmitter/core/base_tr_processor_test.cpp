#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "common/credentials.h"
#include "common/shared_utils.h"
#include "common/string_utils.h"
#include "tests/transmitter/core/tr_test_processor.h"
#include "transmitter/core/tr_base64.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace
{
json settings_file_json(const tr_temp_home_t& home)
{
    return json::parse(home.read_settings());
}

// A window that reads the processor's client from inside an event, from
// another thread, and notes when that would have to wait for a lock the event's
// caller holds.
class client_reading_listener_t : public counting_listener_t
{
public:
    explicit client_reading_listener_t(base_tr_processor_t& p) : processor(p) {}

    void auth_message_received(const nlohmann::json& message) override
    {
        counting_listener_t::auth_message_received(message);
        auto read = std::async(std::launch::async, [this] { processor.client(); });
        if (read.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
            ++blocked;
        std::lock_guard<std::mutex> lock(mx);
        reads.push_back(std::move(read)); // a blocked read ends once the lock is free
    }

    std::atomic<int> blocked{0};

private:
    base_tr_processor_t& processor;
    std::mutex mx;
    std::vector<std::future<void>> reads;
};
} // namespace

TEST_F(tr_core_fixture_t, failed_sign_in_stores_credentials_and_makes_no_client)
{
    reply_login(2);
    test_processor_t p(ca_file);
    counting_listener_t l;
    p.add_listener(&l);

    const con_info_t ci = sign_in(p, "anna", "secret");
    EXPECT_EQ(ci.code, 2);
    EXPECT_EQ(p.auth_con_info().code, 2);
    EXPECT_FALSE(p.client());
    EXPECT_EQ(l.status.load(), 1);
    ASSERT_EQ(logins().size(), 1u);
    EXPECT_EQ(logins()[0].json()["password"], "secret");

    const shared::credentials_t cr = p.credentials();
    EXPECT_EQ(cr.username, "anna");
    EXPECT_EQ(shared::credentials_t::decode_password(cr.enc_password), "secret");
    // The file holds the scrambled form, never the clear password.
    const json file = settings_file_json(home);
    EXPECT_EQ(file["credentials"]["username"], "anna");
    EXPECT_EQ(tr_base64_decode(file["credentials"]["enc_password_b64"]), cr.enc_password);
    EXPECT_EQ(home.read_settings().find("secret"), std::string::npos);
    p.remove_listener(&l);
}

TEST_F(tr_core_fixture_t, sign_in_connects_and_keeps_a_stored_password)
{
    test_processor_t p(ca_file);
    const std::string stored = shared::credentials_t::encode_password("pw", 5);

    EXPECT_EQ(sign_in(p, "bob", stored, true).code, 0);
    ASSERT_EQ(logins().size(), 1u);
    EXPECT_EQ(logins()[0].json()["password"], "pw"); // sent in clear over TLS, as the service expects
    EXPECT_EQ(p.credentials().enc_password, stored); // byte for byte, phrase index included
    ASSERT_TRUE(wait_connected(p));

    const auto hs = relay.handshakes();
    ASSERT_FALSE(hs.empty());
    EXPECT_EQ(hs.back().resource, "/connections/p2s/" + p.session_id() + "/" + p.output().id);
    EXPECT_EQ(hs.back().header("Authorization"), "Bearer test-token");

    // A typed password is scrambled afresh.
    sign_in(p, "bob", "typed");
    const std::string enc = p.credentials().enc_password;
    EXPECT_EQ(shared::credentials_t::decode_password(enc), "typed");
    EXPECT_LT(uint8_t(enc[0]), shared::credentials_t::c_num_phrases);
}

TEST_F(tr_core_fixture_t, withdrawn_authorisation_signs_in_again_once)
{
    test_processor_t p(ca_file);
    counting_listener_t l;
    p.add_listener(&l);
    ASSERT_EQ(sign_in(p, "carl", "pw").code, 0);
    ASSERT_TRUE(wait_connected(p));
    auto first = p.client();

    relay.send_text(R"({"message_type":"s2p_auth","code":4})");
    ASSERT_TRUE(eventually([&] { return logins().size() == 2 && p.client() && p.client() != first; }));
    EXPECT_EQ(p.auth_con_info().code, 0);
    EXPECT_EQ(logins()[1].json()["password"], "pw");
    EXPECT_GE(l.status.load(), 2);

    // The retired client outlives 16 audio blocks, then goes off the audio thread.
    ASSERT_TRUE(wait_connected(p));
    std::weak_ptr<ws_client_t> retired = first;
    EXPECT_EQ(p.parked(), 1u);
    for (int i = 0; i < 15; ++i)
    {
        base_tr_processor_t::audio_thread_scope_t audio;
        p.block_done();
    }
    EXPECT_EQ(p.parked(), 1u);
    {
        base_tr_processor_t::audio_thread_scope_t audio;
        p.block_done();
    }
    // Released then; our own reference keeps it alive: the closer waits for us.
    ASSERT_TRUE(eventually([&] { return p.parked() == 0; }, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(retired.expired());
    first.reset();
    ASSERT_TRUE(eventually([&] { return retired.expired(); }, 5s));

    // A second withdrawal within 5 seconds signs in no more.
    const size_t before = relay.handshakes().size();
    relay.send_text(R"({"message_type":"s2p_auth","code":4})");
    ASSERT_TRUE(eventually([&] { return !p.client(); }));
    std::this_thread::sleep_for(300ms);
    dispatcher->run_pending();
    EXPECT_EQ(logins().size(), 2u);
    EXPECT_EQ(p.auth_con_info().code, 4);
    EXPECT_EQ(relay.handshakes().size(), before);
    p.remove_listener(&l);
}

TEST_F(tr_core_fixture_t, withdrawn_authorisation_without_stored_password_stays_signed_out)
{
    test_processor_t p(ca_file);
    ASSERT_EQ(sign_in(p, "dora", "pw").code, 0);
    ASSERT_TRUE(wait_connected(p));
    {
        std::lock_guard<std::mutex> lock(p.con_mx);
        p.creds.enc_password.clear();
    }
    relay.send_text(R"({"message_type":"s2p_auth","code":4})");
    ASSERT_TRUE(eventually([&] { return !p.client(); }));
    std::this_thread::sleep_for(300ms);
    dispatcher->run_pending();
    EXPECT_EQ(p.auth_con_info().code, 4);
    EXPECT_EQ(logins().size(), 1u);
}

TEST_F(tr_core_fixture_t, logout_with_keep_signed_in_on_and_off)
{
    for (const bool keep : {true, false})
    {
        test_processor_t p(ca_file);
        counting_listener_t l;
        p.add_listener(&l);
        ASSERT_EQ(sign_in(p, "erin", "pw", false, keep).code, 0);
        ASSERT_TRUE(wait_connected(p));

        p.logout();
        EXPECT_FALSE(p.client());
        EXPECT_EQ(p.parked(), 0u); // released at once, not parked
        EXPECT_EQ(p.auth_con_info().code, 1);
        EXPECT_EQ(l.creds.load(), 1);
        const shared::credentials_t cr = p.credentials();
        EXPECT_EQ(cr.username, "erin") << keep;
        EXPECT_EQ(cr.enc_password.empty(), !keep) << keep;
        p.remove_listener(&l);
    }
}

TEST_F(tr_core_fixture_t, destruction_saves_the_file_and_closes_the_stream)
{
    {
        test_processor_t p(ca_file);
        ASSERT_EQ(sign_in(p, "kim", "pw").code, 0);
        ASSERT_TRUE(wait_connected(p));
        p.add_to_session_list("Last");
    }
    EXPECT_EQ(settings_file_json(home)["session_list"], json::array({"Last"}));
    ASSERT_TRUE(relay.wait_until([](const fake_relay_t& r) { return r.open_connections() == 0; }));
    const auto hs = relay.handshakes();
    ASSERT_FALSE(hs.empty());
    EXPECT_EQ(hs.back().close_code, 1000);
    EXPECT_EQ(hs.back().close_reason, "ws_client_t destroyed");
}

TEST_F(tr_core_fixture_t, reply_after_destruction_is_dropped)
{
    bool called = false;
    {
        test_processor_t p(ca_file);
        p.login("fred", "pw", true, false, false, [&](const con_info_t&) { called = true; });
        ASSERT_TRUE(coordinator.wait_for_requests(1));
    }
    // A newer instance must not receive the old instance's reply.
    test_processor_t q(ca_file);
    // The reply's completion is the only task that arrives; it must find nobody.
    size_t ran = 0;
    for (int i = 0; i < 1000 && ran == 0; ++i, std::this_thread::sleep_for(5ms))
        ran += dispatcher->run_pending();
    ASSERT_GT(ran, 0u);
    EXPECT_FALSE(called);
    EXPECT_FALSE(q.client());
    EXPECT_EQ(q.auth_con_info().code, 1);
    EXPECT_EQ(q.credentials().username, "");
}

TEST_F(tr_core_fixture_t, session_name_password_and_link)
{
    test_processor_t p(ca_file);
    ASSERT_EQ(sign_in(p, "gina", "pw").code, 0);
    ASSERT_TRUE(wait_connected(p));
    const ws_client_t* first = p.client().get(); // holding a reference would delay its release

    // Renaming: same name and blank names do nothing; a new name reconnects once.
    p.set_session_name(p.session_name());
    p.set_session_name("   ");
    p.set_session_name("");
    EXPECT_EQ(p.client().get(), first);
    const std::string old_sid = p.session_id();
    const auto t0 = std::chrono::steady_clock::now();
    p.set_session_name("Live");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s); // the old client did not have to wait for a holder
    EXPECT_NE(p.client().get(), first);
    EXPECT_NE(p.session_id(), old_sid);
    EXPECT_EQ(p.session_id(), shared::gen_session_id("gina", "Live"));
    ASSERT_TRUE(relay.wait_until(
        [&](const fake_relay_t& r) {
            return !r.handshakes().empty() && r.handshakes().back().resource.find(p.session_id()) != std::string::npos;
        }));
    ASSERT_TRUE(wait_connected(p));

    // Password proof: sent once per change; the mask changes nothing.
    const auto proofs = [&] { return relay_messages("p2s_set_password"); };
    const size_t n0 = proofs().size();
    p.set_req_password("pw1", true);
    ASSERT_TRUE(relay.wait_until([&](const fake_relay_t&) { return proofs().size() == n0 + 1; }));
    EXPECT_EQ(proofs().back()["enc_pwd"], shared::sha256_hex("pw1" + p.session_id()));
    p.set_req_password("pw1", true);
    p.set_req_password("********", false);
    p.set_req_password("pw1", false);
    p.set_req_password("pw1", false);
    ASSERT_TRUE(relay.wait_until([&](const fake_relay_t&) { return proofs().size() == n0 + 3; }));
    EXPECT_EQ(proofs()[n0 + 1]["enc_pwd"], "");
    EXPECT_EQ(proofs()[n0 + 2]["enc_pwd"], "");
    EXPECT_EQ(p.req_password(), std::make_pair(std::string("pw1"), false));

    const std::string link = p.sessionLink();
    EXPECT_EQ(link, "https://localhost/sessions/?sess_id=" + p.session_id() + "#" + p.output().id);
    EXPECT_NE(coordinator.port(), 443);
}

TEST_F(tr_core_fixture_t, latency_sending_and_quality_through_the_client)
{
    test_processor_t p(ca_file, 8);
    counting_listener_t l;
    p.add_listener(&l);
    ASSERT_EQ(sign_in(p, "hana", "pw").code, 0);
    ASSERT_TRUE(wait_connected(p));

    // The first commit after a new client announces the format.
    EXPECT_TRUE(p.dirty());
    p.commit_audio_format();
    EXPECT_FALSE(p.dirty());
    ASSERT_TRUE(relay.wait_until([&](const fake_relay_t&) { return !relay_messages("p2s_audio_format").empty(); }));

    const size_t lat0 = relay_messages("p2s_latency").size();
    p.set_latency(0.5 + 0.000005);
    p.set_latency(0.5 - 0.000005);
    p.set_latency(1.25);
    ASSERT_TRUE(
        relay.wait_until([&](const fake_relay_t&) { return relay_messages("p2s_latency").size() == lat0 + 1; }));
    EXPECT_EQ(relay_messages("p2s_latency").back()["latency"], 1.25);
    EXPECT_EQ(p.latency(), 1.25);

    const size_t mute0 = relay_messages("p2s_mute").size();
    p.enable_sending(false);
    ASSERT_TRUE(relay.wait_until([&](const fake_relay_t&) { return relay_messages("p2s_mute").size() == mute0 + 1; }));
    EXPECT_EQ(relay_messages("p2s_mute").back()["is_muted"], true);
    EXPECT_EQ(l.mute.load(), 0);

    // AAC 320 kbit/s with 8 inputs streams at 256 kbit/s; choosing it again is no change.
    p.change_quality({2, 0, 320000});
    EXPECT_TRUE(p.dirty());
    EXPECT_EQ(p.audio_format().bitrate, 256000);
    EXPECT_EQ(p.audio_format().num_channels, 8);
    p.set_dirty(false);
    p.change_quality({2, 0, 320000});
    EXPECT_FALSE(p.dirty());
    EXPECT_EQ(p.meter->num_channels, 8);
    p.remove_listener(&l);
}

TEST_F(tr_core_fixture_t, relay_messages_reach_the_windows)
{
    test_processor_t p(ca_file);
    counting_listener_t l;
    p.add_listener(&l);

    p.enable_sending(true);
    p.s2p_mute(true);
    p.s2p_mute(true);
    EXPECT_EQ(l.mute.load(), 1);
    EXPECT_FALSE(p.is_sending_enabled());

    p.s2p_latency(0.5);
    p.s2p_latency(0.500005);
    EXPECT_EQ(l.latency.load(), 0);
    p.s2p_latency(0.75);
    EXPECT_EQ(l.latency.load(), 1);

    p.s2p_conn_clients(3);
    p.s2p_conn_clients(3);
    EXPECT_EQ(l.conn_clients.load(), 2);

    struct step
    {
        std::string proof;
        std::string text;
        bool on;
        int events;
    };
    p.set_req_password("mine", false); // typed, not required
    for (const step& s :
         std::vector<step>{{"abc", "********", true, 1}, {"abc", "********", true, 1}, {"", "", false, 2}})
    {
        p.set_enc_password({s.proof});
        EXPECT_EQ(p.req_password(), std::make_pair(s.text, s.on)) << s.proof;
        EXPECT_EQ(p.enc_sess_password().enc_pwd, s.proof);
        EXPECT_EQ(l.password.load(), s.events) << s.proof;
    }

    p.auth_message_received({{"message_type", "s2a_chat_introduce"}, {"user_web_id", "w1"}});
    p.auth_message_received({{"message_type", "s2a_chat_new_user"}, {"user_web_id", "w2"}});
    EXPECT_EQ(p.chat_auth_state().first, "w1");
    EXPECT_EQ(l.auth.load(), 2);

    const std::string sid = p.session_id();
    p.set_session_name(p.session_name());
    EXPECT_EQ(p.session_id(), sid);
    p.set_session_name("Other");
    EXPECT_NE(p.session_id(), sid);
    p.remove_listener(&l);
}

// The output record arrives from host states and relay messages; its id ends up in the
// connection URL and the session link, so anything else than an id keeps the current one.
TEST_F(tr_core_fixture_t, output_records_from_outside_are_checked)
{
    test_processor_t p(ca_file);
    const shared::output_t start = p.output();
    const struct
    {
        const char* name;
        std::string id;
        bool taken;
    } cases[] = {
        {"hexadecimal", "0123456789abcdef", true},
        {"relay style", "Out_2-b", true},
        {"CR LF", "0ab\r\nX-Injected: 1", false},
        {"climbing up", "../../admin", false},
        {"query", "0ab?x=1", false},
        {"fragment", "0ab#x", false},
        {"empty", "", false},
        {"too long", std::string(65, 'a'), false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        p.set_output(start, false);
        shared::output_t o = start;
        o.id = c.id;
        o.base_num = 7;
        p.set_output(o, false);
        EXPECT_EQ(p.output().id, c.taken ? c.id : start.id);
        EXPECT_EQ(p.output().base_num, 7); // the rest of the record is taken
    }
}

// Names end up in saved host states, the settings file and every opening message: one of
// megabytes (from a relay or a host state) is refused, the current one stays.
TEST_F(tr_core_fixture_t, names_have_a_length_limit)
{
    test_processor_t p(ca_file);
    const std::string at_limit(shared::c_max_name_bytes, 'n');
    const std::string too_long(2 << 20, 'n');

    p.set_session_name(at_limit);
    EXPECT_EQ(p.session_name(), at_limit);
    p.set_session_name(too_long);
    EXPECT_EQ(p.session_name(), at_limit);

    shared::output_t o = p.output();
    o.name = at_limit;
    p.set_output(o, true);
    EXPECT_EQ(p.output().name, at_limit);
    o.name = too_long;
    o.base_num = 3;
    p.set_output(o, true);
    EXPECT_EQ(p.output().name, at_limit);
    EXPECT_EQ(p.output().base_num, 3);
}

TEST_F(tr_core_fixture_t, settings_file_at_start_and_at_the_end)
{
    struct row
    {
        std::string file;
        std::string name;
        bool keep;
        bool auto_login;
        std::string user;
    };
    const std::vector<row> rows = {
        {R"({"session_list":["C","B","A"]})", "A", true, false, ""},
        {R"({"session_list":[]})", "Untitled", true, false, ""},
        {R"({"credentials":{"username":"ivy","keep_signed_in":false}})", "Untitled", false, false, "ivy"},
        {"{damaged", "Untitled", true, true, ""}, // the construction defaults stay
    };
    for (const row& r : rows)
    {
        home.write_settings(r.file);
        test_processor_t p(ca_file);
        EXPECT_EQ(p.session_name(), r.name) << r.file;
        EXPECT_EQ(p.credentials().keep_signed_in, r.keep) << r.file;
        EXPECT_EQ(p.credentials().auto_login, r.auto_login) << r.file;
        EXPECT_EQ(p.credentials().username, r.user) << r.file;
        const std::string id = p.output().id;
        EXPECT_TRUE(!id.empty() && id.size() <= 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos)
            << id;
    }

    // Signed in without keep-signed-in: the file keeps neither user nor password;
    // "server_external_ip" does not survive a start without a server list.
    home.write_settings(R"({"server_external_ip":"1.2.3.4","approve_listeners":true})");
    {
        test_processor_t p(ca_file);
        ASSERT_EQ(sign_in(p, "jack", "pw", false, false).code, 0);
        const json file = settings_file_json(home);
        EXPECT_EQ(file["credentials"]["keep_signed_in"], false);
        EXPECT_EQ(file["credentials"]["username"], "");
        EXPECT_EQ(file["credentials"]["enc_password_b64"], "");
        EXPECT_EQ(file["server_external_ip"], "");
        EXPECT_EQ(file["approve_listeners"], true);
        p.add_to_session_list("S1");
    }
    // Destruction writes the file too.
    EXPECT_EQ(settings_file_json(home)["session_list"], json::array({"S1"}));
}

TEST_F(tr_core_fixture_t, events_of_a_new_client_run_without_a_session_core_lock)
{
    test_processor_t p(ca_file);
    client_reading_listener_t l(p);
    p.add_listener(&l);

    ASSERT_EQ(sign_in(p, "eve", "pw").code, 0); // the first attempt sends "n2a_session_id"
    EXPECT_GE(l.auth.load(), 1);
    EXPECT_EQ(l.blocked.load(), 0);
    ASSERT_TRUE(wait_connected(p));
    p.remove_listener(&l);
}

// Building an encoder is the sender thread's work (the block queues the format for it): a
// commit asked for on an audio thread returns at once and leaves the mark.
TEST_F(tr_core_fixture_t, a_commit_on_an_audio_thread_leaves_the_format_to_the_sender)
{
    test_processor_t p(ca_file);
    ASSERT_EQ(sign_in(p, "ida", "pw").code, 0);
    ASSERT_TRUE(wait_connected(p));
    const auto c = p.client();
    ASSERT_TRUE(c);
    ASSERT_TRUE(p.dirty());

    const auto commit_on_audio_thread = [&]
    {
        return std::async(std::launch::async,
                          [&]
                          {
                              base_tr_processor_t::audio_thread_scope_t audio;
                              p.commit_audio_format();
                          });
    };
    {
        // A reconnecting client rebuilding its encoder holds the lock like this.
        std::unique_lock<std::shared_mutex> busy(c->encoder_lock);
        auto commit = commit_on_audio_thread();
        EXPECT_EQ(commit.wait_for(2s), std::future_status::ready);
        EXPECT_TRUE(p.dirty()); // left for the sender, not lost
        busy.unlock();
        commit.wait();
    }
    commit_on_audio_thread().wait();
    EXPECT_TRUE(p.dirty());
    p.commit_audio_format();
    EXPECT_FALSE(p.dirty());
    EXPECT_TRUE(c->format_sent.load());
}

// The audio thread's client read never waits, yet a window or the sender copying
// the pointer at the same moment must not cost the block its audio.
TEST_F(tr_core_fixture_t, the_audio_threads_client_read_rides_out_other_readers)
{
    test_processor_t p(ca_file);
    ASSERT_EQ(sign_in(p, "bob", "pw").code, 0);
    ASSERT_TRUE(p.client());

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0}; // the reader's completed reads
    std::thread reader(
        [&]
        {
            while (!stop.load())
            {
                (void)p.client();
                reads.fetch_add(1);
                // Far more often than any window reads it.
                const auto until = std::chrono::steady_clock::now() + 10us;
                while (std::chrono::steady_clock::now() < until)
                {
                }
            }
        });
    // Reads of the other thread that made the audio thread's read fail. A reader that
    // loses its CPU while it holds the lock (a loaded machine) fails many reads in a row:
    // that counts once.
    std::set<uint64_t> failing_reads;
    for (int i = 0; i < 200000; ++i)
    {
        std::shared_ptr<ws_client_t> c;
        if (!p.try_get_client(c) || !c)
            failing_reads.insert(reads.load());
    }
    stop.store(true);
    reader.join();
    // A single try of the lock was failed by over half of them here; what is left is a
    // reader losing its CPU while it holds the lock (a handful under a loaded test run).
    EXPECT_LT(failing_reads.size() * 20, reads.load()) << failing_reads.size() << " of " << reads.load() << " reads";
}
