// Floating panels and toasts in real windows on the display: placement, dragging, following
// the plug-in window, reopening, the 2 s toast, and a window destroyed with both still open.

#include "gui_components/panels/child_window.h"
#include "gui_components/panels/message.h"
#include "gui_test_util.h"
#include "support/message_pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
// The X and font libraries keep allocations until exit; what counts here is use after free.
extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0";
}
#endif

namespace
{
/// A stand-in for a plug-in window: a desktop window with one 500 x 400 widget filling it.
struct host_window
{
    component_t top{"editor"};
    component_t area{"area"};

    explicit host_window(juce::Point<int> at = {100, 80})
    {
        top.setBounds(at.x, at.y, 500, 400);
        area.setBounds(0, 0, 500, 400);
        top.addAndMakeVisible(area);
        top.addToDesktop(0);
        top.setVisible(true);
        sonvia_test::pump_messages(100);
    }
    ~host_window()
    {
        child_window_t::deinit(&top);
        top.removeFromDesktop();
    }
};

juce::MouseEvent mouse_on(child_window_t& panel, juce::Point<int> local)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), local.toFloat(),
                            juce::ModifierKeys::leftButtonModifier, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &panel, &panel, now,
                            local.toFloat(), now, 1, false);
}

int toasts_named(const juce::String& name)
{
    return static_cast<int>(std::count_if(message_t::s_toasts.begin(), message_t::s_toasts.end(),
                                          [&](message_t* m) { return m->getName() == name; }));
}

int live_toasts()
{
    return static_cast<int>(message_t::s_toasts.size());
}

TEST(KitPanels, CentredDraggedWithinTheParentAndFollowingIt)
{
    host_window host;
    child_window_t panel("password_panel");
    EXPECT_EQ(panel.getWidth(), 300);
    EXPECT_EQ(panel.getHeight(), 150);
    panel.show(); // unbound: nothing
    EXPECT_FALSE(panel.isOnDesktop());

    panel.init(&host.area);
    panel.show();
    sonvia_test::pump_messages(100);
    ASSERT_TRUE(panel.isOnDesktop());
    const auto p = host.area.getScreenPosition();
    EXPECT_EQ(panel.getScreenPosition(), p + juce::Point<int>(100, 125));
    panel.show(); // already visible: nothing changes
    EXPECT_EQ(panel.getScreenPosition(), p + juce::Point<int>(100, 125));

    // Dragged towards (550, 520) from the parent's corner, grabbed at (10, 10): held inside.
    panel.drag_listener.on_mouse_down(mouse_on(panel, {10, 10}));
    EXPECT_FALSE(panel.follow_parent);
    const auto target = p + juce::Point<int>(550, 520);
    panel.drag_listener.on_mouse_drag(mouse_on(panel, target - panel.getScreenPosition()));
    EXPECT_EQ(panel.getScreenPosition(), p + juce::Point<int>(200, 250));
    panel.drag_listener.on_mouse_drag(mouse_on(panel, p - juce::Point<int>(50, 50) - panel.getScreenPosition()));
    EXPECT_EQ(panel.getScreenPosition(), p);
    panel.keep_inside_parent = false;
    panel.drag_listener.on_mouse_drag(mouse_on(panel, target - panel.getScreenPosition()));
    EXPECT_EQ(panel.getScreenPosition(), target - juce::Point<int>(10, 10));
    panel.drag_listener.on_mouse_drag(mouse_on(panel, p + juce::Point<int>(40, 30) - panel.getScreenPosition()));
    panel.drag_listener.on_mouse_up(mouse_on(panel, {10, 10}));
    EXPECT_TRUE(panel.follow_parent);
    EXPECT_EQ(panel.parent_offset, juce::Point<int>(30, 20));

    // The plug-in window moves: the panel keeps its offset from its parent.
    host.top.setTopLeftPosition(host.top.getX() + 40, host.top.getY() + 25);
    sonvia_test::pump_messages(100);
    EXPECT_EQ(panel.getScreenPosition(), host.area.getScreenPosition() + juce::Point<int>(30, 20));

    panel.hide();
    EXPECT_FALSE(panel.isOnDesktop());
    panel.hide(); // hidden: nothing

    // Reopened by name, as a window does with the panels open when it last closed: centred again.
    child_window_t* found = nullptr;
    for (auto* c : child_window_t::s_children)
        if (c->getName() == "password_panel")
            found = c;
    ASSERT_EQ(found, &panel);
    found->show();
    EXPECT_EQ(panel.getScreenPosition(), host.area.getScreenPosition() + juce::Point<int>(100, 125));
    panel.close_button.triggerClick();
    sonvia_test::pump_messages(50);
    EXPECT_FALSE(panel.isOnDesktop());
}

