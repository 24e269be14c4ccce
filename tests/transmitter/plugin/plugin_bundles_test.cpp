// The two transmitter bundles as built, loaded through the headless VST3 host.
#include "tests/support/bundle_checks.h"
#include "tests/support/tr_temp_home.h"

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace sonvia::test;
using set = juce::AudioChannelSet;

namespace
{

// One parameter row of the suite: each TEST_P below runs once per row, loading `binary` and, in
// the identity test, comparing `name` with what the bundle reports.
struct bundle_t
{
    const char* binary;
    const char* name;
    // Selects the expected MIDI input and input bus name, and also forms the test name suffix.
    bool is_instrument;
};

// A bundle reads and writes the user's folders: each test gets its own HOME,
// log folder and (absent) talkback registry.
class transmitter_bundle : public ::testing::TestWithParam<bundle_t>
{
protected:
    void SetUp() override
    {
        // Only variables that are set get an entry, so one that was unset beforehand is not
        // restored as an empty string.
        for (const char* name : {"XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
            if (const char* v = std::getenv(name))
                saved.emplace_back(name, v);
        setenv("XDG_STATE_HOME", (home.path / "state").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", home.path.c_str(), 1);
    }
    // Runs after the test body has returned and its local host is destroyed, so the bundle unloads
    // while the variables still point into `home`.
    void TearDown() override
    {
        unsetenv("XDG_STATE_HOME");
        unsetenv("XDG_RUNTIME_DIR");
        for (const auto& [name, value] : saved)
            setenv(name.c_str(), value.c_str(), 1);
    }

    tr_temp_home_t home;
    std::vector<std::pair<std::string, std::string>> saved;
};

TEST_P(transmitter_bundle, identity_and_buses)
{
    const auto& b = GetParam();
    auto host = load_bundle(b.binary);
    ASSERT_NE(host, nullptr);

    const auto& d = host->description();
    EXPECT_EQ(d.name, b.name);
    EXPECT_EQ(d.manufacturerName, "Kestrova");
    EXPECT_EQ(d.version, "2.136.20250718");
    EXPECT_EQ(d.isInstrument, b.is_instrument);

    auto& p = host->instance();
    EXPECT_EQ(p.acceptsMidi(), b.is_instrument);
    EXPECT_FALSE(p.producesMidi());
    // Asserted rather than expected, because the checks below dereference bus 0 in each direction.
    ASSERT_EQ(p.getBusCount(true), 1);
    ASSERT_EQ(p.getBusCount(false), 1);
    EXPECT_EQ(p.getBus(true, 0)->getName(), b.is_instrument ? "Sidechain" : "Input");
    EXPECT_EQ(p.getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(p.getBus(true, 0)->getDefaultLayout(), set::stereo());
    EXPECT_EQ(p.getBus(false, 0)->getDefaultLayout(), set::stereo());
    EXPECT_TRUE(p.getBus(true, 0)->isEnabledByDefault());
    EXPECT_TRUE(p.getBus(false, 0)->isEnabledByDefault());
}

TEST_P(transmitter_bundle, layouts)
{
    auto host = load_bundle(GetParam().binary);
    ASSERT_NE(host, nullptr);

    // Accepted rows have equal input and output layouts of 1 to 16 channels. Equality alone is not
    // enough: 18 in, 18 out match and must still be refused.
    const layout_case_t cases[] = {
        {"stereo in, stereo out", make_layout({set::stereo()}, {set::stereo()}), true},
        {"mono in, mono out", make_layout({set::mono()}, {set::mono()}), true},
        {"7.1 in, 7.1 out", make_layout({set::create7point1()}, {set::create7point1()}), true},
        {"9.1.6 in, 9.1.6 out (16 channels)", make_layout({set::create9point1point6()}, {set::create9point1point6()}),
         true},
        {"7.1 in, stereo out", make_layout({set::create7point1()}, {set::stereo()}), false},
        {"2 in, 4 out", make_layout({set::stereo()}, {set::discreteChannels(4)}), false},
        {"mono in, stereo out", make_layout({set::mono()}, {set::stereo()}), false},
        {"18 in, 18 out", make_layout({set::discreteChannels(18)}, {set::discreteChannels(18)}), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host->supports_layout(c.layout), c.accepted) << c.what;
}

TEST_P(transmitter_bundle, passes_audio_through_for_200_blocks_and_unloads)
{
    auto host = load_bundle(GetParam().binary);
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(host->set_layout(make_layout({set::stereo()}, {set::stereo()})));
    // The lambda returns the channel it is given, pairing 0 with 0 and 1 with 1; the two counts of
    // 2 match the stereo layout set above.
    run_blocks_and_check(*host, 2, 2, 200, [](int ch) { return ch; });
    host.reset();
}

TEST_P(transmitter_bundle, starts_with_its_own_log_file_and_saves_its_settings_when_unloaded)
{
    auto host = load_bundle(GetParam().binary);
    ASSERT_NE(host, nullptr);
    const auto log_dir = home.path / "state" / "com.kestrova.sonvia";
    std::vector<std::filesystem::path> logs;
    // `rfind` with position 0 can match only at the start of the name, so this is a prefix test. A
    // missing log folder makes the iterator throw, which fails the test.
    for (const auto& entry : std::filesystem::directory_iterator(log_dir))
        if (entry.path().filename().string().rfind("transmitter.sonvia-", 0) == 0)
            logs.push_back(entry.path());
    // Must stop the test here, since `front()` on an empty vector is undefined.
    ASSERT_FALSE(logs.empty());
    std::ifstream in(logs.front());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("Logger created"), std::string::npos);

    // Clears any settings file written so far, so the final check can pass only if the file is
    // written again from here on.
    std::filesystem::remove(home.settings_file());
    host.reset();
    EXPECT_TRUE(std::filesystem::exists(home.settings_file()));
}

// The suffix depends on `is_instrument` alone, and GoogleTest needs unique names, so a further row
// would need a different naming rule.
INSTANTIATE_TEST_SUITE_P(built, transmitter_bundle,
                         ::testing::Values(bundle_t{SONVIA_FX_BINARY, "Sonvia", false},
                                           bundle_t{SONVIA_INSTRUMENT_BINARY, "Sonvia Instrument", true}),
                         [](const auto& info)
                         { return std::string(info.param.is_instrument ? "instrument" : "effect"); });

} // namespace
