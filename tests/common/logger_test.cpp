/*
 * Runs the logger against real files in temporary directories and compares the text read back with
 * what was logged. The log target is shared by the whole process: start() and lgr_start_instance()
 * both redirect later lgr calls, so a test that logs begins by setting its own target. Ordinary
 * messages are read back only after lgr_flush(), while one test reads an error line without it.
 * File naming, clean-up by age and instance counters are checked first on their own and then
 * together through lgr_start_instance().
 */
#include "common/logger.h"

#include "common/config.h"
#include "temp_dir.h"

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace
{
// std::getline drops the line end and yields nothing after the last one, so the vector's size is
// the number of finished lines, and an empty line in the middle still counts.
std::vector<std::string> lines_of(const std::string& file)
{
    std::vector<std::string> lines;
    std::istringstream in(read_text(file));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void start(const std::string& path, int32_t lod = lgr_lod_dbg, uint32_t area = lgr_area_all, bool startup_line = true)
{
    lgr_init_t init;
    init.file_path = path;
    init.lod = lod;
    init.area = area;
    init.log_startup_line = startup_line;
    lgr_init(init);
}

// Sets access and modification time alike. It must run after the file is written, since writing
// would move the modification time back to now.
void set_mtime(const std::string& path, time_t t)
{
    timeval times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}
} // namespace

TEST(logger, line_format_and_startup_line)
{
    temp_dir_t tmp;
    start(tmp.str("a.txt"));
    lgr_msg(lgr_area_websocket, "ws_client_t::send - %s %d", "sent", 5);
    // The area prints as hexadecimal padded to at least four digits, so a single bit gives 0004
    // while these two combined give the longer 100010.
    lgr_dbg(lgr_area_ui | lgr_area_midi, "two areas");
    // A level without a name leaves its field empty, which is why the expected line has two spaces
    // between area and time.
    lgr(lgr_area_audio, -2, "unnamed level");
    lgr_err(lgr_area_audio, "own line end\n");
    lgr_flush();

    const auto lines = lines_of(tmp.str("a.txt"));
    // One start-up line, four messages, and an empty line: the last message brings its own line
    // end and the logger still adds another.
    ASSERT_EQ(lines.size(), 6u);
    const std::regex startup(R"(ffffffff dth \d{16}: Logger created: area: ffffffff, lod: dbg, time: \d+)");
    EXPECT_TRUE(std::regex_match(lines[0], startup)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(0004 msg \d{16}: ws_client_t::send - sent 5)"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(100010 dbg \d{16}: two areas)"))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(0008  \d{16}: unnamed level)"))) << lines[3];
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(0008 err \d{16}: own line end)"))) << lines[4];
    EXPECT_EQ(lines[5], "");

    // Milliseconds since 1970, close to now.
    const unsigned long long ms = std::stoull(lines[1].substr(9, 16));
    // The area, the level and their spaces take nine characters ("0004 msg "), so the 16 digits
    // start at index 9. Their leading zeros do not matter to stoull, which reads base 10 by
    // default.
    const auto now_ms = static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // The line was stamped before this clock reading, so it cannot be later; the next check allows
    // a slow run up to a minute.
    EXPECT_LE(ms, now_ms);
    EXPECT_GT(ms + 60000, now_ms);
}

TEST(logger, filtering_by_area_and_level)
{
    struct case_t
    {
        int32_t lod;
        uint32_t mask;
        uint32_t area;
        int32_t line_lod;
        bool written;
    };
    // A line needs both a level within the configured one and at least one area bit in common with
    // the mask. Area 0xc passes mask 0x4 because 0xc & 0x4 is 4, while 0x8 shares no bit and is
    // dropped even as an error.
    const case_t cases[] = {
        {lgr_lod_msg, 0x4, 0x4, lgr_lod_msg, true},
        {lgr_lod_msg, 0x4, 0x4, lgr_lod_dbg, false},
        {lgr_lod_msg, 0x4, 0x8, lgr_lod_err, false},
        {lgr_lod_msg, 0x4, 0xc, lgr_lod_err, true},
        {lgr_lod_err, lgr_area_all, 0x10, lgr_lod_msg, false},
        {4, lgr_area_all, 0x10, lgr_lod_dbg, true},
        {lgr_lod_no, lgr_area_all, 0x10, lgr_lod_dth, false},
        {lgr_lod_dbg, 0, lgr_area_all, lgr_lod_err, false},
    };
    for (const auto& c : cases)
    {
        temp_dir_t tmp;
        start(tmp.str("f.txt"), c.lod, c.mask, false);
        // The predicate must agree with what lgr() really writes, so both are checked against the
        // same expectation.
        EXPECT_EQ(lgr_enabled(c.area, c.line_lod), c.written);
        lgr(c.area, c.line_lod, "line");
        lgr_flush();
        EXPECT_EQ(lines_of(tmp.str("f.txt")).size(), c.written ? 1u : 0u)
            << "lod " << c.lod << " mask " << c.mask << " area " << c.area;
    }
}

