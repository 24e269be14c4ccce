/*
 * Feeds config_t::read_from_file different config.json contents and checks the resulting fields,
 * the folders, the stderr line and the alert meant for the user. The fixture gives each test a
 * temporary tree and swaps the process-wide alert hook for one that collects the texts in alerts;
 * its read() writes the file and then loads it, so a table case is just a JSON text and a check.
 * The last test leaves files aside and publishes configurations through g_config while other
 * threads read them.
 */
#include "common/config.h"

#include "common/credentials.h"
#include "temp_dir.h"
#include "tests/support/hostile_files.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace
{
class config_file_test : public testing::Test
{
protected:
    temp_dir_t tmp;
    std::vector<std::string> alerts;
    config_alert_hook_t previous;

    void SetUp() override
    {
        // The lambda captures this, so it must not stay installed once the fixture is gone. It
        // checks the title here because only the text is kept for the tests.
        previous = set_config_alert_hook(
            [this](const std::string& title, const std::string& text)
            {
                EXPECT_EQ(title, "Config read error!");
                alerts.push_back(text);
            });
    }
    // GoogleTest runs this after a failed test too; without it the process-wide hook would point
    // into a destroyed fixture.
    void TearDown() override { set_config_alert_hook(previous); }

    std::string settings_dir() const { return tmp.str("config/com.kestrova.sonvia"); }
    std::string log_base() const { return tmp.str("state"); }
    std::string log_dir() const { return tmp.str("state/com.kestrova.sonvia"); }

    // Writes file_text as config.json, then loads. Null writes nothing, so the load sees whatever
    // is already at that path: no file in the defaults test, a folder in
    // folder_named_config_json_reads_as_no_file.
    config_t read(const char* file_text)
    {
        if (file_text)
            tmp.write("config/com.kestrova.sonvia/config.json", file_text);
        return config_t::read_from_file(settings_dir(), log_base(), log_dir());
    }
};
} // namespace

TEST_F(config_file_test, no_file_gives_defaults_and_folders)
{
    const config_t cfg = read(nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(settings_dir()));
    EXPECT_TRUE(std::filesystem::is_directory(log_base()));
    EXPECT_TRUE(std::filesystem::is_directory(log_dir()));
    EXPECT_EQ(cfg.lgr_file_folder, log_dir() + "/");
    EXPECT_EQ(cfg.host, config_t::c_default_host);
    // Port and scheme belong together: 443 is the default because use_https is on. With use_https
    // false and no port in the file the default becomes 80.
    EXPECT_EQ(cfg.port, 443);
    EXPECT_TRUE(cfg.use_https);
    EXPECT_TRUE(cfg.always_keep_signed_in);
    EXPECT_EQ(cfg.lgr_area, 0xffffffffu);
    EXPECT_EQ(cfg.lgr_lod, 1);
    EXPECT_DOUBLE_EQ(cfg.midi_latency, 0.1);
    EXPECT_TRUE(cfg.asio_enum_device_validation);
    EXPECT_TRUE(cfg.gather_telemetry);
    EXPECT_FALSE(cfg.mtc_daw_out);
    EXPECT_TRUE(cfg.audio_clock_drift_compensation); // every user follows the sender's clock
    EXPECT_EQ(cfg.scrambler_phrases, shared::credentials_t::default_phrases());
    EXPECT_TRUE(alerts.empty());
}

