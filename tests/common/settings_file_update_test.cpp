// Settings files shared by every instance: one instance's edits replayed on what the file holds,
// and rewrites that take turns under the lock, across threads and processes.

#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/settings_changes.h"
#include "common/settings_file_update.h"
#include "tests/common/temp_dir.h"
#include "tests/support/unreadable_file.h"

namespace
{
using names_t = std::vector<std::string>;
using name_edits_t = saved_list_edits_t<std::string, entry_is_key_t>;
using pair_t = std::pair<std::string, std::string>;
using pair_edits_t = saved_list_edits_t<pair_t, entry_name_is_key_t>;

TEST(saved_list_edits, replayed_on_the_list_another_instance_wrote)
{
    struct case_t
    {
        const char* what;
        names_t mine_before, mine_after; // this instance's list, before and after its edits
        names_t file;                    // what the file holds when it writes
        names_t expected;
    };
    const case_t cases[] = {
        {"an entry saved here joins those saved elsewhere", {}, {"A"}, {"B"}, {"A", "B"}},
        {"an entry deleted here stays deleted", {"X", "Y"}, {"Y"}, {"X", "Y", "Z"}, {"Y", "Z"}},
        {"an entry deleted elsewhere that this one kept stays deleted", {"X", "Y"}, {"Y", "X"}, {"Y"}, {"Y"}},
        {"one moved to the front goes to the front",
         {"A", "B", "C"},
         {"C", "A", "B"},
         {"D", "A", "B", "C"},
         {"C", "D", "A", "B"}},
        {"one moved up and back again changes nothing", {"A", "B"}, {"A", "B"}, {"B", "A"}, {"B", "A"}},
        {"a new list replaces the entries it names", {"A"}, {"N", "M"}, {"A", "B"}, {"N", "M", "B"}},
    };
    for (const case_t& c : cases)
    {
        name_edits_t edits;
        edits.replaced(c.mine_before, c.mine_after);
        names_t file = c.file;
        name_edits_t::replay(edits.pending(), file);
        EXPECT_EQ(file, c.expected) << c.what;
    }
}

TEST(saved_list_edits, later_edits_of_an_entry_win_and_written_ones_are_dropped)
{
    pair_edits_t edits;
    edits.put_first({"S", "old"});
    edits.remove({"T", "t"});
    edits.put_first({"S", "new"}); // same name: the entry takes the new link
    const auto first = edits.pending();
    edits.put_first({"U", "u"}); // made while the first write was under way

    std::vector<pair_t> file = {{"T", "t"}, {"S", "other"}, {"V", "v"}};
    pair_edits_t::replay(first, file);
    EXPECT_EQ(file, (std::vector<pair_t>{{"S", "new"}, {"V", "v"}}));

    edits.written(first);
    const auto second = edits.pending();
    ASSERT_EQ(second.edits.size(), 1u);
    EXPECT_EQ(second.edits[0].entry.first, "U");
}

TEST(setting_change, a_change_made_during_a_write_is_carried_by_the_next)
{
    setting_change_t c;
    EXPECT_EQ(c.pending(), 0u);
    c.mark();
    const uint64_t first = c.pending();
    ASSERT_NE(first, 0u);
    c.mark(); // after the writer read the value
    c.written(first);
    const uint64_t second = c.pending();
    EXPECT_NE(second, 0u);
    c.written(second);
    EXPECT_EQ(c.pending(), 0u);
}

// Counts one up per rewrite: a rewrite that did not see the one before it loses a count. Five
// writers on a loaded machine may keep one from the lock longer than a host would; it waits
// for it rather than go ahead alone.
settings_update_e count_up(const std::string& path)
{
    return update_settings_file(
        path, "test",
        [](const std::string* current) { return std::to_string((current ? std::stoi(*current) : 0) + 1); }, {}, nullptr,
        std::chrono::seconds(60));
}

TEST(update_settings_file, rewrites_take_turns_across_processes_and_threads)
{
    temp_dir_t dir;
    const std::string path = dir.str("settings");
    constexpr int c_processes = 3, c_threads = 2, c_rounds = 40;

    // Children first: they must not copy a lock a thread of this process holds.
    std::vector<pid_t> children;
    for (int p = 0; p < c_processes; ++p)
    {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            int failed = 0;
            for (int i = 0; i < c_rounds; ++i)
                failed += count_up(path) != settings_update_e::written;
            ::_exit(failed == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < c_threads; ++t)
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < c_rounds; ++i)
                    EXPECT_EQ(count_up(path), settings_update_e::written);
            });
    for (auto& t : threads)
        t.join();
    for (const pid_t pid : children)
    {
        int status = -1;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(read_text(path), std::to_string((c_processes + c_threads) * c_rounds));

    // Both the file and its lock are the user's alone.
    for (const std::string& f : {path, path + ".lock"})
    {
        struct stat st
        {
        };
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
}

TEST(update_settings_file, what_it_finds_decides_what_the_merge_sees)
{
    temp_dir_t dir;
    const std::string path = dir.str("settings");
    struct seen_t
    {
        int calls = 0;
        std::string last; // "-" for null
    };
    const auto update = [&](seen_t& seen)
    {
        return update_settings_file(path, "test",
                                    [&](const std::string* current)
                                    {
                                        ++seen.calls;
                                        seen.last = current ? *current : "-";
                                        if (current && *current == "damaged")
                                            throw settings_damaged_error("not a document");
                                        return std::string("new");
                                    });
    };

    seen_t none;
    EXPECT_EQ(update(none), settings_update_e::written);
    EXPECT_EQ(none.last, "-");

    seen_t good;
    EXPECT_EQ(update(good), settings_update_e::written);
    EXPECT_EQ(good.last, "new");

    // Damaged: kept aside, then merged as no file.
    dir.write("settings", "damaged");
    seen_t damaged;
    EXPECT_EQ(update(damaged), settings_update_e::written);
    EXPECT_EQ(damaged.calls, 2);
    EXPECT_EQ(damaged.last, "-");
    EXPECT_EQ(read_text(path + ".damaged"), "damaged");

    // Unreadable: never merged, never replaced.
    dir.write("settings", "stored");
    {
        unreadable_file_t unreadable(path);
        if (!unreadable.in_effect())
            GTEST_SKIP() << "cannot make a file unreadable here";
        seen_t refused;
        std::string why;
        EXPECT_EQ(update_settings_file(
                      path, "test", [&](const std::string*) { return ++refused.calls, std::string("x"); }, {}, &why),
                  settings_update_e::unreadable);
        EXPECT_EQ(refused.calls, 0);
        EXPECT_FALSE(why.empty());
    }
    EXPECT_EQ(read_text(path), "stored");
}
} // namespace
