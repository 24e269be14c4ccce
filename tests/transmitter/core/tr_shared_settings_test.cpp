// Two transmitter instances of one process sharing the settings and credentials file: the
// latest sign-in or sign-out of either, and the sessions saved or deleted in either, are in the
// file after both are gone, whichever goes first. Host saves of an instance that did nothing
// change nothing.

#include <algorithm>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "common/credentials.h"
#include "tests/transmitter/core/tr_test_processor.h"
#include "transmitter/core/tr_base64.h"

using json = nlohmann::json;

namespace
{
// The sign-in as the file holds it, with the password back in plain text so that it can be
// compared with what was typed.
struct stored_sign_in_t
{
    std::string user, password;
    bool keep = true;
};

struct tr_shared_settings_t : tr_core_fixture_t
{
    // Parses the file anew on each call, so it shows what is on disk and not what an instance
    // remembers. The password is unwrapped in reverse order of storing, base64 first and then the
    // scrambling. A missing key throws and fails the test.
    stored_sign_in_t stored_sign_in() const
    {
        const json creds = json::parse(home.read_settings()).at("credentials");
        return {creds.at("username"),
                shared::credentials_t::decode_password(tr_base64_decode(creds.at("enc_password_b64"))),
                creds.at("keep_signed_in")};
    }
    std::vector<std::string> stored_sessions() const
    {
        std::vector<std::string> list = json::parse(home.read_settings()).at("session_list");
        // The order in the file depends on which instance saved what and when; only the content
        // matters here, so both sides are compared sorted.
        std::sort(list.begin(), list.end());
        return list;
    }
};

TEST_F(tr_shared_settings_t, two_instances_in_both_removal_orders)
{
    struct case_t
    {
        const char* what;
        std::function<void(test_processor_t& idle, test_processor_t& used)> act;
        stored_sign_in_t sign_in_after;
        std::vector<std::string> sessions_after; // sorted
    };
    const case_t cases[] = {
        {"a sign-in with keep-signed-in, the other instance saved by its host",
         [&](test_processor_t& idle, test_processor_t& used)
         {
             // A failed ASSERT leaves only this lambda; the test body goes on to remove the
             // instances and compare the file.
             ASSERT_EQ(sign_in(used, "kim", "pw", false, true).code, 0);
             idle.save_credentials(); // a host save
         },
         {"kim", "pw", true},
         {"X", "Y"}},
        {"then a sign-out with keep-signed-in off",
         [&](test_processor_t& idle, test_processor_t& used)
         {
             ASSERT_EQ(sign_in(used, "kim", "pw", false, true).code, 0);
             idle.save_credentials();
             used.set_keep_signed_in(false);
             used.logout();
             used.save_credentials();
             // The idle instance saves last, after the sign-out, and must not bring "kim" back
             // from anything it held earlier.
             idle.save_credentials();
         },
         {"", "", false},
         {"X", "Y"}},
        {"a session saved in each and one deleted",
         [&](test_processor_t& idle, test_processor_t& used)
         {
             idle.add_to_session_list("A");
             used.add_to_session_list("B");
             // Starting from X and Y, adding A and B and deleting X leaves A, B and Y. Only the
             // idle instance is saved explicitly, so the other one's changes must reach the file
             // without such a call.
             used.remove_from_session_list("X");
             idle.save_credentials();
         },
         {"", "", true},
         {"A", "B", "Y"}},
    };
    for (const case_t& c : cases)
        for (const bool idle_goes_first : {true, false})
        {
            SCOPED_TRACE(std::string(c.what) + (idle_goes_first ? ", idle one removed first" : ", idle one last"));
            // Each of the six runs starts from the same file without credentials, which reads as
            // signed out with keep-signed-in on; the third case therefore expects true.
            home.write_settings(R"({"session_list": ["X", "Y"]})");
            auto idle = std::make_unique<test_processor_t>(ca_file);
            auto used = std::make_unique<test_processor_t>(ca_file);
            c.act(*idle, *used);
            (idle_goes_first ? idle : used).reset();
            // One of these two is already empty and its reset does nothing; the other removes the
            // remaining instance. The file is read only after that, so it includes whatever either
            // wrote on its way out.
            idle.reset();
            used.reset();

            const stored_sign_in_t s = stored_sign_in();
            EXPECT_EQ(s.user, c.sign_in_after.user);
            EXPECT_EQ(s.password, c.sign_in_after.password);
            EXPECT_EQ(s.keep, c.sign_in_after.keep);
            EXPECT_EQ(stored_sessions(), c.sessions_after);
        }
}
} // namespace
