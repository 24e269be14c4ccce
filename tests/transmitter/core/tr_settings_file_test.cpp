/*
 * Checks how the transmitter's settings get to disk and back, and the base64 form in which the
 * scrambled password is stored. The cases on files create a temporary home first and only then ask
 * credentials_path() for the file, because the path follows the home in force at that moment. They
 * put a file, or something that is not one, in place, call tr_settings_read or tr_settings_write,
 * and compare the struct, the result and what is left on disk. Together they hold two promises: a
 * failed read leaves the caller's settings as they were, and a write does not destroy stored data
 * that could not be understood or read.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "tests/support/hostile_files.h"
#include "tests/support/tr_temp_home.h"
#include "tests/support/unreadable_file.h"
#include "transmitter/core/tr_base64.h"
#include "transmitter/core/tr_settings_file.h"

using json = nlohmann::json;

TEST(tr_base64, encodes_standard_and_decodes_leniently)
{
    struct row
    {
        std::string bytes, b64;
    };
    // Lengths 0 to 4 go through each padding form. The last row needs the explicit length 4, since
    // a string built from a bare literal would stop at the zero byte.
    for (const row& r : std::vector<row>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg=="},
                                         {std::string("\x03\xff\x00\x80", 4), "A/8AgA=="}})
    {
        EXPECT_EQ(tr_base64_encode(r.bytes), r.b64) << r.bytes;
        EXPECT_EQ(tr_base64_decode(r.b64), r.bytes) << r.b64;
    }
    // Stops at "=" or at the first character outside the alphabet; a short last
    // group of n characters gives n - 1 bytes.
    EXPECT_EQ(tr_base64_decode("Zm9vYg"), "foob");
    EXPECT_EQ(tr_base64_decode("Zm9v!Zm9v"), "foo");
    EXPECT_EQ(tr_base64_decode("Zm8=Zm9v"), "fo");
    // The fifth character carries 6 bits, less than a byte, so it adds nothing to the three bytes
    // of the full group before it.
    EXPECT_EQ(tr_base64_decode("Zm9vY"), "foo");
}

TEST(tr_settings_file, round_trip_in_a_private_file)
{
    tr_temp_home_t home;
    const juce::File file = credentials_path();
    EXPECT_EQ(file.getFullPathName().toStdString(), home.settings_file().string());

    tr_settings_t s;
    s.approve_listeners = true;
    // The scrambled password is arbitrary bytes. This one has a zero byte and a 0x9f that is not
    // valid UTF-8 on its own, which the JSON library by default refuses to dump; that is why the
    // file holds base64.
    s.creds = {"anna", std::string("\x02\x00\x9f pw", 5), true, true};
    s.disable_remote_recorder = true;
    s.randomize_session_link = true;
    s.server_external_ip = "10.1.2.3";
    s.session_list = {"C", "B", "A"};
    ASSERT_TRUE(tr_settings_write(file, s));

    const std::string text = home.read_settings();
    EXPECT_EQ(text, json::parse(text).dump(4)); // 4-space indent, sorted keys
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(json::parse(text)["credentials"]["enc_password_b64"], tr_base64_encode(s.creds.enc_password));

    // The word "struct" is needed because stat is also the name of the function called below.
    struct stat st
    {
    };
    ASSERT_EQ(stat(home.settings_file().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. Both the file and its folder
    // must be open to the owner alone, since the password in it can be unscrambled.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(home.settings_file().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    tr_settings_t r;
    ASSERT_TRUE(tr_settings_read(file, r));
    EXPECT_TRUE(r.approve_listeners);
    EXPECT_EQ(r.creds.username, "anna");
    EXPECT_EQ(r.creds.enc_password, s.creds.enc_password);
    EXPECT_TRUE(r.creds.auto_login);
    EXPECT_TRUE(r.creds.keep_signed_in);
    EXPECT_TRUE(r.disable_remote_recorder);
    EXPECT_TRUE(r.randomize_session_link);
    EXPECT_EQ(r.server_external_ip, "10.1.2.3");
    EXPECT_EQ(r.session_list, s.session_list);

    // Without keep-signed-in neither the user name nor the password is stored.
    s.creds.keep_signed_in = false;
    ASSERT_TRUE(tr_settings_write(file, s));
    const json creds = json::parse(home.read_settings())["credentials"];
    // The keys stay in the file with empty strings instead of being left out, and auto_login is
    // still written as it was set. Comparing the whole object also catches an extra key.
    EXPECT_EQ(creds,
              json({{"auto_login", true}, {"enc_password_b64", ""}, {"keep_signed_in", false}, {"username", ""}}));
}

TEST(tr_settings_file, replaces_a_link_or_empty_folder_in_its_place)
{
    tr_temp_home_t home;
    const juce::File file = credentials_path();
    const auto target = home.path / "elsewhere";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // link to it is made and the settings are written.
    std::ofstream(target) << "keep me";
    std::filesystem::create_symlink(target, home.settings_file());
    ASSERT_TRUE(tr_settings_write(file, tr_settings_t{}));
    // The new file takes the place of the link itself. Writing through the link would have
    // overwritten whatever it points to.
    EXPECT_FALSE(std::filesystem::is_symlink(home.settings_file()));
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me"); // the link's target is untouched

    std::filesystem::remove(home.settings_file());
    std::filesystem::create_directory(home.settings_file());
    ASSERT_TRUE(tr_settings_write(file, tr_settings_t{}));
    EXPECT_TRUE(std::filesystem::is_regular_file(home.settings_file()));
}

TEST(tr_settings_file, file_variants)
{
    tr_temp_home_t home;
    const juce::File file = credentials_path();
    const std::string b64_of_x = tr_base64_encode("\x01xyz");

    // The expected values follow two rules. A failed read changes nothing: "wrong type" has a
    // usable list {"A"}, yet {"old"} stays. A good read resets absent credentials to an empty name
    // and password, auto_login off and keep_signed_in on, but leaves the list alone when
    // "session_list" is absent.
    struct row
    {
        const char* what;
        std::string text;
        bool reads;
        std::string user, password;
        bool auto_login, keep_signed_in;
        std::vector<std::string> list;
    };
    // Defaults before reading: user "old", password "p", auto_login on, keep off, list {"old"}.
    const std::vector<row> rows = {
        {"no credentials", R"({"session_list":["C","B","A"]})", true, "", "", false, true, {"C", "B", "A"}},
        {"raw enc_password wins",
         R"({"credentials":{"username":"u","enc_password":"RAW","enc_password_b64":")" + b64_of_x + R"("}})",
         true,
         "u",
         "RAW",
         false,
         true,
         {"old"}},
        {"b64 only",
         R"({"credentials":{"username":"u","enc_password_b64":")" + b64_of_x +
             R"(","keep_signed_in":false,"auto_login":true}})",
         true,
         "u",
         "\x01xyz",
         true,
         false,
         {"old"}},
        {"nulls and empty containers skipped",
         R"({"session_list":[null,"A",[],{},"B"]})",
         true,
         "",
         "",
         false,
         true,
         {"A", "B"}},
        {"not JSON", "{\"session_list\": [", false, "old", "p", true, false, {"old"}},
        {"empty file", "", false, "old", "p", true, false, {"old"}},
        {"wrong type", R"({"session_list":["A"],"approve_listeners":"yes"})", false, "old", "p", true, false, {"old"}},
        {"element of wrong type", R"({"session_list":["A",3]})", false, "old", "p", true, false, {"old"}},
        {"not an object", R"([1,2])", false, "old", "p", true, false, {"old"}},
    };
    for (const row& r : rows)
    {
        home.write_settings(r.text);
        // Each row starts from fresh, non-default values, so a field that was reset can be told
        // from one that was left alone.
        tr_settings_t s;
        s.creds = {"old", "p", true, false};
        s.session_list = {"old"};
        EXPECT_EQ(tr_settings_read(file, s), r.reads) << r.what;
        EXPECT_EQ(s.creds.username, r.user) << r.what;
        EXPECT_EQ(s.creds.enc_password, r.password) << r.what;
        EXPECT_EQ(s.creds.auto_login, r.auto_login) << r.what;
        EXPECT_EQ(s.creds.keep_signed_in, r.keep_signed_in) << r.what;
        EXPECT_EQ(s.session_list, r.list) << r.what;
    }
}

// The file is read while the host loads the plug-in: nothing in its place may hang the load,
// exhaust memory or be taken as settings.
TEST(tr_settings_file, special_and_huge_files_read_as_no_file)
{
    tr_temp_home_t home;
    const juce::File file = credentials_path();
    const std::string path = file.getFullPathName().toStdString();
    // Opening a FIFO for plain reading blocks until a writer appears, and an endless device has no
    // end of file to stop at, so the reader cannot simply open the path and read to the end.
    for (const hostile_file_e kind : {hostile_file_e::fifo, hostile_file_e::endless_device, hostile_file_e::oversized})
    {
        SCOPED_TRACE(hostile_file_name(kind));
        make_hostile_file(path, kind);
        tr_settings_t s;
        s.session_list = {"old"};
        // Starts as true so that the check below shows the read really finished and returned
        // false.
        bool read = true;
        EXPECT_TRUE(returns_within([&] { read = tr_settings_read(file, s); }, path));
        EXPECT_FALSE(read);
        EXPECT_EQ(s.session_list, std::vector<std::string>{"old"});
    }
}

// The file holds the scrambled (reversible) password: the line about a damaged file says what
// is wrong, never what is in it.
TEST(tr_settings_file, damaged_file_lines_never_quote_the_file)
{
    tr_temp_home_t home;
    const std::string log = (home.path / "log.txt").string();
    lgr_init_t init;
    init.file_path = log;
    lgr_init(init);
    const std::string secret = tr_base64_encode("\x02scrambled-secret");
    // The two texts fail at different stages. The first is cut inside a string, and the JSON
    // library's parse error quotes the text it read last, here the secret, so its message must not
    // be logged as it is. The second parses, then fails on the type of session_list.
    for (const std::string& text : {R"({"credentials":{"enc_password_b64":")" + secret, // cut off mid-write
                                    R"({"credentials":{"enc_password_b64":")" + secret + R"("}, "session_list": 7})"})
    {
        home.write_settings(text);
        tr_settings_t s;
        EXPECT_FALSE(tr_settings_read(credentials_path(), s));
    }
    // Without the flush, lines still waiting in the logger would be absent from the file, and the
    // search for the secret would prove nothing.
    lgr_flush();
    std::ifstream in(log, std::ios::binary);
    const std::string lines((std::istreambuf_iterator<char>(in)), {});
    // Shows that a line was logged at all; with an empty log the next check would pass for the
    // wrong reason.
    EXPECT_NE(lines.find("tr_settings_read"), std::string::npos) << lines;
    EXPECT_EQ(lines.find(secret), std::string::npos) << lines;
    lgr_init({}); // no target: later tests write nowhere
}

// Stored credentials are never replaced by defaults just because the file
// could not be read this time.
TEST(tr_settings_file, an_unreadable_file_is_never_overwritten)
{
    tr_temp_home_t home;
    const std::string stored = R"({"credentials":{"username":"ann","enc_password_b64":"AXh5eg=="}})";
    home.write_settings(stored);
    {
        // The inner block limits how long the file is unreadable: it must be readable again when
        // its text is compared at the end.
        unreadable_file_t unreadable(home.settings_file().string());
        // If the file could still be read, the rest would only test an ordinary read, so the test
        // stops here.
        ASSERT_TRUE(unreadable.in_effect());
        const juce::File file = credentials_path();
        tr_settings_t s;
        // Starts as ok, so the value checked below must have been set by the call. This outcome
        // has to stay distinct from damaged: an unreadable file blocks the write, a damaged one is
        // moved aside and the write goes on.
        tr_settings_read_e outcome = tr_settings_read_e::ok;
        EXPECT_FALSE(tr_settings_read(file, s, &outcome));
        EXPECT_EQ(outcome, tr_settings_read_e::unreadable);
        // Defaults in hand: the write is refused.
        EXPECT_FALSE(tr_settings_write(file, s));
    }
    EXPECT_EQ(home.read_settings(), stored);
}

TEST(tr_settings_file, a_damaged_file_is_moved_aside_before_the_new_one)
{
    tr_temp_home_t home;
    const juce::File file = credentials_path();
    const std::string damaged = R"({"credentials":{"username":"ann","enc_password_b64":"AXh5)";
    // The second round checks that a newly damaged file does not replace the one kept from the
    // first round.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        home.write_settings(damaged);
        tr_settings_t s;
        tr_settings_read_e outcome = tr_settings_read_e::ok;
        EXPECT_FALSE(tr_settings_read(file, s, &outcome));
        EXPECT_EQ(outcome, tr_settings_read_e::damaged);
        s.session_list = {"new"};
        ASSERT_TRUE(tr_settings_write(file, s));
        EXPECT_EQ(json::parse(home.read_settings())["session_list"], json({"new"}));
    }
    // Each damaged file is kept whole under its own name beside the new one (and the writers'
    // lock file).
    const std::filesystem::path lock = home.settings_file().string() + ".lock";
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(home.settings_file().parent_path()))
        if (entry.path() != home.settings_file() && entry.path() != lock)
        {
            std::ifstream in(entry.path(), std::ios::binary);
            kept.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix.
            EXPECT_EQ(entry.path().filename().string().rfind("com.kestrova.sonvia.damaged", 0), 0u) << entry.path();
        }
    // Both rounds wrote the same text, so the order in which the directory is listed, which is
    // unspecified, does not matter.
    EXPECT_EQ(kept, std::vector<std::string>(2, damaged));

    // A good file, or none, is replaced without leaving anything beside it but the lock file.
    tr_temp_home_t clean;
    const juce::File f = credentials_path();
    tr_settings_t s;
    ASSERT_TRUE(tr_settings_write(f, s));
    ASSERT_TRUE(tr_settings_write(f, s));
    // Two entries: the settings file and its lock file. The first write found no file and the
    // second a good one. The empty braces make the end iterator.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(clean.settings_file().parent_path()), {}), 2);
}

// A newer version's keys stay in the file when this version rewrites it; the
// keys this version writes itself, and "enc_password" that it only reads, do not.
TEST(tr_settings_file, unknown_keys_survive_a_rewrite)
{
    tr_temp_home_t home;
    const juce::File file = credentials_path();
    home.write_settings(R"({
        "approve_listeners": true,
        "credentials": {"username": "ann", "enc_password": "RAW", "region": "eu", "keep_signed_in": true},
        "future_key": {"a": [1, 2]},
        "session_list": ["A"],
        "window": 3
    })");
    tr_settings_t s;
    ASSERT_TRUE(tr_settings_read(file, s));
    s.creds.keep_signed_in = false; // user name and password are written empty
    s.approve_listeners = false;
    ASSERT_TRUE(tr_settings_write(file, s));

    const json js = json::parse(home.read_settings());
    // The null default turns a lost key into a failed comparison instead of an exception.
    EXPECT_EQ(js.value("future_key", json()), json({{"a", {1, 2}}}));
    EXPECT_EQ(js.value("window", 0), 3);
    EXPECT_EQ(js["approve_listeners"], false);
    EXPECT_EQ(js["session_list"], json({"A"}));
    // An unknown key survives inside the nested object too. "enc_password" has to go because a
    // read prefers it to "enc_password_b64": left in place, "RAW" would still be read as the
    // password after this write had cleared it.
    EXPECT_EQ(js["credentials"], json({{"auto_login", false},
                                       {"enc_password_b64", ""},
                                       {"keep_signed_in", false},
                                       {"region", "eu"},
                                       {"username", ""}}));
}