TEST(logger, no_startup_line_when_level_no_or_mask_zero)
{
    for (auto [lod, mask] : {std::pair<int32_t, uint32_t>{lgr_lod_no, lgr_area_all}, {lgr_lod_dbg, 0u}})
    {
        temp_dir_t tmp;
        // The start-up line is requested here through the default argument, so an empty file shows
        // that level and mask suppress it as well.
        start(tmp.str("f.txt"), lod, mask);
        lgr_err(lgr_area_all, "x");
        lgr_flush();
        EXPECT_EQ(read_text(tmp.str("f.txt")), "");
    }
}

TEST(logger, error_lines_reach_the_file_at_once)
{
    temp_dir_t tmp;
    start(tmp.str("f.txt"), lgr_lod_dbg, lgr_area_all, false);
    lgr_err(lgr_area_curl, "failed");
    // There is no lgr_flush() before this read: an error must be readable through a separate open
    // of the file as soon as the call returns.
    EXPECT_EQ(lines_of(tmp.str("f.txt")).size(), 1u);
}

TEST(logger, long_texts_are_written_whole)
{
    temp_dir_t tmp;
    start(tmp.str("f.txt"), lgr_lod_dbg, lgr_area_all, false);
    // The lengths straddle 1024 bytes: 1023 characters and the terminating null fill that size
    // exactly, 1024 characters no longer fit, and 5000 is far beyond it.
    const size_t lengths[] = {1022, 1023, 1024, 5000};
    for (size_t n : lengths)
        lgr_msg(lgr_area_info, "%s", std::string(n, 'x').c_str());
    lgr_flush();
    const auto lines = lines_of(tmp.str("f.txt"));
    ASSERT_EQ(lines.size(), std::size(lengths));
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].substr(lines[i].find(": ") + 2), std::string(lengths[i], 'x'));
}

TEST(logger, file_names_and_instance_suffixes)
{
    // Month and day are not padded, and instance 0 gets no suffix.
    EXPECT_EQ(lgr_log_file_name("transmitter.sonvia", 2025, 7, 18, 0), "transmitter.sonvia-2025718.txt");
    EXPECT_EQ(lgr_log_file_name("transmitter.sonvia", 2025, 7, 18, 2), "transmitter.sonvia-2025718-2.txt");
    // Without padding two dates can share a name: 15 January and 5 November both give 2025115.
    EXPECT_EQ(lgr_log_file_name("receiver.sonvia", 2025, 1, 15, 1),
              lgr_log_file_name("receiver.sonvia", 2025, 11, 5, 1));

    config_t cfg;
    cfg.lgr_file_folder = "/logs/";
    std::atomic<uint64_t> counter{0};
    // Each call that builds a name takes the counter's value and steps it, so the first path uses
    // 0 and has no suffix, and the second uses 1.
    const std::string first = lgr_log_file_path(cfg, "transmitter.sonvia", counter);
    const std::string second = lgr_log_file_path(cfg, "transmitter.sonvia", counter);
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(/logs/transmitter\.sonvia-\d{6,8}\.txt)"))) << first;
    // Cutting four characters removes ".txt", so that the suffix can go before the extension.
    EXPECT_EQ(second, first.substr(0, first.size() - 4) + "-1.txt");

    cfg.lgr_file_folder = "/logs/L"; // joined directly: the name starts with the folder's last component
    EXPECT_EQ(lgr_log_file_path(cfg, "receiver.sonvia", counter).rfind("/logs/Lreceiver.sonvia-", 0), 0u);

    cfg.lgr_file = "stderr";
    EXPECT_EQ(lgr_log_file_path(cfg, "transmitter.sonvia", counter), "stderr");
    // Three generated names moved the counter from 0 to 3; the explicit target was returned
    // unchanged without a step.
    EXPECT_EQ(counter.load(), 3u);
}

