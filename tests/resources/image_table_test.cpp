// One bundle's table of embedded images (compiled once per table: SONVIA_TRANSMITTER_TABLE or
// SONVIA_RECEIVER_TABLE): every listed name, drawing sizes, PNG signatures, the lookup hash,
// names that must not be found, and the bundle carrying the table.

#include "BinaryData.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace
{
// For a PNG the size is compared as whole pixels, for an SVG as the third and fourth numbers of
// its viewBox.
struct row
{
    const char* name;
    bool png;
    float width, height; // view box or pixel size
};

#if defined(SONVIA_TRANSMITTER_TABLE)
// The row count must equal the table's size, so an image added to or taken from the bundle needs
// its row changed here too. A name may stand in both lists with different drawings: arrow_svg is
// 33 by 33 here and 16 by 16 in the other.
const row c_rows[] = {
    {"logo_svg", false, 520, 80},
    {"information_svg", false, 25, 26},
    {"close_svg", false, 24, 24},
    {"username_svg", false, 7.86f, 7.86f},
    {"userpassword_svg", false, 30.84f, 30.84f},
    {"button_on_svg", false, 66, 40},
    {"button_off_svg", false, 66, 40},
    {"button_off_inv_svg", false, 78.05f, 47.44f},
    {"server_name_svg", false, 20, 21},
    {"light_arrow_svg", false, 33, 33},
    {"session_name_svg", false, 33, 33},
    {"key_svg", false, 21.6f, 41.53f},
    {"red_lock_svg", false, 61, 71},
    {"copy_svg", false, 19, 19},
    {"users_gray_svg", false, 6.38f, 4.65f},
    {"dictate_svg", false, 15, 24},
    {"arrow_svg", false, 33, 33},
    {"context_menu_svg", false, 30, 10},
    {"midi_active_svg", false, 20, 20},
    {"midi_passive_svg", false, 20, 20},
    {"warning_svg", false, 14, 14},
    {"username_gray_svg", false, 7.86f, 7.86f},
    {"transmitter_mocap_png", true, 860, 1240},
};
// Each of these is a row of the other list and of none here, so finding one would mean the tables
// were mixed up.
const char* const c_other_table_only[] = {"records_svg", "green_lock_svg", "receiver_mocap_png", "delete_svg"};
// It must be missing from the other list, since its bytes are what tells this table in a bundle; a
// shared name such as logo_svg could not do that.
const char* const c_unique_name = "key_svg";
#else
const row c_rows[] = {
    {"logo_svg", false, 520, 80},
    {"information_svg", false, 25, 26},
    {"close_svg", false, 24, 24},
    {"light_arrow_svg", false, 33, 33},
    {"green_lock_svg", false, 61, 71},
    {"userpassword_svg", false, 30.84f, 30.84f},
    {"users_svg", false, 12.8f, 8.5f},
    {"button_on_svg", false, 66, 40},
    {"button_off_svg", false, 66, 40},
    {"arrow_svg", false, 16, 16},
    {"arrow_gray_svg", false, 16, 16},
    {"records_svg", false, 27, 27},
    {"context_menu_svg", false, 30, 10},
    {"copy_svg", false, 19, 19},
    {"recording_folder_svg", false, 18, 16},
    {"play_svg", false, 41, 46},
    {"rec_svg", false, 52, 52},
    {"stop_svg", false, 52, 52},
    {"delete_svg", false, 19, 26},
    {"mtc_on_svg", false, 90, 22},
    {"mtc_off_svg", false, 90, 22},
    {"gen_mtc_on_svg", false, 10, 10},
    {"gen_mtc_off_svg", false, 10, 10},
    {"midi_active_svg", false, 20, 20},
    {"midi_passive_svg", false, 20, 20},
    {"receiver_mocap_png", true, 1481, 1201},
};
const char* const c_other_table_only[] = {"key_svg", "red_lock_svg", "transmitter_mocap_png", "dictate_svg"};
const char* const c_unique_name = "delete_svg";
#endif

/// The lookup rule of the tables: h = 31 h + byte (signed), modulo 2^32.
uint32_t name_hash(const char* name)
{
    // Unsigned arithmetic makes the wrap at 2^32 well defined. For "ab" the steps are 97, then 31
    // x 97 + 98 = 3105. A byte of 0x80 or more counts as negative, so 0xff subtracts 1.
    uint32_t h = 0;
    for (const char* p = name; *p != 0; ++p)
        h = 31u * h + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    return h;
}

TEST(ImageTable, EveryListedNameIsThereWithItsKindAndDrawingSize)
{
    EXPECT_EQ(BinaryData::namedResourceListSize, static_cast<int>(std::size(c_rows)));
    for (const auto& r : c_rows)
    {
        // The lookup has to overwrite this value, or the size check below fails.
        int size = -1;
        const char* data = BinaryData::getNamedResource(r.name, size);
        ASSERT_NE(data, nullptr) << r.name;
        // More than 8 bytes are needed because the PNG signature check reads the first 8.
        ASSERT_GT(size, 8) << r.name;
        // The zero lies just behind the reported size and is not counted in it.
        EXPECT_EQ(data[size], 0) << r.name << ": the array carries one terminating zero";
        if (r.png)
        {
            // The hex escape ends before the P, which is no hex digit, so the literal holds
            // exactly the 8 signature bytes.
            EXPECT_EQ(std::memcmp(data, "\x89PNG\r\n\x1a\n", 8), 0) << r.name;
            // Data that cannot be decoded gives a null image of width 0, which the size checks
            // then report.
            const auto image = juce::ImageFileFormat::loadFrom(data, static_cast<size_t>(size));
            EXPECT_EQ(image.getWidth(), static_cast<int>(r.width)) << r.name;
            EXPECT_EQ(image.getHeight(), static_cast<int>(r.height)) << r.name;
        }
        else
        {
            // The text has to begin with the svg element itself; an XML declaration or a byte
            // order mark in front fails here.
            EXPECT_EQ(std::string(data, 4), "<svg") << r.name;
            const auto svg = juce::parseXML(juce::String::fromUTF8(data, size));
            ASSERT_NE(svg, nullptr) << r.name;
            // A viewBox is min-x, min-y, width and height. Only spaces split it, so one written
            // with commas does not give four tokens.
            const auto box = juce::StringArray::fromTokens(svg->getStringAttribute("viewBox"), " ", "");
            ASSERT_EQ(box.size(), 4) << r.name;
            EXPECT_FLOAT_EQ(box[2].getFloatValue(), r.width) << r.name;
            EXPECT_FLOAT_EQ(box[3].getFloatValue(), r.height) << r.name;
            // Well-formed XML may still draw nothing, so the drawable is built and must cover some
            // area.
            const auto drawable = juce::Drawable::createFromImageData(data, static_cast<size_t>(size));
            ASSERT_NE(drawable, nullptr) << r.name;
            EXPECT_FALSE(drawable->getDrawableBounds().isEmpty()) << r.name;
        }
    }
}

TEST(ImageTable, LookupHashMatchesTheRuleAndNamesNeverCollide)
{
    EXPECT_EQ(name_hash("logo_svg"), 2027873744u);
    // The cast shows the same 32 bits as a signed number: 3269342510 minus 2^32 is -1025624786.
    EXPECT_EQ(static_cast<int32_t>(name_hash("arrow_svg")), -1025624786);
    std::set<uint32_t> hashes;
    // insert reports false for a hash already in the set, and the failure names the second of the
    // two rows.
    for (const auto& r : c_rows)
        EXPECT_TRUE(hashes.insert(name_hash(r.name)).second) << r.name;

    // The label sought below is 2027873744, the hash checked above, in hex. A source that cannot
    // be opened reads as an empty string and fails the search.
    std::ifstream generated(SONVIA_IMAGE_TABLE_SOURCE);
    const std::string source((std::istreambuf_iterator<char>(generated)), std::istreambuf_iterator<char>());
    EXPECT_NE(source.find("case 0x78dee5d0:"), std::string::npos) << "logo_svg is found by its hash";
}

TEST(ImageTable, NamesThatAreNotInTheTableGiveNullAndSizeZero)
{
    // Besides null and empty, these are near misses of logo_svg: other case, a dot for the
    // underscore, a shortened name and a trailing space.
    std::vector<const char*> names = {nullptr, "", "LOGO_SVG", "Logo_svg", "logo.svg", "logo", "logo_svg "};
    names.insert(names.end(), std::begin(c_other_table_only), std::end(c_other_table_only));
    for (const char* name : names)
    {
        // Starting from a value other than 0 proves that a failed lookup writes the size itself.
        int size = 123;
        EXPECT_EQ(BinaryData::getNamedResource(name, size), nullptr) << (name != nullptr ? name : "(null)");
        EXPECT_EQ(size, 0) << (name != nullptr ? name : "(null)");
    }
}

TEST(ImageTable, DirectSymbolsAreTheLookedUpBytes)
{
    int size = 0;
    // EXPECT_EQ on two char pointers compares addresses, so the lookup must return the very array
    // the symbol names, not an equal copy.
    EXPECT_EQ(BinaryData::getNamedResource("information_svg", size), BinaryData::information_svg);
    EXPECT_EQ(size, BinaryData::information_svgSize);
#if defined(SONVIA_RECEIVER_TABLE)
    EXPECT_EQ(BinaryData::getNamedResource("delete_svg", size), BinaryData::delete_svg);
    EXPECT_EQ(size, BinaryData::delete_svgSize);
#endif
}

TEST(ImageTable, TheBundlesCarryTheirTable)
{
    int size = 0;
    const char* data = BinaryData::getNamedResource(c_unique_name, size);
    ASSERT_NE(data, nullptr);
    // The needle is the image's whole content, not its name, so a bundle passes only if it holds
    // these bytes unbroken and uncompressed.
    const std::string needle(data, static_cast<size_t>(size));
    // The macro expands to a comma-separated list of paths, which the braces turn into the range.
    for (const char* bundle : {SONVIA_TABLE_BUNDLES})
    {
        std::ifstream in(bundle, std::ios::binary);
        ASSERT_TRUE(in.good()) << bundle;
        const std::string binary((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(binary.find(needle), std::string::npos) << bundle << " lacks " << c_unique_name;
    }
}
} // namespace
