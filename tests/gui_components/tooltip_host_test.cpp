// A window's tooltips exist only while the mouse is over it: they show there as before, and
// nothing polls the mouse once it has left.

#include "gui_components/layout/component.h"
#include "gui_components/widgets/tooltip_host.h"
#include "gui_test_util.h"
#include "support/message_pump.h"
#include "support/x11_user.h"

#include <gtest/gtest.h>

namespace
{
/// Runs the message loop until `done` holds or a few seconds passed (a loaded machine delays
/// the window manager and the X events); true when it holds.
template <typename F>
bool within_seconds(F&& done)
{
    for (int i = 0; i < 200 && !done(); ++i)
        sonvia_test::pump_messages(20);
    return done();
}

bool a_tooltip_shows()
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* t = dynamic_cast<juce::TooltipWindow*>(desktop.getComponent(i)); t != nullptr && t->isVisible())
            return true;
    return false;
}
} // namespace

TEST(TooltipHost, TheTooltipsExistOnlyWhileTheMouseIsOverTheWindow)
{
    sonvia_test::use_kit_fonts();
    sonvia::test::x11_user_t user;
    if (!user.ok())
        GTEST_SKIP() << user.error();

    component_t window("tooltip_window");
    window.bg_colour = juce::Colour(0xff303136);
    window.setSize(240, 120);
    juce::TextButton button("start");
    button.setTooltip("Starts the stream");
    button.setBounds(20, 20, 120, 30);
    window.addAndMakeVisible(button);
    gui::tooltip_host_t host(window, 100);
    window.setTopLeftPosition(100, 100);
    window.addToDesktop(juce::ComponentPeer::windowHasTitleBar);
    window.setVisible(true);
    ASSERT_TRUE(within_seconds([&] { return window.isShowing(); }));
    sonvia_test::pump_messages(300);

    const auto away = [&] { return window.getScreenBounds().getBottomRight() + juce::Point<int>(150, 150); };
    const auto corner = [&] { return window.getScreenBounds().getBottomRight() - juce::Point<int>(10, 10); };
    user.move_to(away());
    EXPECT_TRUE(within_seconds([&] { return !host.active(); }));

    // Over a button of the window (made the active one by a click, as tooltips show only for
    // the application in front): its tooltip shows after the delay.
    user.click(corner());
    EXPECT_TRUE(within_seconds([&] { return host.active(); }));
    user.move_to(button.getScreenBounds().getCentre());
    EXPECT_TRUE(within_seconds([&] { return a_tooltip_shows(); }));
    EXPECT_TRUE(host.active());

    // From the button to the window's own background: still inside, still looked after.
    user.move_to(corner());
    sonvia_test::pump_messages(200);
    EXPECT_TRUE(host.active());

    // Gone: no tooltip window is left to poll the mouse.
    user.move_to(away());
    EXPECT_TRUE(within_seconds([&] { return !host.active(); }));
    EXPECT_FALSE(a_tooltip_shows());

    window.removeFromDesktop();
    sonvia_test::pump_messages(50);
}
