/*
 * Keeps the shown string, the font height and the hand-drawn decorations of a text field in step.
 * Text enters through setText with the prefix in front, and each change refits the font when an
 * autofit maximum is set. For typed changes the editor listens to itself, which
 * set_autofit_font_size switches on and off. Painting takes the position of placeholder and text
 * frame from text_box, which relies on the paddings matching the editor's border.
 */
#include "gui_components/widgets/text_editor.h"

#include "gui_components/widgets/text_measure.h"

#include <algorithm>

text_editor_t::text_editor_t(const juce::String& name, juce::juce_wchar password_char)
    : juce::TextEditor(name, password_char), block_t(this)
{
    setIndents(1, 1);
}

text_editor_t::~text_editor_t()
{
    if (listening_to_self)
        removeListener(this);
}

void text_editor_t::setText(const juce::String& text, bool notify)
{
    // getText keeps the prefix, so passing its result back in here adds the prefix twice: with
    // "#", "12" becomes "#12", then "##12".
    juce::TextEditor::setText(prefix.isEmpty() ? text : prefix + text, notify);
    // Called directly because a change with notify false does not reach textEditorTextChanged.
    adjust_font_size_height();
}

juce::String text_editor_t::getText() const
{
    return gui::text_from_prefix(juce::TextEditor::getText(), prefix);
}

void text_editor_t::set_autofit_font_size(float maximum)
{
    autofit_max_height = maximum;
    // The flag keeps registration and removal paired when the maximum changes from one non-zero
    // value to another.
    if (maximum != 0.0f && !listening_to_self)
    {
        addListener(this);
        listening_to_self = true;
    }
    else if (maximum == 0.0f && listening_to_self)
    {
        removeListener(this);
        listening_to_self = false;
    }
}

void text_editor_t::copy_parameters(const text_editor_t* tmpl)
{
    if (tmpl == nullptr)
        return;
    // findColour also resolves look-and-feel defaults, so after this the four colours are fixed on
    // this editor.
    for (auto id : {juce::TextEditor::textColourId, juce::TextEditor::backgroundColourId,
                    juce::TextEditor::highlightColourId, juce::TextEditor::highlightedTextColourId})
        setColour(id, tmpl->findColour(id));
    setFont(tmpl->getFont());
    text_justification = tmpl->text_justification;
    if (getJustificationType().getFlags() != text_justification)
    {
        setJustification(juce::Justification(text_justification));
        repaint();
    }
    setBounds(tmpl->getBounds());
    justification_t::justification = tmpl->justification_t::justification;
    copy_margins(*tmpl);
    // The radius depends on the low four mask bits only: mask 0x10 gives radius 0 but is still
    // merged into corner_mask.
    radius = (tmpl->corner_mask & 0xF) != 0 ? tmpl->radius : 0.0f;
    corner_mask = tmpl->corner_mask != 0 ? (tmpl->corner_mask | corner_mask) : 0;
    setMultiLine(tmpl->isMultiLine());
    const auto border = tmpl->getBorder();
    setBorder(border);
    // text_box subtracts the paddings, so they must follow the border just set. The argument order
    // is left, right, top, bottom.
    assign_paddings(border.getLeft(), border.getRight(), border.getTop(), border.getBottom());
    // A disabled template makes this editor read-only; the enabled state itself is not copied.
    setReadOnly(tmpl->isReadOnly() || !tmpl->isEnabled());
    bool on_self = true, on_children = true;
    tmpl->getInterceptsMouseClicks(on_self, on_children);
    setInterceptsMouseClicks(on_self, on_children);
}

void text_editor_t::keep_own_lines()
{
    // Laid out to fit, the note needs no scroll bar; one shown while an earlier text was taller
    // would narrow the lines and wrap them.
    setScrollbarsShown(false);
    juce::StringArray lines;
    lines.addLines(getText());
    // Starting from scale 1 keeps a repeated call from squeezing an already squeezed font further,
    // and lets a shorter text widen again.
    const auto font = getFont().withHorizontalScale(1.0f);
    // Less than one more line than the note has: none of its lines was wrapped. The editor's own
    // layout decides (its word wrap keeps a margin of its own), a step at a time.
    const float unwrapped = (float(lines.size()) + 0.5f) * font.getHeight() + float(getTopIndent());
    for (float scale = 1.0f;; scale -= 0.01f)
    {
        // Repeated subtraction of 0.01 is inexact, so the clamp makes the last step land on the
        // minimum itself.
        scale = std::max(scale, gui::c_min_text_scale);
        if (scale != getFont().getHorizontalScale())
            applyFontToAllText(font.withHorizontalScale(scale), true);
        // At the minimum scale the loop ends even if a line still wraps.
        if (float(getTextHeight()) < unwrapped || scale <= gui::c_min_text_scale)
            return;
    }
}

