/*
 * Keeps a list of items and turns it into a juce::PopupMenu of custom rows, which add_item,
 * set_item_style and a deletion rebuild. A press goes through show, which sets menu_open and
 * schedules open_menu; the asynchronous result arrives in menu_result, which runs the action,
 * handles deletion and then tells the listeners. Row ids are item indices plus one, so they hold
 * only until the next rebuild. Actions and listeners may destroy the button, so a SafePointer is
 * checked after each of them.
 */
#include "gui_components/widgets/popup_menu.h"

#include "common/desktop_utils.h"

#include <algorithm>

namespace
{
constexpr int c_open_delay_ms = 100;

// Compared before and after the menu is shown, this list reveals which modal component is the new
// menu window.
std::vector<juce::Component*> modal_components()
{
    std::vector<juce::Component*> out;
    auto& modal = *juce::ModalComponentManager::getInstance();
    for (int i = 0; i < modal.getNumModalComponents(); ++i)
        out.push_back(modal.getModalComponent(i));
    return out;
}
} // namespace

popup_menu_t::popup_menu_t(const juce::String& name, juce::Colour menu_background) : text_button_t(name, {})
{
    setButtonText({});
    addMouseListener(this, true);
    onClick = [this] { show(); };
    menu_lf.setColour(juce::PopupMenu::backgroundColourId, menu_background);
    menu.setLookAndFeel(&menu_lf);
}

popup_menu_t::~popup_menu_t()
{
    // An open menu window outlives this button for a moment: it must neither draw with menu_lf
    // nor report presses on its rows to this object.
    for (juce::PopupMenu::MenuItemIterator it(menu, false); it.next();)
        if (auto* row = it.getItem().customComponent.get())
            row->removeMouseListener(this);
    if (menu_window != nullptr)
    {
        menu_window->setLookAndFeel(nullptr);
        juce::PopupMenu::dismissAllActiveMenus();
    }
    // menu_lf is declared after menu and therefore destroyed before it, so the menu has to let go
    // of it first.
    menu.setLookAndFeel(nullptr);
    removeMouseListener(this);
}

void popup_menu_t::add_item(const juce::String& text, bool keep_open, std::function<void()> action,
                            std::shared_ptr<block_t> content)
{
    auto same = std::find_if(items.begin(), items.end(), [&](const item_t& i) { return i.text == text; });
    // Adding a known text again moves it to the newest place: A, B, C becomes B, C, A.
    if (same != items.end())
        items.erase(same);
    items.push_back({text, keep_open, std::move(content), std::move(action)});
    rebuild_menu();
}

void popup_menu_t::rebuild_menu()
{
    // Rows are reference counted and an open window can keep them alive past clear(), so the old
    // ones are detached first and stop reporting presses here.
    for (juce::PopupMenu::MenuItemIterator it(menu, false); it.next();)
        if (auto* row = it.getItem().customComponent.get())
            row->removeMouseListener(this);
    menu.clear();
    // Runs from the last item down to put the newest on top. Ids start at 1 because 0 means
    // dismissed: three items are added as 3, 2, 1.
    for (size_t i = items.size(); i-- > 0;)
        create_item(items[i].text, items[i].keep_open, items[i].content, static_cast<int>(i) + 1);
}

void popup_menu_t::create_item(const juce::String& text, bool hint_row, std::shared_ptr<block_t> content, int id)
{
    auto row = std::make_unique<popup_item_t>(text, hint_row, id);
    row->add_child_block(&row->label);
    row->addMouseListener(this, true);
    if (content != nullptr)
        row->add_child_block(std::move(content));
    if (item_style_set)
        row->set_style(item_text_colour, item_background_colour, item_font, item_justification);
    menu.addCustomItem(id, std::move(row), nullptr, text);
}

void popup_menu_t::show()
{
    // One press can reach this through both mouseDown and onClick; the flag lets only the first
    // call schedule an opening.
    if (menu_open)
        return;
    menu_open = true;
    schedule_opening();
}

