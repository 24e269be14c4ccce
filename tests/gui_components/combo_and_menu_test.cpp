// Kit combo boxes and menu buttons: selections with and without notification, sub-menu ticks,
// the row order of a menu button, hint rows and the Ctrl-click that deletes a row.

#include "gui_components/widgets/combobox.h"
#include "gui_components/widgets/popup_menu.h"
#include "gui_test_util.h"
#include "support/message_pump.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace
{
// ComboBox reports asynchronously: each notifying selection only marks an update as pending, and
// the message loop delivers it. Two selections made before the loop runs therefore share one
// pending update, and onChange sees just the last id, 3.
TEST(KitComboBox, SelectionsWithNotificationArriveLaterAsOneCall)
{
    combobox_t box("latency");
    box.addItem("Low", 1);
    box.addItem("Medium", 2);
    box.addItem("High", 3);
    int calls = 0;
    box.onChange = [&] { ++calls; };

    EXPECT_TRUE(box.set_selected_item_by_name("Medium", juce::sendNotification));
    EXPECT_TRUE(box.set_selected_item_by_name("High", juce::sendNotification));
    // Still 0 because nothing has pumped messages since the selections. A synchronous notification
    // would already have counted 2.
    EXPECT_EQ(calls, 0);
    sonvia_test::pump_messages(30);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(box.getSelectedId(), 3);

    EXPECT_TRUE(box.set_selected_item_by_name("Low", juce::dontSendNotification));
    // The name must match in case as well. The failed lookup keeps id 1 selected and sends
    // nothing, even though notification was asked for.
    EXPECT_FALSE(box.set_selected_item_by_name("low", juce::sendNotification)); // byte for byte
    sonvia_test::pump_messages(30);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(box.getSelectedId(), 1);
}

TEST(KitComboBox, SubMenuPathToTheSelectedItemIsTicked)
{
    combobox_t box("midi_out");
    juce::PopupMenu inner, outer, other;
    inner.addItem(7, "Port 7");
    // addSubMenu takes the menu by value, so each level must be complete before it is added to the
    // next. A row added to inner after this line would not show up in the box.
    outer.addSubMenu("Inner", inner);
    outer.addItem(5, "Port 5");
    other.addItem(8, "Port 8");
    box.getRootMenu()->addSubMenu("Outer", outer);
    // The last argument ticks this sub-menu from the start, so the test also proves that an old
    // tick is cleared, not just that new ones are set.
    box.getRootMenu()->addSubMenu("Other", other, true, nullptr, true); // ticked before
    box.addItem("Top", 1);

    ASSERT_TRUE(box.set_selected_item_by_name("Port 7", juce::dontSendNotification));
    std::vector<std::pair<juce::String, bool>> sub_menus;
    // The recursive iterator gives a sub-menu's own row before the rows inside it, hence the order
    // Outer, Inner, Other in the expected list.
    for (juce::PopupMenu::MenuItemIterator it(*box.getRootMenu(), true); it.next();)
        if (it.getItem().subMenu != nullptr)
            sub_menus.emplace_back(it.getItem().text, it.getItem().isTicked);
    const std::vector<std::pair<juce::String, bool>> expected{{"Outer", true}, {"Inner", true}, {"Other", false}};
    EXPECT_EQ(sub_menus, expected);

    // A selection outside every sub-menu unticks them all.
    box.setSelectedId(1, juce::dontSendNotification);
    // The result is true although no sub-menu ends up ticked, because row 1 sits directly in the
    // root menu. The call on other below gives false, since that menu holds only id 8.
    EXPECT_TRUE(box.make_current_submenu_sequence_ticked());
    for (juce::PopupMenu::MenuItemIterator it(*box.getRootMenu(), true); it.next();)
        EXPECT_FALSE(it.getItem().subMenu != nullptr && it.getItem().isTicked) << it.getItem().text;
    EXPECT_FALSE(box.make_current_submenu_sequence_ticked(other.getNumItems() > 0 ? &other : nullptr));
}

TEST(KitComboBox, ArrowSizesFontAndTemplates)
{
    sonvia_test::use_kit_fonts();
    combobox_t box("quality");
    box.setSize(200, 30);
    int padding_calls = 0;
    box.padding_changed = [&] { ++padding_calls; };
    // The right padding becomes the arrow width plus the 6 passed here plus 2 more pixels: 24 + 6
    // + 2 = 32.
    box.add_arrow("arrow_svg", 6, 24, 24);
    EXPECT_EQ(box.arrow_height, 24);
    EXPECT_EQ(box.arrow_width, 24);
    EXPECT_EQ(box.padding_right, 32);
    // With zero sizes the box picks the arrow size itself, 22 in this box 30 pixels high, and the
    // padding follows: 22 + 6 + 2 = 30.
    box.add_arrow("arrow_svg", 6, 0, 0);
    EXPECT_EQ(box.arrow_height, 22);
    EXPECT_EQ(box.arrow_width, 22);
    EXPECT_EQ(box.padding_right, 30);
    EXPECT_EQ(padding_calls, 2);
    try
    {
        box.add_arrow("no_such_svg", 6, 0, 0);
        ADD_FAILURE() << "a missing image was accepted";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "combobox_t::add_arrow - file_name:no_such_svg is wrong.");
    }
    // The failed call must leave the arrow of the earlier call in place.
    EXPECT_NE(box.arrow, nullptr);

    try
    {
        box.get_font();
        ADD_FAILURE() << "a box without a font gave one";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "The combobox font is not set");
    }

    // A square template makes the box square; its font is copied, not shared.
    combobox_t tmpl("template");
    tmpl.setSize(120, 24);
    tmpl.combo_font = std::make_shared<juce::Font>(juce::Font("Avenir", "Regular", 15.0f));
    // Both values differ from the template's zeros, so the checks below show that they are
    // overwritten and not merely left at their defaults.
    box.radius = 5.0f;
    box.corner_mask = 15;
    box.setTopLeftPosition(7, 9);
    box.copy_parameters(&tmpl);
    EXPECT_EQ(box.radius, 0.0f);
    EXPECT_EQ(box.corner_mask, 0);
    // Only the size comes from the template. The position 7, 9 stays the box's own.
    EXPECT_EQ(box.getBounds(), juce::Rectangle<int>(7, 9, 120, 24));
    // The template has no arrow, so copying its parameters also drops the one the box had.
    EXPECT_EQ(box.arrow, nullptr);
    ASSERT_NE(box.combo_font, nullptr);
    EXPECT_NE(box.combo_font, tmpl.combo_font);
    EXPECT_EQ(box.get_font().getHeight(), 15.0f);
}