TEST(KitPanels, DeinitUnbindsOnlyThePanelsOfThatWindow)
{
    host_window first, second({650, 80});
    child_window_t a("a"), b("b");
    a.init(&first.area);
    b.init(&second.area);
    child_window_t::deinit(&first.top);
    EXPECT_EQ(a.parent.getComponent(), nullptr);
    EXPECT_EQ(b.parent.getComponent(), &second.area);
    a.show();
    EXPECT_FALSE(a.isOnDesktop());
}

TEST(KitToasts, ShownUnderTheAnchorOnceAndGoneAfterItsTime)
{
    sonvia_test::use_kit_fonts();
    message_t::s_display_ms = 400;
    host_window host;
    component_t anchor("session_name");
    anchor.setBounds(100, 50, 200, 30);
    host.area.addAndMakeVisible(anchor);

    const juce::String text = "please logout to change setting";
    message_t::launch(text, &anchor, false, {7, 3}, juce::Colours::black);
    message_t::launch(text, &anchor, false, {7, 3}, juce::Colours::black);
    ASSERT_EQ(toasts_named(message_t::name_for(text)), 1);
    message_t* toast = message_t::s_toasts.back();
    EXPECT_EQ(toast->getParentComponent(), &host.top);
    const juce::Font font("Avenir", "Regular", 19.0f);
    const int w = font.getStringWidth(text) + 20;
    EXPECT_EQ(toast->getWidth(), w);
    EXPECT_EQ(toast->getHeight(), static_cast<int>(font.getHeight() + 6.0f));
    EXPECT_EQ(toast->getPosition(), juce::Point<int>(100 + (200 - w) / 2 + 7, 80 + 3 + 5));
    EXPECT_TRUE(toast->isVisible());

    // A click hides it at once; it leaves the desktop when its time is over.
    toast->mouseDown(juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 0.0f, 0.0f, 0.0f, 0.0f,
                                      0.0f, toast, toast, juce::Time(), {}, juce::Time(), 1, false));
    EXPECT_FALSE(toast->isVisible());
    EXPECT_EQ(toasts_named(message_t::name_for(text)), 1);
    sonvia_test::pump_messages(700);
    EXPECT_EQ(toasts_named(message_t::name_for(text)), 0);

    // Gone, the same text can show again; hiding a panel closes every toast.
    message_t::launch(text, &anchor, false, {}, juce::Colours::black);
    EXPECT_EQ(live_toasts(), 1);
    child_window_t panel("info");
    panel.init(&host.area);
    panel.show();
    panel.hide();
    EXPECT_EQ(live_toasts(), 0);

    // An anchor outside any window gets no toast.
    component_t loose("loose");
    loose.setSize(50, 20);
    message_t::launch("no window", &loose, false, {}, juce::Colours::black);
    EXPECT_EQ(live_toasts(), 0);
    sonvia_test::pump_messages(200);
    message_t::s_display_ms = 2000;
}

TEST(KitPanels, WindowDestroyedWithPanelsAndToastsOpenLeavesNoneBehind)
{
    sonvia_test::use_kit_fonts();
    const int before = juce::Desktop::getInstance().getNumComponents();
    {
        // The window owns its panels, as the plug-in windows do, and unbinds them first.
        auto host = std::make_unique<host_window>();
        auto panel = std::make_unique<child_window_t>("info_panel");
        auto modal = std::make_unique<child_window_t>("password_panel");
        modal->modal = true;
        panel->init(&host->area);
        modal->init(&host->area);
        panel->show();
        modal->show();
        message_t::launch("one", &host->area, false, {}, juce::Colours::black);
        message_t::launch("two", &host->area, false, {0, 40}, juce::Colours::black);
        sonvia_test::pump_messages(50);
        EXPECT_EQ(juce::Desktop::getInstance().getNumComponents(), before + 3);
        EXPECT_EQ(live_toasts(), 2);
        child_window_t::deinit(&host->top);
        modal.reset();
        panel.reset();
        host.reset();
    }
    {
        // A window that forgets to unbind: the panels lose their parent instead of keeping a
        // dangling pointer, and toasts go with the window.
        auto panel = std::make_unique<child_window_t>("info_panel");
        {
            auto top = std::make_unique<component_t>("editor");
            top->setBounds(100, 80, 500, 400);
            top->addToDesktop(0);
            top->setVisible(true);
            panel->init(top.get());
            panel->show();
            message_t::launch("three", top.get(), false, {}, juce::Colours::black);
            sonvia_test::pump_messages(50);
        }
        EXPECT_EQ(panel->parent.getComponent(), nullptr);
        panel->hide();
        panel->show();
        EXPECT_FALSE(panel->isOnDesktop());
    }
    sonvia_test::pump_messages(100);
    EXPECT_EQ(juce::Desktop::getInstance().getNumComponents(), before);
    EXPECT_EQ(live_toasts(), 0);
    for (auto* c : child_window_t::s_children)
        ADD_FAILURE() << "panel still registered: " << c->getName();
}
} // namespace