void popup_menu_t::schedule_opening()
{
    juce::Timer::callAfterDelay(c_open_delay_ms,
                                [safe = juce::Component::SafePointer<popup_menu_t>(this)]
                                {
                                    if (safe != nullptr)
                                        safe->open_menu();
                                });
}

void popup_menu_t::add_listener(popup_menu_listener_t* listener)
{
    if (listener != nullptr && std::find(listeners.begin(), listeners.end(), listener) == listeners.end())
        listeners.push_back(listener);
}

void popup_menu_t::set_item_style(juce::Colour text, juce::Colour background, const juce::Font& font, int justification)
{
    item_style_set = true;
    item_text_colour = text;
    item_background_colour = background;
    item_font = font;
    item_justification = justification;
    rebuild_menu();
}

void popup_menu_t::mouseDown(const juce::MouseEvent& e)
{
    if (!isEnabled())
        return;
    auto* pressed = e.eventComponent;
    if (pressed == this || (pressed != nullptr && pressed->getParentComponent() == this))
    {
        show();
        return;
    }
    // A press on a row of the open menu; the menu chooses the row on release.
    delete_item_id = 0;
    // The raw flags must match exactly, so an added Shift makes it an ordinary press. The row is
    // found as the parent of the pressed component, which is normally its label.
    const int ctrl_click = juce::ModifierKeys::commandModifier | juce::ModifierKeys::leftButtonModifier;
    if (pressed != nullptr && e.mods.getRawFlags() == ctrl_click)
        if (auto* row = dynamic_cast<popup_item_t*>(pressed->getParentComponent()))
            delete_item_id = row->id;
}

void popup_menu_t::enablementChanged()
{
    repaint();
}

void popup_menu_t::open_menu()
{
    const auto before = modal_components();
    menu.showMenuAsync(juce::PopupMenu::Options().withTargetComponent(this),
                       [safe = juce::Component::SafePointer<popup_menu_t>(this)](int id)
                       {
                           if (safe != nullptr)
                               safe->menu_result(id);
                       });
    // The menu window is the modal component that the call above added (another modal window,
    // such as a modal panel, may be older).
    for (auto* c : modal_components())
        if (std::find(before.begin(), before.end(), c) == before.end())
        {
            menu_window = c;
            shared::attach_child_window(getWindowHandle(), c->getWindowHandle(), false);
            break;
        }
}

void popup_menu_t::menu_result(int id)
{
    // Done before the id is checked, so that a dismissal (id 0) also lets the next press open the
    // menu.
    if (menu_open)
    {
        menu_open = false;
        juce::PopupMenu::dismissAllActiveMenus();
        repaint();
    }
    if (id <= 0 || static_cast<size_t>(id) > items.size())
        return;
    const size_t position = static_cast<size_t>(id) - 1;
    // Copied because the action or the deletion below can remove the item before the listeners are
    // told its text.
    const juce::String text = items[position].text;
    if (items[position].keep_open)
    {
        schedule_opening();
        return;
    }

    juce::Component::SafePointer<popup_menu_t> safe(this);
    // The function is copied too: an action that changes items would otherwise destroy itself
    // while running.
    if (auto action = items[position].action)
    {
        action();
        if (safe == nullptr) // the action closed the window that owned this button
            return;
    }
    int index = static_cast<int>(position);
    // The id is checked against the current size because the action may have shortened the list.
    // Id 3 removes index 2, and the rebuild renumbers the items after it.
    if (deletable && delete_item_id > 0 && static_cast<size_t>(delete_item_id) <= items.size())
    {
        items.erase(items.begin() + (delete_item_id - 1));
        rebuild_menu();
        schedule_opening();
        index = -1;
    }
    // Iterating over a copy keeps the loop valid when a listener registers another one, which then
    // hears only later choices.
    const auto observers = listeners;
    for (auto* listener : observers)
    {
        listener->item_selected(this, index, text);
        if (safe == nullptr)
            return;
    }
}
