// Labels and text editors: prefixes, paddings, autofit, placeholders, text frames and their
// rendering.

#include "gui_components/widgets/label.h"
#include "gui_components/widgets/text_editor.h"
#include "gui_components/widgets/text_measure.h"
#include "gui_test_util.h"

#include <gtest/gtest.h>

namespace
{
using sonvia_test::area_has;
using sonvia_test::near;
using sonvia_test::render;

// Puts labels and text editors into a known state, then checks what their getters return and which
// colours appear when they are rendered to an image. Calls qualified with the juce base class go
// round the widget's own versions, which lets a test read or plant the raw text. Expected sizes
// for autofit and squeezing are derived from a measured text width, as glyph widths depend on the
// font.
TEST(Label, PrefixIsShownAndReturnedFromItsFirstOccurrence)
{
    label_t label("id", "");
    label.prefix = "ID: ";
    label.setText("42");
    EXPECT_EQ(label.juce::Label::getText(), "ID: 42");
    EXPECT_EQ(label.getText(), "ID: 42");
    // The base setter adds no prefix, so other text can stand in front of it. getText() then drops
    // what comes before the first "ID: ", while text without the prefix is returned whole.
    label.juce::Label::setText("abc ID: 42", juce::dontSendNotification);
    EXPECT_EQ(label.getText(), "ID: 42");
    label.juce::Label::setText("plain", juce::dontSendNotification);
    EXPECT_EQ(label.getText(), "plain");

    text_editor_t editor("e");
    editor.prefix = "ID: ";
    editor.setText("7", false);
    EXPECT_EQ(editor.juce::TextEditor::getText(), "ID: 7");
    editor.juce::TextEditor::setText("x ID: 7", false);
    EXPECT_EQ(editor.getText(), "ID: 7");
}

TEST(Label, ConstructionAndPaddingSides)
{
    label_t label("l", "t");
    EXPECT_EQ(label.padding_left, 5);
    EXPECT_EQ(label.getBorderSize(), juce::BorderSize<int>(0, 5, 0, 0));
    EXPECT_EQ(label.getMinimumHorizontalScale(), gui::c_min_text_scale) << "squeezed a little before it is cut";
    EXPECT_EQ(label.layout_kind, block_t::layout_overlay);

    int changed = 0;
    label.padding_changed = [&] { ++changed; };
    label.set_padding(static_cast<side_e>(3), 9); // any other side acts as left
    label.set_padding(side_right, 4);
    label.set_padding(side_top, 2);
    EXPECT_EQ(label.padding_left, 9);
    EXPECT_EQ(label.getBorderSize(), juce::BorderSize<int>(2, 9, 0, 4));
    EXPECT_EQ(changed, 0);
    // The four-argument form takes left, right, top, bottom, while BorderSize lists top, left,
    // bottom, right: 1, 2, 3, 0 reads back as (3, 1, 0, 2). It calls padding_changed once for the
    // whole set, whereas the single-side calls above did not call it.
    label.set_padding(1, 2, 3, 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(label.getBorderSize(), juce::BorderSize<int>(3, 1, 0, 2));
}

TEST(Autofit, HeightShrinksToTheAvailableWidthButNeverGrowsAboveTheMaximum)
{
    // A font whose text is exactly as wide as asked for: measure first, then scale the expectation.
    const juce::Font font(20.0f);
    const juce::String text = "Some text that is quite long";
    const float width_at_20 = std::round(font.getStringWidthFloat(text));
    // Text wider than the space scales the height by available over measured width: a width of 250
    // at height 20 would give 20 * 100 / 250 = 8. The measured width is rounded to whole pixels,
    // so the expectation must round too.
    EXPECT_FLOAT_EQ(gui::autofit_height(font, text, 20.0f, 100), 20.0f * 100.0f / width_at_20);
    EXPECT_FLOAT_EQ(gui::autofit_height(font, "i", 20.0f, 100), 20.0f);
    EXPECT_EQ(gui::autofit_height(font, "", 20.0f, 100), 0.0f);
    EXPECT_EQ(gui::autofit_height(font, text, 0.0f, 100), 0.0f);
}

TEST(Autofit, LabelRefitsOnTextChangesOnceEnabled)
{
    sonvia_test::use_kit_fonts();
    label_t label("l", "");
    label.setSize(110, 30); // 100 between the paddings (left 5, right 5)
    label.set_padding(side_right, 5);
    label.setFont(juce::Font(gui::c_kit_normal_family, 20.0f, juce::Font::plain));
    const juce::String long_text = "A rather long line of text for a small label";
    label.setText(long_text);
    EXPECT_FLOAT_EQ(label.getFont().getHeight(), 20.0f); // autofit off
    label.set_autofit_font_size(20.0f);
    EXPECT_FLOAT_EQ(label.getFont().getHeight(), 20.0f); // no refit at once
    // Setting the same text again is enough to trigger the fit; it does not depend on the text
    // being different.
    label.setText(long_text);
    const float t =
        std::round(juce::Font(gui::c_kit_normal_family, 20.0f, juce::Font::plain).getStringWidthFloat(long_text));
    EXPECT_NEAR(label.getFont().getHeight(), 20.0f * 100.0f / t, 0.01f);
    // Width is taken as proportional to height, so the width at 20 is scaled down to the fitted
    // height. The extra half pixel covers the rounding of the measured width.
    EXPECT_LE(label.getFont().withHeight(20.0f).getStringWidthFloat(long_text) * label.getFont().getHeight() / 20.0f,
              100.5f);
}

TEST(Label, RendersBackgroundTextPlaceholderAndDimsWhenDisabled)
{
    sonvia_test::use_kit_fonts();
    const juce::Colour bg(0xff37393f), text(0xffffffff), hint(0xffff8000);
    label_t label("l", "");
    label.setSize(120, 30);
    label.setColour(juce::Label::backgroundColourId, bg);
    label.setColour(juce::Label::textColourId, text);
    label.setFont(juce::Font(gui::c_kit_normal_family, 18.0f, juce::Font::plain));
    label.placeholder = "hint";
    label.placeholder_colour = hint;

    auto image = render(label, "label_placeholder");
    EXPECT_TRUE(near(image.getPixelAt(2, 2), bg));
    EXPECT_TRUE(area_has(image, label.getLocalBounds(), hint, 20));

    label.setText("WWW");
    image = render(label, "label_text");
    EXPECT_FALSE(area_has(image, label.getLocalBounds(), hint, 40));
    EXPECT_TRUE(area_has(image, label.getLocalBounds(), text, 10));

    label.setEnabled(false);
    image = render(label, "label_disabled");
    EXPECT_FALSE(area_has(image, label.getLocalBounds(), text, 30)); // half alpha over the background
    // Half way between the two colours: red lies between 0x37 (55) and 255, at 155, so neither the
    // full text colour nor the bare background would match.
    EXPECT_TRUE(area_has(image, label.getLocalBounds(), bg.interpolatedWith(text, 0.5f), 12));
}

TEST(Label, TextFrameHugsTheTextWhenCentred)
{
    sonvia_test::use_kit_fonts();
    const juce::Colour frame(0xff00ff00);
    label_t label("l", "");
    label.setSize(200, 30);
    label.setColour(juce::Label::outlineColourId, frame);
    label.setFont(juce::Font(gui::c_kit_normal_family, 16.0f, juce::Font::plain));
    label.setJustificationType(juce::Justification::centred);
    label.text_frame = true;
    label.text_frame_thickness = 2.0f;
    label.setText("abc");
    const auto image = render(label, "label_text_frame");
    // The frame is narrower than the label: nothing of it near the label's left edge.
    EXPECT_TRUE(area_has(image, {0, 0, 200, 30}, frame, 40));
    // A frame drawn round the whole label would have its left edge in this strip; one round the
    // short centred text starts well to the right of x = 40.
    EXPECT_FALSE(area_has(image, {0, 0, 40, 30}, frame, 40));
}

TEST(TextEditor, PlaceholderBoxFollowsTheTextJustification)
{
    sonvia_test::use_kit_fonts();
    text_editor_t editor("e");
    editor.setSize(200, 40);
    editor.setFont(juce::Font(gui::c_kit_normal_family, 16.0f, juce::Font::plain));
    editor.padding_left = 10;
    editor.placeholder = "name";
    const int sw = juce::roundToInt(editor.getFont().getStringWidthFloat("name"));
    const int fh = 16;
    editor.text_justification = juce::Justification::centred;
    // The padding is taken off before centring, which leaves 200 - 10 = 190. For a text 40 wide, x
    // is 10 + 150 / 2 = 85, and y is (40 - 16) / 2 = 12.
    EXPECT_EQ(editor.text_box(), juce::Rectangle<int>(10 + (190 - sw) / 2, (40 - fh) / 2, sw, fh));
    editor.text_justification = juce::Justification::left;
    EXPECT_EQ(editor.text_box().getX(), 10);
    editor.text_justification = juce::Justification::centredBottom;
    EXPECT_EQ(editor.text_box().getY(), 40 - fh);
    editor.text_justification = juce::Justification::centredLeft; // no rule: empty box at (0, 0)
    EXPECT_EQ(editor.text_box(), juce::Rectangle<int>());

    const juce::Colour hint(0xffff8000);
    editor.placeholder_colour = hint;
    editor.setColour(juce::TextEditor::backgroundColourId, juce::Colour(0xff41444b));
    editor.text_justification = juce::Justification::centred;
    auto image = render(editor, "text_editor_placeholder");
    EXPECT_TRUE(area_has(image, editor.text_box(), hint, 30));
    editor.text_justification = juce::Justification::centredLeft;
    image = render(editor, "text_editor_placeholder_hidden");
    // The whole editor is searched because text_box() is empty for this justification, and
    // searching an empty area could not show whether the hint was drawn elsewhere.
    EXPECT_FALSE(area_has(image, editor.getLocalBounds(), hint, 30));
}

TEST(TextEditor, CopyParametersTakesTheTemplatesLook)
{
    text_editor_t tmpl("tmpl");
    tmpl.setBounds(3, 4, 150, 27);
    tmpl.setColour(juce::TextEditor::textColourId, juce::Colours::red);
    tmpl.text_justification = juce::Justification::centredTop;
    tmpl.setBorder(juce::BorderSize<int>(1, 27, 1, 26));
    tmpl.radius = 8.0f;
    tmpl.corner_mask = 3;
    tmpl.setEnabled(false);
    text_editor_t copy("copy");
    // A bit the template lacks shows that the masks are merged, not overwritten: 4 | 3 = 7.
    copy.corner_mask = 4;
    int changed = 0;
    copy.padding_changed = [&] { ++changed; };
    copy.copy_parameters(&tmpl);
    EXPECT_EQ(copy.getBounds(), tmpl.getBounds());
    EXPECT_EQ(copy.findColour(juce::TextEditor::textColourId), juce::Colours::red);
    EXPECT_EQ(copy.getJustificationType().getFlags(), juce::Justification::centredTop);
    // Both paddings match the left and right of the template's border, and the callback fires once
    // for the pair.
    EXPECT_EQ(copy.padding_left, 27);
    EXPECT_EQ(copy.padding_right, 26);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(copy.radius, 8.0f);
    EXPECT_EQ(copy.corner_mask, 7);
    EXPECT_TRUE(copy.isReadOnly());
}
} // namespace

TEST(TextEditor, ANoteKeepsItsOwnLinesSqueezedNoFurtherThanTheKitAllows)
{
    text_editor_t note("note");
    note.setMultiLine(true);
    note.setReadOnly(true);
    note.setFont(juce::Font(14.0f));
    const juce::String line = "a line of a note that is a little too wide";
    const float width = note.getFont().getStringWidthFloat(line);
    // A box about 5 % too narrow for the line, inside the border, indent and right edge.
    note.setSize(int(width * 0.95f) + 8, 100);
    note.setText("first\n" + line + "\nlast", false);
    // Three lines at height 14 take about 42 and four about 56, so passing 3.5 lines (49) shows
    // that the middle line has wrapped. Without that, the height check after keep_own_lines()
    // would prove nothing.
    ASSERT_GT(note.getTextHeight(), int(3.5f * note.getFont().getHeight())) << "wrapped before";

    note.keep_own_lines();
    const float scale = note.getFont().getHorizontalScale();
    EXPECT_LT(scale, 1.0f);
    EXPECT_GE(scale, 0.9f) << "no more squeezed than it takes";
    EXPECT_LT(note.getTextHeight(), int(3.5f * note.getFont().getHeight()) + note.getTopIndent());

    // A line far too wide: squeezed as far as the kit allows, then wrapped.
    note.setText("first\n" + line + " " + line + "\nlast", false);
    note.keep_own_lines();
    // Two copies of the line would need a scale of roughly a half, so the result stops exactly at
    // the lower limit.
    EXPECT_EQ(note.getFont().getHorizontalScale(), gui::c_min_text_scale);
}
