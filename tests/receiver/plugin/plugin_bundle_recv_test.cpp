// The receiver bundle as built, loaded through the headless VST3 host.
#include "tests/support/bundle_checks.h"

using namespace sonvia::test;
using set = juce::AudioChannelSet;

namespace
{

TEST(receiver_bundle, identity_and_buses)
{
    auto host = load_bundle(SONVIA_RECEIVER_BINARY);
    // A null host ends the test here, because everything below dereferences it.
    ASSERT_NE(host, nullptr);

    const auto& d = host->description();
    EXPECT_EQ(d.name, "Sonvia Receiver");
    EXPECT_EQ(d.manufacturerName, "Kestrova");
    // The version is spelled out, so a release that changes the plugin's version has to change
    // this line too.
    EXPECT_EQ(d.version, "2.136.20250718");
    EXPECT_FALSE(d.isInstrument);

    auto& p = host->instance();
    // MIDI goes one way: the receiver hands MIDI to the host and takes none from it.
    EXPECT_FALSE(p.acceptsMidi());
    EXPECT_TRUE(p.producesMidi());
    // The flag selects the input side when true. Both counts are asserted because getBus(..., 0)
    // below gives null for a missing bus.
    ASSERT_EQ(p.getBusCount(true), 1);
    ASSERT_EQ(p.getBusCount(false), 1);
    EXPECT_EQ(p.getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(p.getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(p.getBus(true, 0)->getDefaultLayout(), set::stereo());
    EXPECT_EQ(p.getBus(false, 0)->getDefaultLayout(), set::stereo());
}

TEST(receiver_bundle, layouts)
{
    auto host = load_bundle(SONVIA_RECEIVER_BINARY);
    ASSERT_NE(host, nullptr);

    const layout_case_t cases[] = {
        {"stereo in, stereo out", make_layout({set::stereo()}, {set::stereo()}), true},
        {"disabled input, stereo out", make_layout({set::disabled()}, {set::stereo()}), true},
        {"7.1 in, 7.1 out", make_layout({set::create7point1()}, {set::create7point1()}), true},
        {"2 in, 4 out", make_layout({set::stereo()}, {set::discreteChannels(4)}), false},
    };
    // EXPECT lets the remaining layouts run after a mismatch, and c.what names the one that
    // failed.
    for (const auto& c : cases)
        EXPECT_EQ(host->supports_layout(c.layout), c.accepted) << c.what;
}

// Without a session the receiver plays silence: its outputs carry only what it receives.
TEST(receiver_bundle, is_silent_without_a_session_for_200_blocks_and_unloads)
{
    auto host = load_bundle(SONVIA_RECEIVER_BINARY);
    ASSERT_NE(host, nullptr);
    // The stereo layout has to be in place before the blocks run.
    ASSERT_TRUE(host->set_layout(make_layout({set::stereo()}, {set::stereo()})));
    run_blocks_and_check(*host, 2, 2, 200, [](int) { return -1; });
    // Unloading after processing is part of the test, so the host is released explicitly.
    host.reset();
}

} // namespace
