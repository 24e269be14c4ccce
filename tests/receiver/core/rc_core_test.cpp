// The receiver's session core without a host: link parsing, the window
// snapshot of a missing session, the GUI settings file (alone, and as an
// instance loads and unloads it) and the MIDI latency range.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/bounded_file.h"
#include "common/logger.h"
#include "receiver/core/base_rc_processor.h"
#include "receiver/core/rc_gui_settings.h"
#include "receiver/core/rc_session_link.h"
#include "tests/common/temp_dir.h"
#include "tests/support/hostile_files.h"
#include "tests/support/tr_temp_home.h"
#include "tests/support/unreadable_file.h"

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

// Whatever the core holds, a write gives a file the next read takes whole: the newest sessions
// up to the count, entries within their bounds, even when every byte needs JSON's longest escape.
TEST_F(rc_gui_settings_test, a_full_file_reads_back)
{
    const std::string name(shared::c_max_name_bytes, '\x01'), link(c_max_link_length, '\x01');
    rc_gui_settings_t s;
    for (size_t i = 0; i < c_max_saved_sessions + 10; ++i)
    {
        s.session_list.emplace_back(std::to_string(i) + name.substr(3), std::to_string(i) + link.substr(3));
        if (i % 5 == 0) // too long to store: left out, the sessions after it move up
            s.session_list.emplace_back(name + "x", "https://h/sessions/?sess_id=s");
        if (i % 7 == 0)
            s.session_list.emplace_back("n", link + "x");
    }
    s.user_id = std::string(shared::c_max_id_bytes, '\x02');
    s.user_name = std::string(shared::c_max_name_bytes, '\x03');
    ASSERT_TRUE(rc_gui_settings_write(file(), s));
    EXPECT_LE(file().getSize(), int64_t(c_max_settings_file_bytes));

    rc_gui_settings_t back;
    ASSERT_TRUE(rc_gui_settings_read(file(), back));
    ASSERT_EQ(back.session_list.size(), c_max_saved_sessions);
    for (size_t i = 0; i < c_max_saved_sessions; ++i)
        EXPECT_EQ(back.session_list[i].first.substr(0, std::to_string(i).size()), std::to_string(i)) << i;
    EXPECT_EQ(back.user_id, s.user_id);
    EXPECT_EQ(back.user_name, s.user_name);

    // Read over their bounds too: a hand-made file with a long id, name and pairs keeps the rest.
    using json = nlohmann::json;
    const json pairs =
        json::array({json::array({"a", "l"}), json::array({"b", std::string(c_max_link_length + 1, 'l')}),
                     json::array({"c", "m"})});
    write(json({{"session_list", pairs},
                {"user_id", std::string(shared::c_max_id_bytes + 1, 'i')},
                {"user_name", std::string(shared::c_max_name_bytes + 1, 'n')}})
              .dump());
    rc_gui_settings_t hand;
    hand.user_id = "before";
    ASSERT_TRUE(rc_gui_settings_read(file(), hand));
    EXPECT_EQ(hand.session_list, (std::vector<std::pair<std::string, std::string>>{{"a", "l"}, {"c", "m"}}));
    EXPECT_EQ(hand.user_id, "");
    EXPECT_EQ(hand.user_name, "Unknown");
}

TEST_F(rc_gui_settings_test, a_damaged_file_is_kept_beside_the_new_one)
{
    const std::string damaged = R"({"session_list": [["a", "https://h/x"], 5], "user_id": "u")";
    for (int round = 0; round < 2; ++round)
    {
        write(damaged);
        rc_gui_settings_t s;
        EXPECT_FALSE(rc_gui_settings_read(file(), s));
        s.session_list = {{"new", "https://h/y"}};
        ASSERT_TRUE(rc_gui_settings_write(file(), s));
        EXPECT_EQ(nlohmann::json::parse(read_text(file().getFullPathName().toStdString()))["session_list"],
                  nlohmann::json::array({nlohmann::json::array({"new", "https://h/y"})}));
    }
    EXPECT_EQ(read_text(file().getFullPathName().toStdString() + ".damaged"), damaged);
    EXPECT_EQ(read_text(file().getFullPathName().toStdString() + ".damaged-1"), damaged);
}

size_t lines_naming(const std::string& lines, const std::string& what)
{
    size_t n = 0;
    for (size_t at = lines.find(what); at != std::string::npos; at = lines.find(what, at + 1))
        ++n;
    return n;
}

// Another instance may have read the file before it grew past the cap or lost its mode: its
// writes are refused too, said once.
TEST_F(rc_gui_settings_test, a_write_over_an_unreadable_file_is_refused_and_said_once)
{
    const std::string log = dir.str("log.txt");
    lgr_init_t init;
    init.file_path = log;
    lgr_init(init);
    const std::string path = file().getFullPathName().toStdString();
    make_hostile_file(path, hostile_file_e::oversized);
    const std::string before = read_text(path);
    rc_gui_settings_t s;
    s.session_list = {{"a", "https://h/x"}};
    EXPECT_FALSE(rc_gui_settings_write(file(), s));
    EXPECT_FALSE(rc_gui_settings_write(file(), s));
    EXPECT_EQ(read_text(path), before);
    lgr_flush();
    EXPECT_EQ(lines_naming(read_text(log), "rc_gui_settings_write"), 1u) << read_text(log);
    lgr_init({});
}

// ---- The file as a receiver instance loads it at start and saves it as it goes --------------