TEST(logger, clean_up_deletes_only_old_files_of_the_prefix)
{
    temp_dir_t tmp;
    const time_t now = time(nullptr);
    struct case_t
    {
        const char* name;
        time_t age;
        bool kept;
    };
    // Ages are subtracted from the one "now" that also gives the cutoff below, so a file one
    // second past the limit is reliably older however long the test takes.
    const case_t cases[] = {
        {"transmitter.sonvia-2025718.txt", c_lgr_max_file_age_s + 1, false},
        {"transmitter.sonvia-2025718-1.txt", c_lgr_max_file_age_s - 60, true},
        {"transmitterXsonvia-old.txt", c_lgr_max_file_age_s + 100, false}, // the prefix's dot matches any character
        {"receiver.sonvia-2025718.txt", c_lgr_max_file_age_s + 100, true},
        {"old-transmitter.sonvia.txt", c_lgr_max_file_age_s + 100, true}, // the whole name must match
    };
    for (const auto& c : cases)
    {
        tmp.write(c.name, "x");
        set_mtime(tmp.str(c.name), now - c.age);
    }
    // A directory stays even though its name starts with the prefix.
    std::filesystem::create_directory(tmp.str("transmitter.sonvia-folder"));
    set_mtime(tmp.str("transmitter.sonvia-folder"), now - 90000);

    lgr_clean_files_older_than(tmp.str() + "/", "transmitter.sonvia", now - c_lgr_max_file_age_s);
    for (const auto& c : cases)
        EXPECT_EQ(std::filesystem::exists(tmp.str(c.name)), c.kept) << c.name;
    EXPECT_TRUE(std::filesystem::exists(tmp.str("transmitter.sonvia-folder")));

    // A folder that cannot be opened is reported on standard error, not through the log, hence the
    // capture.
    testing::internal::CaptureStderr();
    lgr_clean_files_older_than(tmp.str("missing") + "/", "transmitter.sonvia", now);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Error: in: clean_files_older_than cannot open dir: ", 0),
              0u);
}

TEST(logger, new_instance_takes_over_the_target)
{
    temp_dir_t tmp;
    config_t cfg;
    cfg.lgr_file_folder = tmp.str() + "/";
    cfg.lgr_lod = lgr_lod_dbg;
    tmp.write("transmitter.sonvia-stale.txt", "old");
    set_mtime(tmp.str("transmitter.sonvia-stale.txt"), time(nullptr) - c_lgr_max_file_age_s - 10);

    std::atomic<uint64_t> counter{0};
    const std::string first = lgr_start_instance(cfg, "transmitter.sonvia", counter);
    // The clean-up runs as part of starting the instance: the file was ten seconds past the limit.
    EXPECT_FALSE(std::filesystem::exists(tmp.str("transmitter.sonvia-stale.txt")));
    lgr_msg(lgr_area_info, "from first");
    const std::string second = lgr_start_instance(cfg, "transmitter.sonvia", counter);
    EXPECT_NE(first, second);
    lgr_msg(lgr_area_info, "from either");
    lgr_flush();

    const auto a = lines_of(first);
    const auto b = lines_of(second);
    // The start-up line and one message. The second start moved the shared target, so "from
    // either" went to the other file only.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_NE(a[1].find("from first"), std::string::npos);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_NE(b[0].find("Logger created"), std::string::npos);
    EXPECT_NE(b[1].find("from either"), std::string::npos);

    // An explicit file: no counter step, no clean-up.
    cfg.lgr_file = tmp.str("explicit.txt");
    EXPECT_EQ(lgr_start_instance(cfg, "transmitter.sonvia", counter), cfg.lgr_file);
    EXPECT_EQ(counter.load(), 2u);
    EXPECT_TRUE(std::filesystem::exists(first));
}

// Two bundles in one host (each with its own counter) and processes starting
// together pick their names independently: a name already taken, open or not,
// is passed over for the next free one, never truncated.
TEST(logger, a_new_file_never_truncates_an_existing_one)
{
    temp_dir_t tmp;
    config_t cfg;
    cfg.lgr_file_folder = tmp.str() + "/";
    cfg.lgr_lod = lgr_lod_dbg;

    // Both counters start at 0, so both instances first arrive at the same name, and the second
    // has to move on.
    std::atomic<uint64_t> fx{0}, instrument{0};
    const std::string a = lgr_start_instance(cfg, "transmitter.sonvia", fx);
    lgr_msg(lgr_area_info, "from the effect");
    lgr_flush();
    const std::string b = lgr_start_instance(cfg, "transmitter.sonvia", instrument);
    lgr_msg(lgr_area_info, "from the instrument");
    lgr_flush();
    EXPECT_NE(a, b);
    const auto lines = lines_of(a);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("from the effect"), std::string::npos);

    // Another process's file under the next name this counter would give.
    std::atomic<uint64_t> third{5};
    // A separate counter with the same value reveals the coming name without stepping the one used
    // for the start.
    std::atomic<uint64_t> probe{5};
    const std::string taken = lgr_log_file_path(cfg, "transmitter.sonvia", probe);
    tmp.write(std::filesystem::path(taken).filename().string(), "another process");
    const std::string c = lgr_start_instance(cfg, "transmitter.sonvia", third);
    EXPECT_NE(c, taken);
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    EXPECT_EQ(read_text(taken), "another process");
    EXPECT_EQ(lines_of(c).size(), 1u); // its own start-up line
}

