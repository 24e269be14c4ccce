/*
 * Drives a hosted plug-in's window through real pointer and key input, and reads the bundle's
 * components only to find targets and to see what the input did. open_window() comes first: it
 * fills in the window and component pointers the other calls rely on. Clicks go from a component
 * to a reachable point, then to screen coordinates; typing and choosing start with such a click
 * and wait through the settle function given at construction. A failed ASSERT leaves only the
 * helper it is in, so the calling test carries on unless it checks.
 */
#include "tests/support/bundle_user.h"

#include "tests/support/message_pump.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <algorithm>
#include <vector>

namespace sonvia::test
{
// The editor goes before the instance it belongs to, and the pumped messages let its window close
// while the plug-in still exists. Without a host only the window is reset.
void hosted_bundle_t::close()
{
    host_window.reset();
    sonvia_test::pump_messages(50);
    if (host)
        host->release();
    host.reset();
}

bundle_user_t::bundle_user_t(x11_user_t& u, settle_fn settle) : user(u), m_settle(std::move(settle)) {}

void bundle_user_t::open_window(hosted_bundle_t& b, juce::Point<int> top_left, const char* a_control,
                                std::chrono::milliseconds timeout)
{
    ASSERT_NE(b.host, nullptr);
    b.host_window.reset(b.host->instance().createEditorIfNeeded());
    ASSERT_NE(b.host_window, nullptr);
    b.host_window->setTopLeftPosition(top_left);
    b.host_window->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
    b.host_window->setVisible(true);
    // The host's frame leaves the keyboard focus to the plug-in's window, as a DAW's does.
    user.leave_focus_to_embedded(b.host_window->getPeer()->getNativeHandle());

    b.gui = std::make_unique<bundle_gui_t>(b.binary);
    ASSERT_TRUE(b.gui->ok()) << b.gui->error();
    ASSERT_TRUE(m_settle([&] { return b.gui->find(a_control) != nullptr && b.host_window->isShowing(); }, timeout));
    b.plugin_window = b.gui->find(a_control)->getTopLevelComponent();
    // The window manager frames and places the host's window: wait until it stays put.
    auto placed = b.host_window->getScreenPosition();
    // Takes at least four rounds of 100 ms, since an unmoved window may just not have been placed
    // yet, and gives up without a failure after 50, about five seconds.
    for (int round = 0; round < 50; ++round)
    {
        sonvia_test::pump_messages(100);
        const auto now = b.host_window->getScreenPosition();
        if (now == placed && round >= 3)
            break;
        placed = now;
    }
}

// The plug-in's main window is embedded, so its origin is where the host's window is; other
// top-level windows, such as pop-ups, use their own position.
juce::Rectangle<int> bundle_user_t::on_screen(const hosted_bundle_t& b, juce::Component& c) const
{
    auto* top = c.getTopLevelComponent();
    const auto area = top->getLocalArea(&c, c.getLocalBounds());
    const auto origin = top == b.plugin_window ? b.host_window->getScreenPosition() : top->getPosition();
    return area + origin;
}

juce::Point<int> bundle_user_t::click_point(const hosted_bundle_t& b, juce::Component& c) const
{
    auto* top = c.getTopLevelComponent();
    const auto area = top->getLocalArea(&c, c.getLocalBounds());
    std::vector<juce::Point<int>> points;
    for (int y = area.getY() + 1; y < area.getBottom() - 1; y += 2)
        for (int x = area.getX() + 1; x < area.getRight() - 1; x += 2)
            points.emplace_back(x, y);
    // Nearest the centre first, ties in scan order: a 20x10 area at 0,0 has its centre at 10,5, so
    // 9,5 is tried before 11,5.
    const auto centre = area.getCentre();
    std::stable_sort(points.begin(), points.end(),
                     [&](auto p, auto q)
                     { return p.getDistanceSquaredFrom(centre) < q.getDistanceSquaredFrom(centre); });
    for (const auto p : points)
    {
        auto* hit = top->getComponentAt(p);
        // An unnamed child counts as part of the control, while a named one is taken for a control
        // of its own that would get the click instead.
        if (hit == &c || (hit != nullptr && c.isParentOf(hit) && hit->getName().isEmpty()))
            return p - area.getPosition() + on_screen(b, c).getPosition();
    }
    ADD_FAILURE() << c.getName() << " has no point a click reaches";
    return on_screen(b, c).getCentre();
}

void bundle_user_t::click(const hosted_bundle_t& b, juce::Component& c)
{
    user.click(click_point(b, c));
}

void bundle_user_t::type_into(const hosted_bundle_t& b, juce::Component& field, const juce::String& text,
                              std::chrono::milliseconds focus_timeout)
{
    click(b, field);
    // Keys go to whatever holds the focus, so nothing is typed until the field has it.
    ASSERT_TRUE(m_settle([&] { return b.gui->focused() == &field; }, focus_timeout))
        << field.getName() << " has no focus; "
        << (b.gui->focused() ? b.gui->focused()->getName() : juce::String("nothing")) << " has";
    user.key(XK_a, true); // select all, so the typing replaces it
    user.type(text);
}

void bundle_user_t::choose(const hosted_bundle_t& b, juce::ComboBox& box, const juce::String& item,
                           std::chrono::milliseconds timeout)
{
    // With duplicate texts the last match wins.
    int target = -1;
    for (int i = 0; i < box.getNumItems(); ++i)
        if (box.getItemText(i) == item)
            target = i;
    ASSERT_GE(target, 0) << box.getName() << " has no item " << item;
    const int from = std::max(0, box.getSelectedItemIndex());
    // Counted before the click, so that the pop-up's own window shows up as an increase.
    const int windows = b.gui->desktop()->getNumComponents();
    click(b, box);
    ASSERT_TRUE(
        m_settle([&] { return box.isPopupActive() && b.gui->desktop()->getNumComponents() > windows; }, timeout));
    sonvia_test::pump_messages(100);
    if (box.getSelectedItemIndex() < 0)
        user.key(XK_Down); // nothing chosen yet: the first key press highlights the first item
    // From item 1 to item 3 takes two Down presses; with nothing chosen, item 2 takes three, one
    // of them the press above.
    for (int i = from; i < target; ++i)
        user.key(XK_Down);
    for (int i = from; i > target; --i)
        user.key(XK_Up);
    user.key(XK_Return);
    ASSERT_TRUE(m_settle([&] { return !box.isPopupActive(); }, timeout));
    EXPECT_EQ(box.getText(), item);
}

bool bundle_user_t::save_picture(const hosted_bundle_t& b, const juce::File& png)
{
    return user.save_screenshot(on_screen(b, *b.plugin_window), png);
}

// A null component fails every cast and so gives `missing` too.
juce::String bundle_user_t::text_of(const juce::Component* c, const juce::String& missing)
{
    if (auto* e = dynamic_cast<const juce::TextEditor*>(c))
        return e->getText();
    if (auto* l = dynamic_cast<const juce::Label*>(c))
        return l->getText();
    if (auto* b = dynamic_cast<const juce::Button*>(c))
        return b->getButtonText();
    return missing;
}

// One hidden ancestor is enough to hide a component, so the whole parent chain is checked.
bool bundle_user_t::showing(const juce::Component* c)
{
    if (c == nullptr)
        return false;
    for (; c != nullptr; c = c->getParentComponent())
        if (!c->isVisible())
            return false;
    return true;
}
} // namespace sonvia::test