struct file_core_t : base_rc_processor_t
{
    explicit file_core_t(const std::string& talkback_socket) : base_rc_processor_t(options(talkback_socket)) {}
    static rc_core_options_t options(const std::string& talkback_socket)
    {
        rc_core_options_t o;
        o.talkback_socket_path = talkback_socket;
        return o;
    }
    double getSampleRate() const override { return 48000.0; }
};

const char* const c_stored_file = R"({
    "session_list": [
        [
            "Morning take",
            "https://coord.example/sessions/?sess_id=a1#out_1"
        ],
        [
            "Mix review",
            "https://coord.example/sessions/?sess_id=b2#out_2"
        ]
    ],
    "user_id": "uid-1",
    "user_name": "Ann"
})";

// What a relay may send the listener (rc-side bounds aside): an identity of 1.1 MB and names of
// megabytes. The saved sessions and the stored identity survive it and the next instance has them.
TEST(rc_gui_settings_instance, an_oversized_identity_and_names_then_a_reload)
{
    tr_temp_home_t home;
    const std::string path = gui_settings_path().getFullPathName().toStdString();
    std::ofstream(path, std::ios::binary) << c_stored_file;
    const std::string talkback = (home.path / "no-talkback").string();
    {
        file_core_t core(talkback);
        core.load_gui_settings();
        ASSERT_EQ(core.get_user_id(), "uid-1");
        const uint32_t index = core.accept_session_link("https://coord.example/sessions/?sess_id=c3#o", "");
        const std::string huge_id(1100 * 1000, 'i'), huge_name(2 * 1000 * 1000, 'n');
        core.received_auth_message(index, {{"message_type", "s2a_chat_alter_user"},
                                           {"user_web_id", "uid-1"},
                                           {"new_user_web_id", huge_id},
                                           {"user_meta", {{"display_name", huge_name}}}});
        core.received_auth_message(index, {{"message_type", "s2a_chat_introduce"},
                                           {"user_web_id", "other"},
                                           {"user_meta", {{"display_name", huge_name + "2"}}}});
        // The window saves the session under the name the relay gave it, first in the list.
        auto list = core.get_session_list();
        list.insert(list.begin(), {std::string(3000, 's'), "https://coord.example/sessions/?sess_id=c3#o"});
        core.set_session_list(list);
    } // unload: saved again
    EXPECT_LE(std::filesystem::file_size(path), c_max_settings_file_bytes);

    file_core_t again(talkback);
    again.load_gui_settings();
    EXPECT_EQ(again.get_session_list(), (std::vector<std::pair<std::string, std::string>>{
                                            {"Morning take", "https://coord.example/sessions/?sess_id=a1#out_1"},
                                            {"Mix review", "https://coord.example/sessions/?sess_id=b2#out_2"}}));
    EXPECT_EQ(again.get_user_id(), "uid-1");
    EXPECT_EQ(again.get_user_name(), "Ann");
}

// A file the instance could not read is not replaced by the defaults it started with: not by a
// display-name change, not at unload. One log line says so.
TEST(rc_gui_settings_instance, unreadable_and_oversized_files_stay_untouched)
{
    enum class kind_e
    {
        mode_0,
        oversized,
        fifo,
        endless_device,
    };
    for (const kind_e kind : {kind_e::mode_0, kind_e::oversized, kind_e::fifo, kind_e::endless_device})
    {
        SCOPED_TRACE(int(kind));
        tr_temp_home_t home;
        const std::string log = (home.path / "log.txt").string();
        lgr_init_t init;
        init.file_path = log;
        lgr_init(init);
        const std::string path = gui_settings_path().getFullPathName().toStdString();
        switch (kind)
        {
        case kind_e::mode_0:
            std::ofstream(path, std::ios::binary) << c_stored_file;
            break;
        case kind_e::oversized:
            // What the shut-down of an earlier version left: saved sessions and a bloated id.
            std::ofstream(path, std::ios::binary) << R"({"session_list":[["Morning take","https://h/x"]],"user_id":")"
                                                  << std::string(2 * 1024 * 1024, 'i') << "\"}";
            break;
        case kind_e::fifo:
            make_hostile_file(path, hostile_file_e::fifo);
            break;
        case kind_e::endless_device:
            make_hostile_file(path, hostile_file_e::endless_device);
            break;
        }
        struct stat before
        {
        };
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        {
            std::optional<unreadable_file_t> unreadable;
            if (kind == kind_e::mode_0)
            {
                unreadable.emplace(path);
                ASSERT_TRUE(unreadable->in_effect());
            }
            file_core_t core((home.path / "no-talkback").string());
            ASSERT_TRUE(returns_within([&] { core.load_gui_settings(); }, path));
            EXPECT_EQ(core.get_user_name(), "Unknown");
            EXPECT_TRUE(core.get_session_list().empty());
            // Readable again (the user fixed its mode): this instance still holds only defaults.
            unreadable.reset();
            core.set_user_name("Bob", true); // saves
            core.set_session_list({{"New", "https://h/sessions/?sess_id=n"}});
        } // unload: saves
        struct stat after
        {
        };
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        if (kind == kind_e::mode_0)
            EXPECT_EQ(read_text(path), c_stored_file);
        // Nothing was put beside it either.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()), {}), 1);

        lgr_flush();
        EXPECT_EQ(lines_naming(read_text(log), path), 1u) << read_text(log);
        lgr_init({});
    }
}

} // namespace
