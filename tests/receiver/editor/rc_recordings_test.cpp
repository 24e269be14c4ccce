#include "receiver/editor/rc_recordings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <thread>

#include "receiver/editor/file_birth_time.h"

namespace
{
struct temp_folder_t
{
    juce::File dir = juce::File::createTempFile("rc_recordings");
    temp_folder_t() { dir.createDirectory(); }
    ~temp_folder_t() { dir.deleteRecursively(); }
    juce::File make(const char* name) const
    {
        juce::File f = dir.getChildFile(name);
        f.replaceWithText("x");
        return f;
    }
};
} // namespace

// Takes are listed in the order they were made, even after one of them had its inode changed
// (the change time, which JUCE reports as creation time on Linux, would reorder them).
TEST(rc_recordings, ordered_by_birth_not_by_change_time)
{
    temp_folder_t t;
    const juce::File a = t.make("b first.wav");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    t.make("a second.wav");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    t.make(".hidden third.wav");
    t.make("notes.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    t.make("upper.WAV"); // the extension is matched without regard to case
    t.dir.getChildFile("sub").createDirectory();
    t.dir.getChildFile("sub").getChildFile("nested.wav").replaceWithText("x");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(chmod(a.getFullPathName().toRawUTF8(), 0600), 0);

    EXPECT_GT(file_birth_ms(a.getFullPathName().toStdString()), 0);
    EXPECT_EQ(file_birth_ms(t.dir.getChildFile("missing.wav").getFullPathName().toStdString()), 0);
    EXPECT_EQ(list_recordings(t.dir),
              (std::vector<std::string>{"b first.wav", "a second.wav", ".hidden third.wav", "upper.WAV"}));
    EXPECT_TRUE(list_recordings(t.dir.getChildFile("absent")).empty());
}

// Takes made in the same millisecond are all listed, ordered by name.
TEST(rc_recordings, equal_birth_times_keep_every_take)
{
    temp_folder_t t;
    for (const char* n : {"c.wav", "a.wav", "b.wav", "z.wav"})
        t.make(n);
    const std::map<std::string, int64_t> times = {{"c.wav", 5}, {"a.wav", 5}, {"b.wav", 5}, {"z.wav", 1}};
    const auto names = list_recordings(t.dir, [&](const std::string& path)
                                       { return times.at(juce::File(path).getFileName().toStdString()); });
    EXPECT_EQ(names, (std::vector<std::string>{"z.wav", "a.wav", "b.wav", "c.wav"}));
}

TEST(rc_recordings, selection_after_refresh)
{
    const std::vector<std::string> names = {"a.wav", "b.wav", "a.wav", "c.wav"};
    struct row_t
    {
        std::vector<std::string> names;
        std::string wanted;
        int expected;
    } rows[] = {
        {names, "", 3},       // newest
        {names, "a.wav", 2},  // the last equal one
        {names, "b.wav", 1},  //
        {names, "x.wav", -1}, // no such take: nothing selected
        {{}, "", -1},         // empty folder
        {{}, "a.wav", -1},
    };
    for (const auto& r : rows)
        EXPECT_EQ(pick_recording(r.names, r.wanted), r.expected) << r.wanted;
}
