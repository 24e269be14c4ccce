// Two receiver instances of one process sharing the GUI settings file: what the listener did in
// either of them is in the file after both are gone, whichever goes first.

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "receiver/core/base_rc_processor.h"
#include "receiver/core/rc_gui_settings.h"
#include "tests/support/tr_temp_home.h"

namespace
{
using sessions_t = std::vector<std::pair<std::string, std::string>>;

struct shared_core_t : base_rc_processor_t
{
    explicit shared_core_t(const std::string& talkback) : base_rc_processor_t(options(talkback)) {}
    // Static because it runs in the base class initialiser, before this object's own part exists.
    static rc_core_options_t options(const std::string& talkback)
    {
        rc_core_options_t o;
        o.talkback_socket_path = talkback;
        return o;
    }
    double getSampleRate() const override { return 48000.0; }

    /// What the window does when a session got its name: it goes to the front of the list.
    void save_session(const std::string& name, const std::string& link)
    {
        // The copy is changed and then set back whole, in separate calls, so the threaded test
        // keeps to one saving thread per instance.
        auto list = get_session_list();
        // Taking out the old entry first keeps one entry per name: saving A again with a new link
        // replaces the link and moves A to the front.
        list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.first == name; }),
                   list.end());
        list.insert(list.begin(), {name, link});
        set_session_list(std::move(list));
    }
};

std::string link(const std::string& id)
{
    return "https://coord.example/sessions/?sess_id=" + id;
}

rc_gui_settings_t stored()
{
    rc_gui_settings_t s;
    rc_gui_settings_read(gui_settings_path(), s);
    return s;
}

// Takes the list by value, so the caller's stays as it is. Pairs order by name, then link, which
// lets the comparisons ignore who saved first.
sessions_t sorted(sessions_t list)
{
    std::sort(list.begin(), list.end());
    return list;
}

TEST(rc_shared_settings, two_instances_in_both_removal_orders)
{
    struct case_t
    {
        const char* what;
        sessions_t file_before;
        std::function<void(shared_core_t& first, shared_core_t& second)> act;
        sessions_t sessions_after; // in any order
        std::string user_name_after;
    };
    // In the second case b has loaded X before a erases it. With X and Y on file and B added, the
    // end must be B and Y: b's write may not bring X back. No user name is set beforehand, so
    // Unknown is expected where nobody renames.
    const case_t cases[] = {
        {"each saves a session",
         {},
         [](shared_core_t& a, shared_core_t& b)
         {
             a.save_session("A", link("a"));
             b.save_session("B", link("b"));
         },
         {{"A", link("a")}, {"B", link("b")}},
         "Unknown"},
        {"one deletes a stored session, the other saves one",
         {{"X", link("x")}, {"Y", link("y")}},
         [](shared_core_t& a, shared_core_t& b)
         {
             // A failed assert leaves just this lambda: b then saves nothing, and the file checks
             // further down still run.
             ASSERT_TRUE(a.erase_saved_session("X"));
             b.save_session("B", link("b"));
         },
         {{"B", link("b")}, {"Y", link("y")}},
         "Unknown"},
        {"one renames the listener, the other does nothing",
         {{"X", link("x")}},
         [](shared_core_t& a, shared_core_t&) { a.set_user_name("Ann", false); },
         {{"X", link("x")}},
         "Ann"},
    };
    for (const case_t& c : cases)
        for (const bool first_goes_first : {true, false})
        {
            SCOPED_TRACE(std::string(c.what) + (first_goes_first ? ", first removed first" : ", second removed first"));
            tr_temp_home_t home;
            rc_gui_settings_t before;
            before.session_list = c.file_before;
            ASSERT_TRUE(rc_gui_settings_write(gui_settings_path(), before));

            const std::string talkback = (home.path / "no-talkback").string();
            auto first = std::make_unique<shared_core_t>(talkback);
            auto second = std::make_unique<shared_core_t>(talkback);
            first->load_gui_settings();
            second->load_gui_settings();
            c.act(*first, *second);
            (first_goes_first ? first : second).reset();
            // One of the two pointers is already empty here and its reset does nothing; the other
            // call removes the instance that was left.
            first.reset();
            second.reset();

            const rc_gui_settings_t after = stored();
            EXPECT_EQ(sorted(after.session_list), sorted(c.sessions_after));
            EXPECT_EQ(after.user_name, c.user_name_after);
        }
}

// Instances write from the message thread and from their clients' network threads (a display
// name a relay gave) at the same time; every session saved meanwhile reaches the file.
TEST(rc_shared_settings, writes_from_several_threads_lose_nothing)
{
    tr_temp_home_t home;
    const std::string talkback = (home.path / "no-talkback").string();
    constexpr int c_cores = 2, c_sessions = 8; // within the stored count
    std::vector<std::unique_ptr<shared_core_t>> cores;
    for (int i = 0; i < c_cores; ++i)
    {
        cores.push_back(std::make_unique<shared_core_t>(talkback));
        cores.back()->load_gui_settings();
    }
    std::vector<std::thread> threads;
    sessions_t expected;
    for (int i = 0; i < c_cores; ++i)
    {
        // Names carry the instance number, as in 0-3 and 1-3, so the 2 x 8 = 16 sessions stay
        // distinct and no save replaces another.
        for (int n = 0; n < c_sessions; ++n)
            expected.emplace_back(std::to_string(i) + "-" + std::to_string(n), link(std::to_string(n)));
        // i is captured by value because the loop changes it while the threads run; cores is
        // complete by now and keeps its size until they are joined.
        threads.emplace_back(
            [&, i]
            {
                for (int n = 0; n < c_sessions; ++n)
                {
                    cores[i]->save_session(std::to_string(i) + "-" + std::to_string(n), link(std::to_string(n)));
                    cores[i]->set_user_name("name " + std::to_string(n), false); // writes
                }
            });
        // A second writer on the same instance makes full saves overlap with its own changes, not
        // just with those of the other instance.
        threads.emplace_back(
            [&, i]
            {
                for (int n = 0; n < c_sessions; ++n)
                    cores[i]->save_gui_settings();
            });
    }
    for (auto& t : threads)
        t.join();
    // Written as they went, before any instance is removed.
    EXPECT_EQ(sorted(stored().session_list), sorted(expected));
    // Removing the instances must leave the sessions as they were: neither may put an older list
    // over the other's entries.
    cores.clear();
    EXPECT_EQ(sorted(stored().session_list), sorted(expected));
}
} // namespace
