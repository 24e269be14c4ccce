// The rules for outside texts that go into a relay connection request: what each part may
// hold, and which part a refusal names.

#include <string>

#include <gtest/gtest.h>

#include "common/url_text.h"

namespace
{
// One row of the host and path root tables. The text is a std::string so that a row can also be
// built, like the 256-character host.
struct text_case_t
{
    std::string text;
    bool usable;
};
} // namespace

TEST(url_text, hosts_name_a_host_and_an_optional_port_only)
{
    // A port, when its colon is present, must be a whole number from 1 to 65535: "relay.example:",
    // ":0", ":65536" and ":44a" all fail. An IPv6 address stands in brackets, and after the
    // closing one only the end or a port may follow, so "[::1]x" fails.
    const text_case_t cases[] = {
        {"relay.example", true},
        {"relay.example:8443", true},
        {"127.0.0.1:41234", true},
        {"localhost:80", true},
        {"edge_01-a.example", true},
        {"[::1]:443", true},
        {"[2001:db8::7]", true},
        {"", false},
        {":443", false},
        {"relay.example:", false},
        {"relay.example:0", false},
        {"relay.example:65536", false},
        {"relay.example:443:1", false},
        {"relay.example:44a", false},
        {"evil.example@relay.example", false},    // user info: another server
        {"relay.example/../../p2s/other", false}, // a path
        {"relay.example?x=1", false},
        {"relay.example#x", false},
        {"relay.example\r\nX-Injected: yes", false},
        {"relay.example\n", false},
        {"relay\texample", false},
        {"relay example", false},
        {"r\xc3\xa9lay.example", false}, // non-ASCII: never resolved as written
        {"[::1", false},
        {"[::1]x", false},
        {"[::g]", false},
        {std::string(256, 'a'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shared::is_usable_host(c.text), c.usable) << c.text;
}

TEST(url_text, path_roots_are_plain_relative_segments)
{
    // The root is put together with other segments, so an empty one is fine, but a leading slash,
    // a doubled slash or a dot segment is not. "%2e%2e" is ".." once decoded and is refused in its
    // encoded form too.
    const text_case_t cases[] = {
        {"connections/b2s/", true},
        {"connections/p2s/", true},
        {"c/p2s/", true},
        {"edge-1/connections/b2s/", true},
        {"connections/b2s", true}, // no closing slash: still plain segments
        {"", true},
        {"../../p2s/other/", false},
        {"connections/b2s/../../p2s/other/", false},
        {"./connections/", false},
        {"connections//b2s/", false},
        {"/connections/b2s/", false},
        {"connections/b2s/?x=1/", false},
        {"connections/b2s/#x/", false},
        {"connections/%2e%2e/", false},
        {"connections\\b2s/", false},
        {"connections/b2s/\r\nX-Injected: yes/", false},
        {"connections/\x7f/", false},
        {"connections/b 2s/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shared::is_usable_path_root(c.text), c.usable) << c.text;
}

TEST(url_text, schemes_and_segments)
{
    EXPECT_TRUE(shared::is_usable_scheme("wss"));
    EXPECT_TRUE(shared::is_usable_scheme("ws"));
    EXPECT_FALSE(shared::is_usable_scheme(""));
    EXPECT_FALSE(shared::is_usable_scheme("wss://evil.example/x?"));
    // A scheme starts with a letter, so a leading digit is enough to refuse it.
    EXPECT_FALSE(shared::is_usable_scheme("1ws"));
    EXPECT_FALSE(shared::is_usable_scheme("wss\r\n"));

    EXPECT_TRUE(shared::is_usable_path_segment("0123abcd"));
    EXPECT_TRUE(shared::is_usable_path_segment("S1"));
    // Unlike a path root, a single segment may not be empty: it would leave two slashes side by
    // side.
    EXPECT_FALSE(shared::is_usable_path_segment(""));
    EXPECT_FALSE(shared::is_usable_path_segment("."));
    EXPECT_FALSE(shared::is_usable_path_segment(".."));
    EXPECT_FALSE(shared::is_usable_path_segment("a/b"));
    // The length is given because the literal would otherwise end at the null byte and be tested
    // as plain "S".
    EXPECT_FALSE(shared::is_usable_path_segment(std::string("S\0x", 3)));
}

// unfit_relay_request_value returns null when every value fits, otherwise the name of the field at
// fault. For header values that name is the first half of the pair.
TEST(url_text, a_refused_request_names_the_first_unfit_value)
{
    // Builds a fresh, fully usable request on each call, so a case that changes one value has just
    // that one to be refused for.
    const auto fit = []
    {
        shared::relay_request_values_t v;
        v.proto = "wss";
        v.host = "relay.example:443";
        v.ws_root = "connections/b2s/";
        v.session_id = "S1";
        v.output_id = "O1";
        // Header values follow looser rules than path parts: spaces, dots and a slash pass here,
        // while the cases below show a newline and a control byte being refused.
        v.header_values = {{"tracker", "t-1 ../ x"}, {"machine id", "0123456789ab"}};
        return v;
    };
    EXPECT_EQ(shared::unfit_relay_request_value(fit()), nullptr);
    // A receiver whose link names no output asks for the session's default one.
    auto no_output = fit();
    no_output.output_id = "";
    no_output.output_id_may_be_empty = true;
    EXPECT_EQ(shared::unfit_relay_request_value(no_output), nullptr);

    // Each row spoils one value of a usable request. The lambdas capture nothing, which lets them
    // convert to the plain function pointer.
    const struct
    {
        const char* field;
        void (*change)(shared::relay_request_values_t&);
    } cases[] = {
        {"proto", [](shared::relay_request_values_t& v) { v.proto = "wss://evil.example/?"; }},
        {"host", [](shared::relay_request_values_t& v) { v.host = "relay.example\r\nX-Injected: yes"; }},
        {"ws_root", [](shared::relay_request_values_t& v) { v.ws_root = "../../p2s/other/"; }},
        {"session id", [](shared::relay_request_values_t& v) { v.session_id = ".."; }},
        {"output id", [](shared::relay_request_values_t& v) { v.output_id = "O1/../x"; }},
        {"output id", [](shared::relay_request_values_t& v) { v.output_id = ""; }},
        {"output id",
         [](shared::relay_request_values_t& v)
         {
             // The flag excuses an empty output id only. One that is present must still be a plain
             // segment, so "O1/../x" is refused with the flag set as well.
             v.output_id = "O1/../x";
             v.output_id_may_be_empty = true;
         }},
        {"tracker", [](shared::relay_request_values_t& v) { v.header_values[0].second = "t\nX-Injected: yes"; }},
        {"machine id", [](shared::relay_request_values_t& v) { v.header_values[1].second = "m\x01"; }},
    };
    for (const auto& c : cases)
    {
        auto values = fit();
        c.change(values);
        const char* unfit = shared::unfit_relay_request_value(values);
        ASSERT_NE(unfit, nullptr) << c.field;
        EXPECT_STREQ(unfit, c.field);
    }
}
