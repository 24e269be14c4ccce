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
    sonvia_test::pump_messages(300);

    const juce::Point<int> away = window.getScreenBounds().getBottomRight() + juce::Point<int>(150, 150);
    user.move_to(away);
    sonvia_test::pump_messages(200);
    EXPECT_FALSE(host.active());

    // Over a button of the window (made the active one by a click, as tooltips show only for
    // the application in front): its tooltip shows after the delay.
    user.click(window.getScreenBounds().getBottomRight() - juce::Point<int>(10, 10));
    sonvia_test::pump_messages(200);
    user.move_to(button.getScreenBounds().getCentre());
    sonvia_test::pump_messages(200);
    EXPECT_TRUE(host.active());
    for (int i = 0; i < 40 && !a_tooltip_shows(); ++i)
        sonvia_test::pump_messages(50);
    EXPECT_TRUE(a_tooltip_shows());

    // From the button to the window's own background: still inside, still looked after.
    user.move_to(window.getScreenBounds().getBottomRight() - juce::Point<int>(10, 10));
    sonvia_test::pump_messages(200);
    EXPECT_TRUE(host.active());

    // Gone: no tooltip window is left to poll the mouse.
    user.move_to(away);
    sonvia_test::pump_messages(300);
    EXPECT_FALSE(host.active());
    EXPECT_FALSE(a_tooltip_shows());

    window.removeFromDesktop();
    sonvia_test::pump_messages(50);
}
