/*
 * Adds template copying, selection by item text, an arrow image and a focus ring to a JUCE
 * drop-down. The arrow's size is worked out from the box's current size, so the box has to be
 * sized before the arrow is added. Selecting by text also refreshes the ticks on the sub-menus
 * that lead to the item, and the walk that does this reads the selected ID from the box.
 */
#include "gui_components/widgets/combobox.h"

#include "common/desktop_utils.h"
#include "gui_components/layout/misuse.h"
#include "gui_components/look_and_feel/shades.h"
#include "gui_components/widgets/named_resource.h"

#include <algorithm>
#include <vector>

combobox_t::combobox_t(const juce::String& name) : juce::ComboBox(name), block_t(this) {}

combobox_t::~combobox_t() = default;

juce::Font combobox_t::get_font() const
{
    // report_misuse throws, so the null font is never dereferenced below.
    if (combo_font == nullptr)
        helper::report_misuse("The combobox font is not set");
    return *combo_font;
}

void combobox_t::add_arrow(const char* resource_name, int margin, int width, int height)
{
    arrow = gui::load_named_drawable(resource_name, "combobox_t::add_arrow - file_name:");
    // A width or height of 0 means "derive it". In a 100 x 24 box with margin 4, the height is
    // min(24, 24 - 4 - 2) = 18, the width min(94, 18) = 18 and the right padding 18 + 4 + 2 = 24.
    arrow_height = std::min(getHeight(), height != 0 ? height : getHeight() - margin - 2);
    arrow_width = std::min(getWidth() - margin - 2, width != 0 ? width : arrow_height);
    arrow_margin = margin;
    padding_right = arrow_width + margin + 2;
    if (padding_changed)
        padding_changed();
}

void combobox_t::copy_parameters(const combobox_t* tmpl)
{
    if (tmpl == nullptr)
        return;
    setColour(juce::ComboBox::textColourId, tmpl->findColour(juce::ComboBox::textColourId));
    setColour(juce::ComboBox::backgroundColourId, tmpl->findColour(juce::ComboBox::backgroundColourId));
    combo_font = std::make_shared<juce::Font>(tmpl->get_font());
    setJustificationType(tmpl->getJustificationType());
    justification_t::justification = tmpl->justification_t::justification;
    radius = tmpl->corner_mask != 0 ? tmpl->radius : 0.0f;
    // The corner bits add up: mask 1 in the template and 2 here give 3, but a template mask of 0
    // clears this box's mask.
    corner_mask = tmpl->corner_mask != 0 ? (tmpl->corner_mask | corner_mask) : 0;
    copy_paddings(*tmpl);
    copy_margins(*tmpl);
    setSize(tmpl->getWidth(), tmpl->getHeight());
    arrow = tmpl->arrow != nullptr ? tmpl->arrow->createCopy() : nullptr;
    arrow_width = tmpl->arrow_width;
    arrow_height = tmpl->arrow_height;
    arrow_margin = tmpl->arrow_margin;
}

bool combobox_t::make_current_submenu_sequence_ticked(juce::PopupMenu* menu)
{
    if (menu == nullptr)
        menu = getRootMenu();
    const int selected = getSelectedId();
    bool found = false;
    // The iterator stays on one menu level; the recursion below visits the sub-menus, so each
    // parent learns whether the selected item lies under it.
    for (juce::PopupMenu::MenuItemIterator it(*menu, false); it.next();)
    {
        auto& item = it.getItem();
        if (item.subMenu != nullptr)
        {
            item.isTicked = false;
            if (make_current_submenu_sequence_ticked(item.subMenu.get()))
            {
                item.isTicked = true;
                found = true;
            }
        }
        else if (item.itemID != 0 && item.itemID == selected)
            found = true;
    }
    // The loop runs on after a match, so later entries lose their old ticks too. ID 0 never
    // matches, because getSelectedId returns 0 when nothing is selected.
    return found;
}

bool combobox_t::set_selected_item_by_name(const std::string& name, juce::NotificationType notification)
{
    for (int i = 0; i < getNumItems(); ++i)
        if (getItemText(i).toStdString() == name)
        {
            // The ID has to be set first, since the tick walk compares against getSelectedId.
            setSelectedId(getItemId(i), notification);
            make_current_submenu_sequence_ticked(getRootMenu());
            return true;
        }
    return false;
}

void combobox_t::paintOverChildren(juce::Graphics& g)
{
    if (juce::Component::getCurrentlyFocusedComponent() != this)
        return;
    const int i = static_cast<int>(background_inset);
    // At width 100 and inset 2 this is 100 - 4 - 1 = 95, so the ring runs from 2.5 to 97.5.
    const float w = static_cast<float>(std::max(0, std::max(0, getWidth() - 2 * i) - 1));
    const float h = static_cast<float>(std::max(0, std::max(0, getHeight() - 2 * i) - 1));
    const auto path = get_outline_path(juce::Rectangle<float>(i + 0.5f, i + 0.5f, w, h), -1.0f, false);
    if (path.isEmpty())
        return;
    g.setColour(gui::contrast_colour(findColour(juce::ComboBox::backgroundColourId, true)));
    g.strokePath(path, juce::PathStrokeType(0.5f));
}

void combobox_t::showPopup()
{
    auto& modal = *juce::ModalComponentManager::getInstance();
    // Other modal components may be open already, so the popup is found by comparing the list
    // before and after.
    std::vector<juce::Component*> before;
    for (int i = 0; i < modal.getNumModalComponents(); ++i)
        before.push_back(modal.getModalComponent(i));

    juce::ComboBox::showPopup();

    // The popup window is the one modal component that was not there before.
    for (int i = 0; i < modal.getNumModalComponents(); ++i)
    {
        auto* c = modal.getModalComponent(i);
        if (std::find(before.begin(), before.end(), c) != before.end())
            continue;
        shared::attach_child_window(getWindowHandle(), c->getWindowHandle(), false);
        break;
    }
}