// Keeps every report in order of arrival, so a test can compare the whole sequence and notice a
// doubled or missing call.
struct recorder : popup_menu_listener_t
{
    std::vector<std::pair<int, juce::String>> calls;
    void item_selected(const popup_menu_t*, int index, const juce::String& text) override
    {
        calls.emplace_back(index, text);
    }
};

// Lists the top-level rows from top to bottom as id and text; the iterator does not descend into
// sub-menus.
std::vector<std::pair<int, juce::String>> rows(juce::PopupMenu& menu)
{
    std::vector<std::pair<int, juce::String>> out;
    for (juce::PopupMenu::MenuItemIterator it(menu, false); it.next();)
        out.emplace_back(it.getItem().itemID, it.getItem().text);
    return out;
}

// Returns null when no row has the id or when its component is not a popup_item_t. The menu item
// owns the component through a reference count, so do not use the pointer once the menu has been
// rebuilt.
popup_item_t* row_with_id(juce::PopupMenu& menu, int id)
{
    for (juce::PopupMenu::MenuItemIterator it(menu, false); it.next();)
        if (it.getItem().itemID == id)
            return dynamic_cast<popup_item_t*>(it.getItem().customComponent.get());
    return nullptr;
}

// Builds a single click without a drag at 2, 2 inside c. The tests hand it straight to mouseDown,
// so no real pointer or window focus is involved.
juce::MouseEvent press_on(juce::Component& c, juce::ModifierKeys mods)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {2.0f, 2.0f}, mods, 0.0f, 0.0f, 0.0f,
                            0.0f, 0.0f, &c, &c, now, {2.0f, 2.0f}, now, 1, false);
}