void text_editor_t::adjust_font_size_height()
{
    // Height 0 means no autofit or nothing to measure, and an unchanged height skips the re-layout
    // below.
    const float h = gui::autofit_height(getFont(), getText(), autofit_max_height, padded(getLocalBounds()).getWidth());
    if (h > 0.0f && h != getFont().getHeight())
    {
        const auto font = getFont().withHeight(h);
        setFont(font);
        // setFont covers text inserted later; the text already in the editor needs this call.
        applyFontToAllText(font, true);
        applyColourToAllText(findColour(juce::TextEditor::textColourId), true);
        setCaretPosition(getCaretPosition()); // keeps the caret in view after the re-layout
        repaint();
    }
}

juce::Rectangle<int> text_editor_t::text_box() const
{
    const auto text = getText();
    const auto shown = text.isEmpty() ? placeholder : text;
    if (shown.isEmpty())
        return {};
    const int sw = juce::roundToInt(getFont().getStringWidthFloat(shown));
    const int fh = static_cast<int>(getFont().getHeight());
    const int aw = getWidth() - padding_left - padding_right;
    const int ah = getHeight() - padding_top - padding_bottom;
    // With width 100, paddings 4 and 6 and a text 40 wide, aw is 90 and x is 4 + 25 = 29. A text
    // wider than the area gives a negative offset, so it overhangs both sides.
    const int x_centre = padding_left + (aw - sw) / 2;
    const int y_centre = padding_top + (ah - fh) / 2;
    // The flags are compared as a whole value, so a combination such as centredLeft does not match
    // left and gets the empty box.
    switch (text_justification)
    {
    case juce::Justification::left:
        return {padding_left, y_centre, sw, fh};
    case juce::Justification::topLeft:
        return {padding_left, padding_top, sw, fh};
    case juce::Justification::centredTop:
        return {x_centre, padding_top, sw, fh};
    case juce::Justification::centredBottom:
        return {x_centre, padding_top + ah - fh, sw, fh};
    case juce::Justification::centred:
        return {x_centre, y_centre, sw, fh};
    default:
        return {0, 0, 0, 0};
    }
}

void text_editor_t::paint(juce::Graphics& g)
{
    juce::TextEditor::paint(g);
}

// Replaces JUCE's version without calling it, so the look-and-feel outline is requested here and
// JUCE's own empty-text hint is not drawn.
void text_editor_t::paintOverChildren(juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    getLookAndFeel().drawTextEditorOutline(g, w, h, *this);

    const auto text = getText();
    const auto shown = text.isEmpty() ? placeholder : text;
    const auto box = text_box();
    const auto outline_colour = findColour(juce::TextEditor::outlineColourId);

    if (outline)
    {
        g.setColour(outline_colour);
        // A stroke is centred on its path, so the inset of 1 keeps a thickness of up to 2 inside
        // the component.
        g.strokePath(
            get_outline_path(juce::Rectangle<float>(1.0f, 1.0f, float(std::max(0, w - 2)), float(std::max(0, h - 2))),
                             outline_radius, false),
            juce::PathStrokeType(outline_thickness));
    }
    if (placeholder.isNotEmpty() && text.isEmpty())
    {
        g.setColour(placeholder_colour);
        g.setFont(getFont());
        g.drawText(placeholder, box, juce::Justification(text_justification), true);
    }
    if (text_frame && shown.isNotEmpty())
    {
        const int sw = juce::roundToInt(getFont().getStringWidthFloat(shown));
        const int fh = static_cast<int>(getFont().getHeight());
        g.setColour(outline_colour);
        g.strokePath(
            get_outline_path(juce::Rectangle<float>(float(box.getX() - 2), float(box.getY()), float(sw + 4), float(fh)),
                             text_frame_radius, false),
            juce::PathStrokeType(text_frame_thickness));
    }
}

void text_editor_t::focusGained(juce::Component::FocusChangeType type)
{
    // Runs before JUCE's own focus handling, so the callback must not delete the editor.
    if (on_focus)
        on_focus(type);
    juce::TextEditor::focusGained(type);
}

void text_editor_t::textEditorTextChanged(juce::TextEditor&)
{
    adjust_font_size_height();
}
