// The receiver's session core without a host: link parsing, the window
// snapshot of a missing session, the GUI settings file and the MIDI latency range.

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "receiver/core/rc_gui_settings.h"
#include "receiver/core/rc_session_link.h"
#include "tests/common/temp_dir.h"

namespace
{

TEST(rc_session_link, table)
{
    struct case_t
    {
        std::string text;
        bool ok;
        std::string base, sess, out;
    };
    const case_t cases[] = {
        {"https://coord.example/sessions/?sess_id=abc123#out_1", true, "https://coord.example", "abc123", "out_1"},
        {"HTTPS://COORD.EXAMPLE/SESSIONS/?SESS_ID=abc123", true, "https://COORD.EXAMPLE", "abc123", ""},
        {"http://h:8080/sessions/?sess_id=s_1#o", true, "http://h:8080", "s_1", "o"},
        {"join me: https://h/sessions/?sess_id=s#o  \t", true, "https://h", "s", "o"},
        // Text after the link falls into the part between session id and "#", which is dropped.
        {"https://h/sessions/?sess_id=s#o and more", true, "https://h", "s", ""},
        {"no link here", false, "", "", ""},
        {"https://h/sessions/?sess_id=" + std::string(5000, 'a'), false, "", "", ""},
    };
    for (const auto& c : cases)
    {
        rc_link_t l;
        EXPECT_EQ(rc_parse_session_link(c.text, l), c.ok) << c.text.substr(0, 80);
        EXPECT_EQ(l.coordinator_base, c.base) << c.text.substr(0, 80);
        EXPECT_EQ(l.sess_id, c.sess) << c.text.substr(0, 80);
        EXPECT_EQ(l.output_id, c.out) << c.text.substr(0, 80);
    }
    EXPECT_EQ(rc_make_session_link("https://h", "s", "o"), "https://h/sessions/?sess_id=s#o");
    EXPECT_EQ(rc_make_session_link("", "", ""), "");
}

struct rc_gui_settings_test : ::testing::Test
{
    temp_dir_t dir;
    juce::File file() const { return juce::File((dir.path / "com.kestrova.sonvia-recv").string()); }
    void write(const std::string& text) const { std::ofstream(dir.path / "com.kestrova.sonvia-recv") << text; }
};

TEST_F(rc_gui_settings_test, round_trip_is_private_and_leaves_out_empty_pairs)
{
    rc_gui_settings_t s;
    s.session_list = {{"one", "https://h/sessions/?sess_id=a#o"}, {"empty link", ""}, {"two", "https://h/x"}};
    s.user_id = "uid-1";
    s.user_name = "Ann";
    ASSERT_TRUE(rc_gui_settings_write(file(), s));

    struct stat st
    {
    };
    ASSERT_EQ(::stat(file().getFullPathName().toRawUTF8(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = file().loadFileAsString().toStdString();
    EXPECT_EQ(text, rc_gui_settings_to_json(s).dump(4));
    EXPECT_NE(text.find("    \"session_list\""), std::string::npos);

    rc_gui_settings_t back;
    ASSERT_TRUE(rc_gui_settings_read(file(), back));
    ASSERT_EQ(back.session_list.size(), 2u);
    EXPECT_EQ(back.session_list[1].first, "two");
    EXPECT_EQ(back.user_id, "uid-1");
    EXPECT_EQ(back.user_name, "Ann");
}

TEST_F(rc_gui_settings_test, damaged_files_are_ignored_whole)
{
    const std::string damaged[] = {
        "not json",
        "[1, 2]",
        R"({"session_list": [["a", "l"], 5, ["b", "m"]], "user_id": "u"})",
        R"({"session_list": [], "user_name": 7})",
        R"({"session_list": {"a": "b"}})",
    };
    for (const auto& text : damaged)
    {
        write(text);
        rc_gui_settings_t s;
        s.session_list = {{"kept", "link"}};
        EXPECT_FALSE(rc_gui_settings_read(file(), s)) << text;
        ASSERT_EQ(s.session_list.size(), 1u) << text;
        EXPECT_EQ(s.user_id, "") << text;
        EXPECT_EQ(s.user_name, "Unknown") << text;
    }
    write(R"({"session_list": [], "user_id": "u"})");
    rc_gui_settings_t s;
    EXPECT_TRUE(rc_gui_settings_read(file(), s));
    EXPECT_EQ(s.user_name, "Unknown");
    EXPECT_EQ(s.user_id, "u");
}

} // namespace