// An open juce::PopupMenu window is modal, so this number rises when a menu opens and falls when
// it closes.
int modal_count()
{
    return juce::ModalComponentManager::getInstance()->getNumModalComponents();
}

/// How many menu windows opened within ms, checked after every message: a menu closes by itself
/// as soon as another process's window (a parallel test) has the focus, so its window may live
/// for a few messages only.
int menus_opened_within(int ms)
{
    // Menus already open at this point belong to the base and are not counted. The tests can call
    // this after the press because the window only opens once messages are dispatched.
    const int base = modal_count();
    int opened = 0;
    bool open = false;
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(ms);
    while (juce::Time::getMillisecondCounter() < end)
    {
        while (juce::dispatchNextMessageOnSystemQueue(true))
        {
            const bool now_open = modal_count() > base;
            // Counts only the change from closed to open. With a base of 0, the modal counts 1, 1,
            // 0, 1 give two openings, not three.
            opened += now_open && !open ? 1 : 0;
            open = now_open;
        }
        juce::Thread::sleep(1);
    }
    // Closes whatever is still open and pumps, so that the next measurement starts from a clean
    // base.
    juce::PopupMenu::dismissAllActiveMenus();
    sonvia_test::pump_messages(50);
    return opened;
}

TEST(KitPopupMenu, NewestItemOnTopAndChoicesReported)
{
    popup_menu_t button("sessions", juce::Colours::white);
    recorder listener;
    button.add_listener(&listener);
    // Added twice on purpose: the single report checked below shows that a listener is registered
    // once.
    button.add_listener(&listener);
    int actions = 0;
    for (const char* text : {"A", "B", "C"})
        button.add_item(text, false, [&] { ++actions; });
    using rows_t = std::vector<std::pair<int, juce::String>>;
    // Ids count up from 1 in the order of adding, while the newest row is shown first.
    EXPECT_EQ(rows(button.menu), (rows_t{{3, "C"}, {2, "B"}, {1, "A"}}));

    // Listeners get the zero-based index, which is the id minus one: id 2 is reported as 1.
    button.menu_result(2);
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(listener.calls, (rows_t{{1, "B"}}));

    // A text that is already present moves to the top instead of appearing twice, and the ids are
    // numbered afresh: B goes from 2 to 1, C from 3 to 2, and A becomes 3.
    button.add_item("A", false);
    EXPECT_EQ(rows(button.menu), (rows_t{{3, "A"}, {2, "C"}, {1, "B"}}));

    // Dismissed menus and ids that are no row report nothing.
    for (int id : {0, -1, 4, 1000})
        button.menu_result(id);
    EXPECT_EQ(listener.calls.size(), 1u);
}

TEST(KitPopupMenu, CtrlClickDeletesARowOfADeletableMenu)
{
    popup_menu_t button("sessions", juce::Colours::white);
    recorder listener;
    button.add_listener(&listener);
    std::vector<juce::String> ran;
    for (const char* text : {"A", "B", "C"})
        button.add_item(text, false, [&ran, text] { ran.push_back(text); });
    const juce::ModifierKeys ctrl(juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::leftButtonModifier);
    const juce::ModifierKeys ctrl_shift(ctrl.getRawFlags() | juce::ModifierKeys::shiftModifier);
    using rows_t = std::vector<std::pair<int, juce::String>>;

    // Not deletable, or with shift held too: an ordinary choice.
    auto* row = row_with_id(button.menu, 2);
    ASSERT_NE(row, nullptr);
    button.mouseDown(press_on(row->label, ctrl));
    // The press notes the row even while the menu is not deletable. The deletable flag takes
    // effect in menu_result, which treats this as an ordinary choice.
    EXPECT_EQ(button.delete_item_id, 2);
    button.menu_result(2);
    button.deletable = true;
    button.mouseDown(press_on(row->label, ctrl_shift));
    EXPECT_EQ(button.delete_item_id, 0);
    button.menu_result(2);
    EXPECT_EQ(listener.calls, (rows_t{{1, "B"}, {1, "B"}}));
    EXPECT_EQ(button.items.size(), 3u);

    // Ctrl alone: the action runs, the row goes, the menu is rebuilt and reopens, -1 reported.
    button.mouseDown(press_on(row->label, ctrl));
    button.menu_result(2);
    // Two ordinary choices and the deletion each ran the action of B once.
    EXPECT_EQ(ran, (std::vector<juce::String>{"B", "B", "B"}));
    EXPECT_EQ(rows(button.menu), (rows_t{{2, "C"}, {1, "A"}}));
    EXPECT_EQ(listener.calls.back(), (std::pair<int, juce::String>{-1, "B"}));
    EXPECT_EQ(menus_opened_within(1000), 1);
}

