/*
 * Builds the MIDI time code panel: frame rate, output, generate switch, time display, explanation,
 * frame offset and close button, added to the panel in that order. The constructor sets only looks
 * and starting values and attaches no handlers. Widgets it creates are shared with the panel, and
 * those needed later are also kept as members, while the time display and the close button exist
 * beforehand and are added by address. Some labels and the output list copy an earlier widget, so
 * the order of the steps matters.
 */
#include "receiver/editor/mtc_panel.h"

#include <memory>

#include "receiver/editor/base_rc_editor.h"

namespace
{
constexpr int c_all_corners = rounded_t::corner_top_left | rounded_t::corner_top_right |
                              rounded_t::corner_bottom_right | rounded_t::corner_bottom_left;
constexpr juce::uint32 c_grey_text = 0xff999999;

// The point size decides the result: withPointHeight returns a copy whose height is replaced, so
// the height passed to the constructor is only a starting value.
juce::Font sized(const juce::String& family, const juce::String& style, float height, float points)
{
    return juce::Font(family, style, height).withPointHeight(points);
}

// Sets the layout fields before handing the child over. The parent then shares ownership, so the
// returned raw pointer stays usable as long as the parent keeps the child.
template <typename T>
T* as_row(block_t& parent, std::shared_ptr<T> child, int gap)
{
    child->layout_kind = block_t::layout_row;
    child->gap = gap;
    parent.add_child_block(std::static_pointer_cast<block_t>(child));
    return child.get();
}

template <typename T>
T* as_column(block_t& parent, std::shared_ptr<T> child, int gap)
{
    child->layout_kind = block_t::layout_column;
    child->gap = gap;
    parent.add_child_block(std::static_pointer_cast<block_t>(child));
    return child.get();
}
} // namespace

// bold is the name of a style within the normal family, not a family of its own. The four fonts
// are filled in by position, so their order has to follow the fields of mtc_panel_fonts_t.
mtc_panel_fonts_t make_mtc_panel_fonts(const juce::String& normal, const juce::String& bold, const juce::String& extra)
{
    return {sized(extra, "Regular", 16.0f, 11.655f), sized(normal, "Regular", 17.5f, 12.88f),
            sized(normal, bold, 22.0f, 16.24f), sized(extra, "Regular", 15.0f, 11.1f)};
}

