#include "receiver/recorder/record_file.h"

#include <gtest/gtest.h>

#include "tests/support/tr_temp_home.h"

TEST(record_file, names_from_the_session_and_its_output)
{
    const juce::String stamp = "2024-05-01 17-03-09";
    struct row_t
    {
        record_source_t source;
        const char* expected;
    };
    const row_t rows[] = {
        {{false, "ignored", true, "Output 2"}, " stream 2024-05-01 17-03-09.wav"},
        {{true, "A/B: test?", false, ""}, "AB test streampath_thru 2024-05-01 17-03-09.wav"},
        {{true, "Live", true, "Output 2"}, "Live stream2 2024-05-01 17-03-09.wav"},
        // the output name comes from the sender too: filtered like the session name
        {{true, "Live", true, "Output ../../../etc/x"}, "Live stream......etcx 2024-05-01 17-03-09.wav"},
        {{true, "..", false, ""}, ".. streampath_thru 2024-05-01 17-03-09.wav"},
        {{true, "\\|/*+!~@$%^&?:;'\"<>", true, "Out"}, " stream 2024-05-01 17-03-09.wav"},
        {{true, "line\nbreak\ttab", true, "Output \x01X"}, "linebreaktab streamX 2024-05-01 17-03-09.wav"},
        {{true, juce::CharPointer_UTF8("Gr\xc3\xbc\xc3\x9f/e"), false, ""},
         juce::CharPointer_UTF8("Gr\xc3\xbc\xc3\x9f"
                                "e streampath_thru 2024-05-01 17-03-09.wav")},
    };
    for (const auto& row : rows)
        EXPECT_EQ(record_file_name(row.source, stamp), juce::String(juce::CharPointer_UTF8(row.expected)))
            << row.source.session_name;

    // A name the file system would refuse is cut to 255 bytes, keeping the end of the name.
    record_source_t longest{true, juce::String::repeatedString(juce::CharPointer_UTF8("\xc3\xa9"), 300), false, ""};
    const juce::String cut = record_file_name(longest, stamp);
    EXPECT_LE(cut.getNumBytesAsUTF8(), 255u);
    EXPECT_TRUE(cut.endsWith(" streampath_thru 2024-05-01 17-03-09.wav"));
    EXPECT_TRUE(cut.startsWith(juce::CharPointer_UTF8("\xc3\xa9")));
}

TEST(record_file, folder_made_under_documents_and_only_direct_children)
{
    tr_temp_home_t home;
    const juce::File docs(juce::String(home.path.string()) + "/Documents");
    EXPECT_EQ(recordings_folder(), docs.getChildFile("Sonvia Recordings"));

    const juce::File f = get_record_file({true, "S/../x", false, ""}, 0);
    EXPECT_TRUE(recordings_folder().isDirectory());
    EXPECT_EQ(f.getParentDirectory(), recordings_folder());
    EXPECT_TRUE(f.getFileName().startsWith("S..x streampath_thru "));
    EXPECT_EQ(record_time_stamp(0).length(), 19);

    for (const char* bad : {"", ".", "..", "../x.wav", "a/b.wav", "/etc/passwd"})
        EXPECT_EQ(recording_in_folder(recordings_folder(), bad), juce::File()) << bad;
    EXPECT_EQ(recording_in_folder(recordings_folder(), "..x.wav"), recordings_folder().getChildFile("..x.wav"));
}