TEST(KitPopupMenu, HintRowsReopenAndDisabledButtonsOpenNothing)
{
    popup_menu_t button("links", juce::Colours::white);
    recorder listener;
    button.add_listener(&listener);
    int actions = 0;
    button.add_item("Copy the link", false, [&] { ++actions; });
    button.add_item("No saved sessions yet", true, [&] { ++actions; });

    button.setEnabled(false);
    button.mouseDown(press_on(button, juce::ModifierKeys::leftButtonModifier));
    EXPECT_FALSE(button.menu_open);

    button.setEnabled(true);
    // Taken before any menu opens, so the end of the test can tell whether a modal window was left
    // behind.
    const int before = modal_count();
    button.mouseDown(press_on(button, juce::ModifierKeys::leftButtonModifier));
    button.mouseDown(press_on(button, juce::ModifierKeys::leftButtonModifier));
    // The flag is set by the press itself, before the window exists, which is how the second press
    // knows to do nothing.
    EXPECT_TRUE(button.menu_open);
    EXPECT_EQ(menus_opened_within(1000), 1); // one menu for both presses

    // The hint row is chosen: the menu closes and opens again; no action, nobody told.
    button.menu_result(2);
    EXPECT_FALSE(button.menu_open);
    EXPECT_EQ(menus_opened_within(1000), 1);
    EXPECT_EQ(actions, 0);
    EXPECT_TRUE(listener.calls.empty());

    // A button destroyed while its menu is open leaves a menu that no longer reaches it.
    {
        auto doomed = std::make_unique<popup_menu_t>("doomed", juce::Colours::white);
        doomed->add_item("x", false);
        doomed->open_menu();
        // No message has been pumped since open_menu, so whatever it left in the queue runs after
        // the button is gone.
        doomed.reset();
    }
    juce::PopupMenu::dismissAllActiveMenus();
    // Closing a menu takes several messages, so this polls in steps of 20 ms and gives up after
    // about two seconds.
    for (int waited = 0; waited < 2000 && modal_count() != before; waited += 20)
        sonvia_test::pump_messages(20);
    EXPECT_EQ(modal_count(), before);
}

TEST(KitPopupMenu, RowIdealSize)
{
    sonvia_test::use_kit_fonts();
    popup_item_t row("Session one", false, 1);
    const int text_width = row.font.getStringWidth("Session one");
    int w = 0, h = 0;
    row.getIdealSize(w, h);
    // The width passed in acts as a minimum. From 0 the text needs its own width plus 8, and 2
    // more are added at the end; below, the wider text_width + 100 wins and becomes text_width +
    // 102.
    EXPECT_EQ(w, text_width + 8 + 2);
    EXPECT_EQ(h, static_cast<int>(row.font.getHeight() + 4.0f));
    w = text_width + 100;
    row.getIdealSize(w, h);
    EXPECT_EQ(w, text_width + 102);
    // The label gets the width without the final 2 pixels.
    EXPECT_EQ(row.label.getWidth(), text_width + 100);
}
} // namespace
