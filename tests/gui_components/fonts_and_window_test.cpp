// The kit's embedded typefaces, and kit widgets in a real window on the display.

#include "gui_components/fonts/font_rename.h"
#include "gui_components/fonts/kit_fonts.h"
#include "gui_components/platform/alert_box.h"
#include "gui_components/widgets/label.h"
#include "gui_components/widgets/text_button.h"
#include "gui_test_util.h"
#include "support/message_pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace
{
bool known(const char* family)
{
    const auto names = gui::known_font_families();
    return std::find(names.begin(), names.end(), family) != names.end();
}

TEST(KitFonts, TheWindowsFamiliesAndTheBlackStyleAreKnownByName)
{
    sonvia_test::use_kit_fonts();
    EXPECT_TRUE(known("Avenir"));
    EXPECT_TRUE(known("Arial Unicode MS"));

    const juce::Font regular("Avenir", "Regular", 20.0f), black("Avenir", "Black", 20.0f);
    // A font request for an unknown family can quietly fall back to another face, so the test asks
    // the resolved typeface for its name instead of trusting the name in the Font.
    EXPECT_EQ(regular.getTypefacePtr()->getName(), "Avenir");
    EXPECT_EQ(black.getTypefacePtr()->getName(), "Avenir");
    EXPECT_EQ(black.getTypefacePtr()->getStyle(), "Black");
    // Different widths for the same text show that Black has glyphs of its own and is not the
    // regular face under another style name.
    EXPECT_GT(black.getStringWidthFloat("Session settings"), regular.getStringWidthFloat("Session settings"));

    const juce::Font extra("Arial Unicode MS", "Regular", 14.0f);
    EXPECT_EQ(extra.getTypefacePtr()->getName(), "Arial Unicode MS");
}

TEST(KitFonts, RenamingRefusesDataThatIsNoFont)
{
    const char junk[] = "definitely not a font file";
    EXPECT_TRUE(gui::rename_font_family(junk, sizeof(junk), "A", "B").empty());
    EXPECT_TRUE(gui::rename_font_family(nullptr, 0, "A", "B").empty());
    // These 12 bytes are just the font header. A directory of 40 tables at 16 bytes each would
    // need 640 more, so the table count has to be checked against the data size before any entry
    // is read.
    const unsigned char truncated[] = {0, 1, 0, 0, 0, 40, 0, 0, 0, 0, 0, 0}; // claims 40 tables
    EXPECT_TRUE(gui::rename_font_family(truncated, sizeof(truncated), "A", "B").empty());
}

TEST(KitWindow, WidgetsLiveInADesktopWindow)
{
    sonvia_test::use_kit_fonts();
    component_t window("kit_window");
    window.bg_colour = juce::Colour(0xff303136);
    window.setSize(300, 120);
    auto row = window.add_row(30, 10);
    auto label = std::make_shared<label_t>("status", "not logged in");
    label->setSize(200, 30);
    label->justification_t::justification = juce::Justification::left;
    row->add_child_block(std::static_pointer_cast<block_t>(label));
    text_button_t login("login");
    login.setSize(80, 24);
    login.justification = juce::Justification::bottomRight;
    login.margin_right = 8;
    login.margin_bottom = 8;
    window.add_child_block(&login);

    window.addToDesktop(juce::ComponentPeer::windowHasTitleBar);
    window.setVisible(true);
    sonvia_test::pump_messages(300);
    EXPECT_TRUE(window.isOnDesktop());
    // The bottom right corner less the margins of 8: 300 - 80 - 8 = 212 and 120 - 24 - 8 = 88.
    // After the resize below the same sum gives 312 and 118, without adding the button again.
    EXPECT_EQ(login.getBounds(), juce::Rectangle<int>(212, 88, 80, 24));
    window.setSize(400, 150);
    EXPECT_EQ(login.getBounds(), juce::Rectangle<int>(312, 118, 80, 24));
    // The label's position is relative to its row, so it stays 0 while the row carries the gap of
    // 10.
    EXPECT_EQ(label->getY(), 0);
    EXPECT_EQ(row->getY(), 10);
    sonvia_test::render(window, "kit_window");
    window.removeFromDesktop();
    sonvia_test::pump_messages(50);
}

TEST(KitWindow, AWarningAskedForOnAnotherThreadNeitherWaitsForTheMessageThreadNorGetsLost)
{
    // A window built on the host's thread while the plug-in's message thread waits for that
    // thread: the warning must not wait in turn. Here the message thread waits (not pumping)
    // until the other thread has returned.
    std::atomic<bool> returned{false};
    std::thread other(
        [&]
        {
            gui::show_alert_later("Font error", "The system font is not found");
            returned.store(true);
        });
    // The time limit turns an implementation that waits for the message thread into a failed check
    // instead of a test that hangs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!returned.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // This must not be an ASSERT: leaving the test here would destroy a thread that has not been
    // joined, which ends the whole process.
    EXPECT_TRUE(returned.load()) << "the warning waited for the message thread";
    while (!returned.load())
        sonvia_test::pump_messages(20); // lets a waiting implementation finish
    other.join();

    // Once the message thread runs, the box is up with its title.
    sonvia_test::pump_messages(300);
    juce::AlertWindow* box = nullptr;
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* a = dynamic_cast<juce::AlertWindow*>(juce::TopLevelWindow::getTopLevelWindow(i)))
            box = a;
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->getName(), "Font error");
    // Nobody clicks the box, so it is dismissed from code, and the pumping that follows lets it
    // finish closing before the next test.
    box->exitModalState(0);
    sonvia_test::pump_messages(100);
}
} // namespace