TEST_F(config_file_test, keys_to_fields)
{
    struct case_t
    {
        const char* text;
        std::function<void(const config_t&)> check;
    };
    // Worked values for lgr_area, a 32-bit mask: names set bits, so websocket (0x4) and audio
    // (0x8) give 0xc, with the blank and the tab around the comma dropped. A number is cut to an
    // integer and to its low 32 bits: 5.9 gives 5, -1 gives 0xffffffff, and 4294967298, which is
    // 2^32 + 2, gives 2. For lgr_lod an unknown word gives 4, not the default 1 used when the key
    // is absent.
    const case_t cases[] = {
        {R"({"use_https": false})",
         [](const config_t& c)
         {
             EXPECT_EQ(c.port, 80);
             // Port 80 is left out of an http URL. The next case sets 443 with http, and there it
             // must be written out, because a port is dropped only when it is the usual one for
             // the scheme in use.
             EXPECT_EQ(c.coordinator_base_url(), std::string("http://") + config_t::c_default_host);
         }},
        {R"({"use_https": false, "port": 443})", [](const config_t& c)
         { EXPECT_EQ(c.coordinator_base_url(), std::string("http://") + config_t::c_default_host + ":443"); }},
        {R"({"hostname": "a.example", "host": "b.example", "port": 8443})",
         [](const config_t& c)
         {
             // With both keys present hostname wins over host; the next case gives host alone, and
             // it is used.
             EXPECT_EQ(c.host, "a.example");
             EXPECT_EQ(c.auc_coordinator_login_url(), "https://a.example:8443/coord/login/");
             EXPECT_EQ(c.auc_coordinator_agents_url(), "https://a.example:8443/coord/agents/");
         }},
        {R"({"host": "b.example", "use_https": false, "port": 80, "additional_server": "relay.example"})",
         [](const config_t& c)
         {
             EXPECT_EQ(c.auc_coordinator_login_url(), "http://b.example/coord/login/");
             EXPECT_EQ(c.auc_additional_server(), "relay.example");
             EXPECT_EQ(c.auc_coordinator_endpoint(), "/coord/login/");
         }},
        {R"({"lgr_area": "websocket ,\taudio"})", [](const config_t& c) { EXPECT_EQ(c.lgr_area, 0xcu); }},
        {R"({"lgr_area": "0x10"})", [](const config_t& c) { EXPECT_EQ(c.lgr_area, 0x10u); }},
        {R"({"lgr_area": ""})", [](const config_t& c) { EXPECT_EQ(c.lgr_area, 0u); }},
        {R"({"lgr_area": true})", [](const config_t& c) { EXPECT_EQ(c.lgr_area, 1u); }},
        {R"({"lgr_area": 5.9})", [](const config_t& c) { EXPECT_EQ(c.lgr_area, 5u); }},
        {R"({"lgr_area": -1})", [](const config_t& c) { EXPECT_EQ(c.lgr_area, 0xffffffffu); }},
        {R"({"lgr_area": 4294967298})", [](const config_t& c) { EXPECT_EQ(c.lgr_area, 2u); }},
        {R"({"lgr_lod": "whatever"})", [](const config_t& c) { EXPECT_EQ(c.lgr_lod, 4); }},
        {R"({"lgr_lod": "death"})", [](const config_t& c) { EXPECT_EQ(c.lgr_lod, 0); }},
        {R"({"lgr_lod": "no"})", [](const config_t& c) { EXPECT_EQ(c.lgr_lod, -1); }},
        {R"({"lgr_lod": "message"})", [](const config_t& c) { EXPECT_EQ(c.lgr_lod, 2); }},
        {R"({"lgr_lod": 3})", [](const config_t& c) { EXPECT_EQ(c.lgr_lod, 3); }},
        {R"({"lgr_file": "stdout", "lgr_file_folder": "/x/L"})",
         [](const config_t& c)
         {
             EXPECT_EQ(c.lgr_file, "stdout");
             EXPECT_EQ(c.lgr_file_folder, "/x/L"); // used exactly as written
         }},
        {R"({"sync": true, "expose_latency_to_daw": true, "midi_latency": 0.25, "mtc_daw_out": true, "mtc_averaging": true,
            "video_player_loop_button": true, "asio_enum_device_validation": false, "audio_clock_drift_compensation": true,
            "gather_telemetry": false, "always_keep_signed_in": false})",
         [](const config_t& c)
         {
             EXPECT_TRUE(c.sync && c.expose_latency_to_daw && c.mtc_daw_out && c.mtc_averaging &&
                         c.video_player_loop_button && c.audio_clock_drift_compensation);
             EXPECT_FALSE(c.asio_enum_device_validation || c.gather_telemetry || c.always_keep_signed_in);
             EXPECT_DOUBLE_EQ(c.midi_latency, 0.25);
         }},
        {R"({"audio_clock_drift_compensation": false})",
         [](const config_t& c) { EXPECT_FALSE(c.audio_clock_drift_compensation); }},
        {R"({"scrambler_phrases": ["a", "b", "c", "d", "e", "f", "g"]})",
         [](const config_t& c) {
             EXPECT_EQ(c.scrambler_phrases, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        c.check(read(c.text));
    }
    EXPECT_TRUE(alerts.empty()) << alerts.front();
}

TEST_F(config_file_test, unknown_area_name_is_reported_and_ignored)
{
    CaptureStderr();
    const config_t cfg = read(R"({"lgr_area": "websocket,"})");
    // The trailing comma leaves an empty second token. That is why the message below has nothing
    // between its colon and ", ignoring"; the websocket bit stays set.
    EXPECT_EQ(cfg.lgr_area, 0x4u);
    EXPECT_EQ(GetCapturedStderr(), "lgr_area_from_str: lgr_area contains unrecognized token: , ignoring\n");
}

TEST_F(config_file_test, bad_file_keeps_what_was_read_and_alerts)
{
    struct case_t
    {
        const char* text;
        const char* error;
        std::function<void(const config_t&)> check;
    };
    // Fields are filled one after another, and the first value of the wrong type ends the reading.
    // What was read before it stays and what comes after keeps its default, so these cases also
    // fix the reading order: hostname, use_https, port, lgr_area, lgr_lod.
    const case_t cases[] = {
        {"[]", "cannot use value() with array",
         [](const config_t& c)
         {
             EXPECT_EQ(c.host, config_t::c_default_host);
             EXPECT_EQ(c.port, 443);
         }},
        {"{\"hostname\": ", "parse error", [](const config_t& c) { EXPECT_EQ(c.host, config_t::c_default_host); }},
        {R"({"hostname": "a.example", "use_https": "yes", "port": 8080})", "type must be boolean, but is string",
         [](const config_t& c)
         {
             EXPECT_EQ(c.host, "a.example");
             EXPECT_EQ(c.port, 443);
             EXPECT_TRUE(c.use_https);
         }},
        {R"({"port": 8080, "lgr_area": null, "lgr_lod": 3})", "type must be number, but is null",
         [](const config_t& c)
         {
             EXPECT_EQ(c.port, 8080);
             EXPECT_EQ(c.lgr_lod, 1);
         }},
        {R"({"gather_telemetry": false, "scrambler_phrases": ["a", ""]})", "scrambler_phrases",
         [](const config_t& c)
         {
             EXPECT_FALSE(c.gather_telemetry);
             // One empty phrase rejects the whole list, so "a" is not kept either.
             // gather_telemetry was read earlier and keeps its false.
             EXPECT_EQ(c.scrambler_phrases, shared::credentials_t::default_phrases());
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        alerts.clear();
        // GoogleTest allows one stderr capture at a time, so each has to be closed by
        // GetCapturedStderr before the next case opens its own.
        CaptureStderr();
        const config_t cfg = read(c.text);
        const std::string err = GetCapturedStderr();
        const std::string path = settings_dir() + "/config.json";
        // rfind with position 0 can match only at the start, so a result of 0 means the text
        // begins with this prefix. The alert has spaces before its colons and needs a prefix of
        // its own.
        EXPECT_EQ(err.rfind("config_t::read_from_file exception during reading file: " + path +
                                " and parsing JSON, it says: ",
                            0),
                  0u);
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].rfind("config_t::read_from_file exception during reading file : " + path +
                                      " and parsing JSON, it says : ",
                                  0),
                  0u);
        EXPECT_NE(alerts[0].find(c.error), std::string::npos) << alerts[0];
        EXPECT_EQ(cfg.lgr_file_folder, log_dir() + "/");
        c.check(cfg);
    }
}

// The file may hold the scrambler's phrases: neither the stderr line nor the alert quotes it.
TEST_F(config_file_test, parse_errors_never_quote_the_file)
{
    // The JSON library's own message for a parse error includes the last token it read, here the
    // cut-off phrase. Passing that message on as it is would fail both of the last checks.
    CaptureStderr();
    // Cut off in the middle of a phrase, as a file half written would be.
    const config_t cfg = read(R"({"scrambler_phrases": ["my-secret-phrase)");
    const std::string err = GetCapturedStderr();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("parse error"), std::string::npos) << alerts[0];
    EXPECT_EQ(alerts[0].find("my-secret-phrase"), std::string::npos) << alerts[0];
    EXPECT_EQ(err.find("my-secret-phrase"), std::string::npos) << err;
}