mtc_panel_t::mtc_panel_t(child_window_t& panel, label_t& play_head, const mtc_panel_fonts_t& fonts)
{
    // Most rows are 187 wide, which leaves 20 of the 207 pixels for the sides.
    panel.setSize(207, 268);
    panel.bg_colour = juce::Colour(0xff1e1e1e);
    panel.radius = 8.0f;
    panel.corner_mask = c_all_corners;

    // Also the model for the "MTC Output" and "Offset" labels, so it is completed first.
    auto fps_lbl = std::make_shared<label_t>("mtc_fps_lbl", "FPS");
    fps_lbl->setSize(187, 13);
    fps_lbl->setFont(fonts.regular_12_88);
    fps_lbl->setColour(juce::Label::textColourId, juce::Colour(c_grey_text));
    fps_lbl->setInterceptsMouseClicks(false, false);
    as_row(panel, fps_lbl, 6);

    fps = std::make_shared<combobox_t>("mtc_fps");
    // Each id is the rate code plus 1, as mtc_fps_from_item_id expects: "30d" has id 3 and so code
    // 2. Reordering the items without their ids is harmless, renumbering them is not.
    fps->addItem("24", 1);
    fps->addItem("25", 2);
    fps->addItem("30d", 3);
    fps->addItem("30", 4);
    // Starts at "30" without notifying, so no change is reported while the panel is being built.
    fps->setSelectedId(4, juce::dontSendNotification);
    fps->setSize(187, 28);
    fps->combo_font = std::make_shared<juce::Font>(fonts.extra_11_66);
    fps->setColour(juce::ComboBox::textColourId, juce::Colour(c_grey_text));
    fps->setColour(juce::ComboBox::backgroundColourId, juce::Colour(0xff303030));
    fps->radius = 14.0f;
    fps->corner_mask = c_all_corners;
    fps->padding_left = 6;
    fps->add_arrow("arrow_svg", 6, 16, 16);
    as_row(panel, fps, 4);

    auto out_lbl = std::make_shared<label_t>("mtc_output_lbl", "MTC Output");
    out_lbl->copy_parameters(fps_lbl.get());
    as_row(panel, out_lbl, 4);

    output = std::make_shared<combobox_t>("mtc_output");
    // Copies the look of the frame rate list, so it has to come after that list's font, colours,
    // rounding and arrow are set.
    output->copy_parameters(fps.get());
    as_row(panel, output, 4);

    is_on = std::make_shared<switch_button_t>("mtc_is_on");
    is_on->add_state_image(switch_button_t::image_on, "gen_mtc_on_svg");
    is_on->add_state_image(switch_button_t::image_off, "gen_mtc_off_svg");
    is_on->image_width = 10;
    is_on->image_height = 10;
    // A click only reports itself and does not flip the switch; the state changes when code sets
    // it.
    is_on->setClickingTogglesState(false);
    is_on->justification = juce::Justification::left;
    is_on->margin_left = 15;
    is_on->setSize(187, 20);
    is_on->add_label("Generate MTC when live", juce::Colours::white, fonts.regular_12_88, juce::Justification::right);
    as_row(panel, is_on, 7);

    play_head.setText("00:00:00", juce::dontSendNotification);
    play_head.setSize(120, 19);
    // Uses the bold face but at 19.5 points instead of the 16.24 it was made with.
    play_head.setFont(fonts.bold_16_24.withPointHeight(19.5f));
    play_head.setJustificationType(juce::Justification::centred);
    play_head.setInterceptsMouseClicks(false, false);
    play_head.setColour(juce::Label::textColourId, juce::Colour(c_mtc_idle_colour));
    // as_row needs a shared pointer, and wrapping the caller's label in one would delete an object
    // the panel does not own. The same fields are therefore set by hand.
    play_head.layout_kind = block_t::layout_row;
    play_head.gap = 7;
    panel.add_child_block(&play_head);

    explanation = std::make_shared<text_editor_t>("mtc_explanation_lbl");
    explanation->setMultiLine(true);
    explanation->setFont(fonts.extra_11_1);
    explanation->setColour(juce::TextEditor::textColourId, base_rc_editor_t::c_mtc_message_colour);
    explanation->setColour(juce::TextEditor::backgroundColourId, juce::Colours::transparentBlack);
    explanation->setColour(juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
    explanation->setColour(juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
    explanation->setText(base_rc_editor_t::c_mtc_message, false);
    // Recolours text already present, so it follows setText.
    explanation->applyColourToAllText(base_rc_editor_t::c_mtc_message_colour);
    explanation->setSize(187, 55);
    // A text editor is used to get wrapped lines; disabled and passing clicks on, it behaves as a
    // plain label.
    explanation->setEnabled(false);
    explanation->setJustification(juce::Justification::centred);
    explanation->text_justification = juce::Justification::centred;
    explanation->setInterceptsMouseClicks(false, false);
    as_row(panel, explanation, 4);

    // One row split into three columns. Label and field take 47 + 98 = 145 of the panel's 207
    // pixels, and the rest has to hold the gaps and "Frames".
    auto offset_row = panel.add_row(26, 0);

    auto offset_lbl = std::make_shared<label_t>("mtc_offset_lbl", "Offset");
    offset_lbl->copy_parameters(fps_lbl.get());
    offset_lbl->setSize(47, 13);
    as_column(*offset_row, offset_lbl, 5);

    frame_offset = std::make_shared<text_editor_t>("mtc_frame_offset");
    auto& offset = frame_offset;
    offset->setFont(fonts.regular_12_88);
    offset->setColour(juce::TextEditor::textColourId, juce::Colour(c_grey_text));
    offset->applyColourToAllText(juce::Colour(c_grey_text));
    offset->setColour(juce::TextEditor::outlineColourId, juce::Colour(0xff565656));
    offset->outline = true;
    offset->outline_radius = 5.0f;
    offset->outline_thickness = 1.0f;
    offset->radius = 5.0f;
    offset->corner_mask = c_all_corners;
    offset->padding_left = 2;
    offset->padding_right = 2;
    offset->padding_top = 1;
    offset->padding_bottom = 1;
    offset->setJustification(juce::Justification::centred);
    offset->text_justification = juce::Justification::centred;
    // -1 sets no length limit. The minus sign is accepted at any position, so "5-3" can be typed;
    // frame_offset_from_text reads that as 5. The editor owns and deletes the filter.
    offset->setInputFilter(new juce::TextEditor::LengthAndCharacterRestriction(-1, "-0123456789"), true);
    offset->setSize(98, 20);
    as_column(*offset_row, offset, 1);

    auto frame_lbl = std::make_shared<label_t>("mtc_frame_lbl", "Frames");
    frame_lbl->copy_parameters(offset_lbl.get());
    as_column(*offset_row, frame_lbl, 1);

    // The button is a member of the panel, so it is styled in place and added by address, with its
    // layout fields set by hand as for the time display.
    auto& close = panel.close_button;
    close.setName("mtc_close");
    close.setButtonText("Close");
    close.setSize(38, 17);
    close.button_font = fonts.regular_12_88;
    close.radius = 5.0f;
    close.corner_mask = c_all_corners;
    close.setColour(juce::TextButton::buttonColourId, juce::Colour(0xfd9d9d9d));
    close.setColour(juce::TextButton::textColourOffId, juce::Colour(0xff000000));
    close.layout_kind = block_t::layout_row;
    close.gap = 5;
    panel.add_child_block(&close);
}
