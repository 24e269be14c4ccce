#pragma once
// The kit's drop-down list: a juce::ComboBox with the layout mix-in, its own font, an optional
// border and inset, and an arrow image on its right. The kit's look-and-feel (lf_normal_t) draws
// the box and draws its popup menu in the box's own font and colours.
//
// Colours are the box's juce::ComboBox::textColourId and backgroundColourId. Like every JUCE
// combo box, a selection made with notification reaches the change handler later (from the
// message loop), and several such selections in a row arrive as one call.
//
// Message thread only.

#include "gui_components/layout/block.h"

#include <memory>
#include <string>

class combobox_t : public juce::ComboBox, public block_t
{
public:
    explicit combobox_t(const juce::String& name = {});
    ~combobox_t() override;

    /// A copy of the box's font. Without one, logs and throws (helper::report_misuse) "The combobox
    /// font is not set": every window gives its boxes a font when it builds them.
    juce::Font get_font() const;

    /// Loads the arrow image from the bundle's table (a missing name logs and throws
    /// "combobox_t::add_arrow - file_name:<name> is wrong."), replacing any earlier arrow, and
    /// sizes it: arrow_height = min(box height, height or else box height - margin - 2),
    /// arrow_width = min(box width - margin - 2, width or else arrow_height); the right padding
    /// makes room for it (arrow_width + margin + 2), then padding_changed. Size the box first.
    void add_arrow(const char* resource_name, int margin, int width, int height);

    /// Takes the template's look: text and background colours, a copy of its font (throws when it
    /// has none), text and block justification, corner style (a square template makes this box
    /// square), paddings (then padding_changed), margins, size (position kept), a copy of its
    /// arrow (none when it has none) and the arrow sizes. Items, border and inset stay. A null
    /// template does nothing.
    void copy_parameters(const combobox_t* tmpl);

    /// Ticks exactly the sub-menu entries on the path to the selected item, below menu (null:
    /// the box's root menu). True when the selected item lies in menu.
    bool make_current_submenu_sequence_ticked(juce::PopupMenu* menu = nullptr);

    /// Selects the first item whose text equals name byte for byte (UTF-8), with the given
    /// notification, and ticks its sub-menu path. False, and nothing changes, when none matches.
    bool set_selected_item_by_name(const std::string& name, juce::NotificationType notification);

    /// The focus ring while the box has keyboard focus.
    void paintOverChildren(juce::Graphics& g) override;

    /// Opens the popup as JUCE does, then keeps its window above the plug-in window.
    void showPopup() override;

    int arrow_width = 0;
    int arrow_height = 0;
    int arrow_margin = 0;
    std::unique_ptr<juce::Drawable> arrow;
    std::shared_ptr<juce::Font> combo_font;
    float border_thickness = 0.0f;
    juce::Colour border_colour{0};
    float background_inset = 0.0f;
};
