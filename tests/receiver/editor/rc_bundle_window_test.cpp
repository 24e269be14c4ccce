// The built Sonvia Receiver bundle opens its window inside the headless VST3 host and closes it.

#include <gtest/gtest.h>

#include "tests/support/headless_host.h"
#include "tests/support/message_pump.h"
#include "tests/support/tr_temp_home.h"

namespace
{
TEST(rc_bundle_window, ReceiverOpensItsWindowInAHostAndClosesItCleanly)
{
    tr_temp_home_t home;
    juce::String error;
    auto host = sonvia::test::headless_host_t::load(juce::File(SONVIA_RECEIVER_BINARY), error);
    ASSERT_NE(host, nullptr) << error;
    host->prepare(48000, 512);
    ASSERT_TRUE(host->instance().hasEditor());
    for (int round = 0; round < 2; ++round)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor(host->instance().createEditorIfNeeded());
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(editor->getWidth(), 303);
        EXPECT_EQ(editor->getHeight(), 622);
        editor->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
        editor->setVisible(true);
        sonvia_test::pump_messages(300);
        EXPECT_TRUE(editor->isShowing());
        editor.reset();
        sonvia_test::pump_messages(50);
        EXPECT_EQ(host->instance().getActiveEditor(), nullptr);
    }
    host->release();
    host.reset();
}
} // namespace