// The file is read while the host loads the plug-in: whatever sits in its place, the load goes
// on at once with the defaults, and the user is told.
TEST_F(config_file_test, special_and_huge_files_give_defaults_at_once)
{
    const std::string path = settings_dir() + "/config.json";
    // Each kind defeats a plain read to the end in its own way: opening a fifo without a writer
    // blocks, an endless device never reports its end, and an oversized file costs too much time
    // or memory.
    for (const hostile_file_e kind : {hostile_file_e::fifo, hostile_file_e::endless_device, hostile_file_e::oversized})
    {
        SCOPED_TRACE(hostile_file_name(kind));
        make_hostile_file(path, kind);
        alerts.clear();
        config_t cfg;
        CaptureStderr();
        EXPECT_TRUE(
            returns_within([&] { cfg = config_t::read_from_file(settings_dir(), log_base(), log_dir()); }, path));
        GetCapturedStderr();
        EXPECT_EQ(cfg.host, config_t::c_default_host);
        EXPECT_EQ(alerts.size(), 1u);
    }
}

TEST_F(config_file_test, folder_named_config_json_reads_as_no_file)
{
    // A folder at this path counts as a missing file, so no alert is raised, unlike the special
    // files above, which raise one each.
    std::filesystem::create_directories(settings_dir() + "/config.json");
    const config_t cfg = read(nullptr);
    EXPECT_EQ(cfg.host, config_t::c_default_host);
    EXPECT_TRUE(alerts.empty());
}

TEST(config_global, readers_always_see_a_whole_configuration)
{
    // Each published configuration keeps host and port in step; a reader must
    // never see the host of one and the port of another.
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back(
            [&]
            {
                while (!stop)
                {
                    // Keeps one snapshot for both comparisons. Going through g_config twice could
                    // fetch two different configurations, and a mismatch would then say nothing
                    // about set().
                    auto cfg = g_config.get();
                    // The default host is accepted because a reader may run before the first
                    // set().
                    if (cfg->host != "h" + std::to_string(cfg->port) && cfg->host != config_t::c_default_host)
                        ++mismatches;
                    if (g_config->auc_coordinator_login_url().empty())
                        ++mismatches;
                }
            });
    for (int i = 1; i < 3000; ++i)
    {
        config_t cfg;
        cfg.host = "h" + std::to_string(i);
        cfg.port = i;
        g_config.set(std::move(cfg));
    }
    // Must come before the joins, as the readers leave their loop only when they see it.
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(g_config->port, 2999);
}