TEST(logger, standard_streams_are_never_closed)
{
    start("stdout", lgr_lod_dbg, lgr_area_all, false);
    temp_dir_t tmp;
    start(tmp.str("f.txt"));
    // F_GETFD fails with -1 on a closed descriptor, so this shows that replacing stdout as the
    // target left it open.
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
    EXPECT_GE(fprintf(stdout, "%s", ""), 0);
    EXPECT_EQ(ferror(stdout), 0);
}

TEST(logger, unopenable_file_turns_logging_off)
{
    temp_dir_t tmp;
    // The parent folder does not exist, so the open fails; the logger does not create it.
    start(tmp.str("missing/f.txt"));
    lgr_err(lgr_area_all, "dropped"); // must not crash
    EXPECT_FALSE(std::filesystem::exists(tmp.str("missing/f.txt")));
}

TEST(logger, lines_stay_whole_while_targets_swap)
{
    temp_dir_t tmp;
    start(tmp.str("0.txt"), lgr_lod_dbg, lgr_area_all, false);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back(
            [&, w]
            {
                // The writers keep logging through all fifty swaps below, so lines are in progress
                // while the target changes.
                while (!stop)
                    lgr_err(lgr_area_audio, "writer %d %s", w, std::string(100, 'z').c_str());
            });
    for (int i = 1; i <= 50; ++i)
        start(tmp.str(std::to_string(i) + ".txt"), lgr_lod_dbg, lgr_area_all, false);
    stop = true;
    for (auto& t : writers)
        t.join();
    lgr_flush();

    const std::regex whole(R"(0008 err \d{16}: writer \d z{100})");
    // A file may be empty if no writer ran between two swaps; only lines that were written are
    // checked, and a torn or mixed one cannot match the whole pattern.
    for (int i = 0; i <= 50; ++i)
        for (const auto& line : lines_of(tmp.str(std::to_string(i) + ".txt")))
            ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(logger, area_table)
{
    const auto& table = get_logger_area_string();
    EXPECT_EQ(table.size(), 30u);
    EXPECT_EQ(table.at("websocket"), 0x4u);
    EXPECT_EQ(table.at("talkback"), 0x4000000u);
    // An entry may combine bits: this is 0x8000000 together with 0x8, the bit that audio lines
    // print as 0008.
    EXPECT_EQ(table.at("av"), 0x8000008u);
    EXPECT_EQ(table.at("all"), 0xffffffffu);
}

// Log lines carry session names, addresses and user names: the folder and the files are the
// user's alone, and a link planted at a log file's name is never followed.
TEST(logger, log_files_are_private_and_links_are_not_followed)
{
    temp_dir_t tmp;
    const config_t cfg = config_t::read_from_file(tmp.str("config"), tmp.str("state"), tmp.str("state/logs"));
    struct stat st
    {
    };
    ASSERT_EQ(::stat(tmp.str("state/logs").c_str(), &st), 0);
    // The mask removes the file type from st_mode and keeps the permission and special bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Under this umask a file requested with the usual 0666 would become 0644, so 0600 below must
    // come from the logger's own choice.
    const mode_t old_mask = ::umask(022);
    start(cfg.lgr_file_folder + "plain.txt");
    ASSERT_EQ(::stat((cfg.lgr_file_folder + "plain.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    tmp.write("victim.txt", "keep");
    ASSERT_EQ(::symlink(tmp.str("victim.txt").c_str(), (cfg.lgr_file_folder + "link.txt").c_str()), 0);
    start(cfg.lgr_file_folder + "link.txt");
    lgr_err(lgr_area_info, "written through the link");
    lgr_flush();
    EXPECT_EQ(read_text(tmp.str("victim.txt")), "keep");
    ::umask(old_mask);
    start("");
}
