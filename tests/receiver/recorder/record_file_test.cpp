/*
 * Checks the names given to takes and where their files go. A source, which is a session name and
 * an output name each with a flag, is turned with a time stamp into a file name; free_record_file
 * then numbers that name when a file already has it, and recording_in_folder turns a name back
 * into a file in the folder. The stamp is passed in or time 0 is used, so no result hangs on the
 * clock. The tests that touch the disk first make a temporary home, under which
 * recordings_folder() lies.
 */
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
    // With the first flag off, neither name is used. With the second off, "path_thru" takes the
    // place of the output suffix. Otherwise the suffix is what follows "Output ", so "Output 2"
    // gives "stream2" and "Out" gives nothing. The last literal is split before its "e", which is
    // a hex digit and would otherwise be read as part of the escape \x9f.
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
    // The session name alone is 600 bytes here. The tail checked below takes 40, so the cut has to
    // fall in the session name.
    const juce::String cut = record_file_name(longest, stamp);
    EXPECT_LE(cut.getNumBytesAsUTF8(), 255u);
    EXPECT_TRUE(cut.endsWith(" streampath_thru 2024-05-01 17-03-09.wav"));
    EXPECT_TRUE(cut.startsWith(juce::CharPointer_UTF8("\xc3\xa9")));
}

// The sender's names share the room the stamp and extension leave, each cut at a character's end;
// a number for a second take of the same second always fits as well.
TEST(record_file, long_names_fit_255_bytes_with_room_for_a_number)
{
    const juce::String stamp = "2024-05-01 17-03-09";
    const juce::String e_acute = juce::CharPointer_UTF8("\xc3\xa9");
    const juce::String clef = juce::CharPointer_UTF8("\xf0\x9d\x84\x9e");
    const auto repeated = [](const juce::String& s, int n) { return juce::String::repeatedString(s, n); };
    struct row_t
    {
        record_source_t source;
        size_t name_bytes, suffix_bytes; // of the session name and the output suffix kept
    };
    // Room for both names: 255 - 8 - 7 (" stream") - 24 (" <stamp>.wav") = 216 bytes.
    const row_t rows[] = {
        {{true, "Live", true, "Output " + repeated("o", 300)}, 4, 212},
        {{true, repeated("s", 300), true, "Output 2"}, 215, 1},
        {{true, repeated(e_acute, 200), true, "Output " + repeated(clef, 100)}, 108, 108},
        {{true, repeated(clef, 100), true, "Output " + repeated("o", 150)}, 108, 108},
        {{true, repeated(clef, 100), true, "Output " + repeated(e_acute, 150)}, 108, 108},
        {{true, repeated("s", 50), true, "Output " + repeated(clef, 100)}, 50, 164},
        {{true, repeated("s", 101), true, "Output " + repeated(e_acute, 300)}, 101, 114},
        {{true, "x" + repeated(clef, 100), false, ""}, 205, 9},
    };
    // Where both names are too long each gets half, 216 / 2 = 108 bytes; a shorter one leaves its
    // rest to the other. With 50 bytes of session name 166 remain, and 41 clefs of 4 bytes fill
    // 164 of them. In the last row "path_thru" takes 9, leaving 207: one "x" and 51 clefs make
    // 205.
    for (const row_t& row : rows)
    {
        const juce::String name = record_file_name(row.source, stamp);
        SCOPED_TRACE(name);
        EXPECT_LE(name.getNumBytesAsUTF8(), size_t(255 - c_record_sibling_room));
        ASSERT_TRUE(name.endsWith(" " + stamp + ".wav"));
        const int at = name.indexOf(" stream");
        EXPECT_EQ(name.substring(0, at).getNumBytesAsUTF8(), row.name_bytes);
        // What lies between " stream" (7 characters) and the stamp with its extension (24). Both
        // are plain ASCII, so character positions serve here although the names are measured in
        // bytes.
        EXPECT_EQ(name.substring(at + 7, name.length() - 24).getNumBytesAsUTF8(), row.suffix_bytes);
        // A character cut in half would no longer be a prefix of the session name.
        EXPECT_TRUE(row.source.session_name.startsWith(name.substring(0, at)));
    }
    // Three clefs are 12 bytes: 7 bytes hold one whole clef, 8 hold exactly two.
    EXPECT_EQ(cut_to_utf8_bytes(repeated(clef, 3), 7), clef);
    EXPECT_EQ(cut_to_utf8_bytes(repeated(clef, 3), 8), repeated(clef, 2));
    EXPECT_EQ(cut_to_utf8_bytes("abc", 0), "");
}

TEST(record_file, later_takes_of_a_second_are_numbered_within_255_bytes)
{
    tr_temp_home_t home;
    const juce::String clef = juce::CharPointer_UTF8("\xf0\x9d\x84\x9e");
    const juce::File folder = recordings_folder();
    ASSERT_TRUE(folder.createDirectory());
    // Names that fill the room, and a longest name made elsewhere that leaves none.
    for (const juce::String& first : {juce::String("short.wav"), juce::String::repeatedString(clef, 61) + "abc.wav",
                                      juce::String::repeatedString("n", 251) + ".wav"})
    {
        SCOPED_TRACE(first);
        const juce::File target = folder.getChildFile(first);
        // While nothing has the name, it is handed back without a number.
        EXPECT_EQ(free_record_file(target), target);
        ASSERT_TRUE(target.create());
        // Going past 9 makes the number a byte longer. The name of 61 clefs has 251 bytes, so "
        // (2)" just fits at 255, while " (10)" would make 256 and costs the stem its last letter.
        for (int n = 2; n <= 12; ++n)
        {
            const juce::File next = free_record_file(target);
            const juce::String name = next.getFileName();
            EXPECT_EQ(next.getParentDirectory(), folder);
            EXPECT_LE(name.getNumBytesAsUTF8(), 255u) << name;
            EXPECT_TRUE(name.endsWith(" (" + juce::String(n) + ").wav")) << name;
            EXPECT_TRUE(first.startsWith(name.upToLastOccurrenceOf(" (", false, false))) << name;
            // The file has to exist before the next round, or the same number would be free again.
            ASSERT_TRUE(next.create());
        }
    }
}

TEST(record_file, folder_made_under_documents_and_only_direct_children)
{
    tr_temp_home_t home;
    const juce::File docs(juce::String(home.path.string()) + "/Documents");
    EXPECT_EQ(recordings_folder(), docs.getChildFile("Sonvia Recordings"));

    const juce::File f = get_record_file({true, "S/../x", false, ""}, 0);
    EXPECT_TRUE(recordings_folder().isDirectory());
    EXPECT_EQ(f.getParentDirectory(), recordings_folder());
    // The slashes are dropped and the dots stay, so "S/../x" becomes one plain name and cannot
    // lead out of the folder.
    EXPECT_TRUE(f.getFileName().startsWith("S..x streampath_thru "));
    EXPECT_EQ(record_time_stamp(0).length(), 19);

    // An empty name, the folder itself, its parent and paths with a slash all give the empty
    // juce::File.
    for (const char* bad : {"", ".", "..", "../x.wav", "a/b.wav", "/etc/passwd"})
        EXPECT_EQ(recording_in_folder(recordings_folder(), bad), juce::File()) << bad;
    // Leading dots alone do not make a name a path, so this one is accepted.
    EXPECT_EQ(recording_in_folder(recordings_folder(), "..x.wav"), recordings_folder().getChildFile("..x.wav"));
}
