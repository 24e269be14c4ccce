/*
 * Draws a text label with an optional prefix, placeholder, outline and text frame, and can shrink
 * its font to fit the width. The stored text includes the prefix. The paddings, which lay out the
 * painted text, and the juce::Label border are set together so that both describe the same area.
 * The font is refitted directly after setText and, while autofit is on, through the label
 * listening to itself for other text changes. Background and text are painted first; the outline,
 * placeholder and frame go on top.
 */
#include "gui_components/widgets/label.h"

#include "gui_components/widgets/text_measure.h"

#include <algorithm>
#include <cmath>

label_t::label_t(const juce::String& name, const juce::String& text) : juce::Label(name, text), block_t(this)
{
    setMinimumHorizontalScale(gui::c_min_text_scale);
    padding_left = 5;
    // BorderSize takes top, left, bottom, right, so the 5 is the left side and matches
    // padding_left.
    setBorderSize(juce::BorderSize<int>(0, 5, 0, 0));
    addMouseListener(&click_listener, false);
    click_listener.on_mouse_down = [this](const juce::MouseEvent& e)
    {
        if (on_click)
            on_click(e);
    };
}

label_t::~label_t()
{
    // Both registrations end here, while the members and the juce::Label base still exist.
    removeMouseListener(&click_listener);
    if (listening_to_self)
        removeListener(this);
}

void label_t::setText(const juce::String& text, juce::NotificationType)
{
    juce::Label::setText(prefix.isEmpty() ? text : prefix + text, juce::dontSendNotification);
    // The silent change above does not reach labelTextChanged, so the fit has to be run here.
    adjust_font_size_height();
}

juce::String label_t::getText(bool) const
{
    return gui::text_from_prefix(juce::Label::getText(false), prefix);
}

void label_t::set_padding(side_e side, int value)
{
    auto border = getBorderSize();
    switch (side)
    {
    case side_right:
        padding_right = value;
        border.setRight(value);
        break;
    case side_top:
        padding_top = value;
        border.setTop(value);
        break;
    default:
        padding_left = value;
        border.setLeft(value);
        break;
    }
    // Compared with the live border, so setting the same value again costs no repaint.
    if (border != getBorderSize())
    {
        setBorderSize(border);
        repaint();
    }
}

void label_t::set_padding(int left, int right, int top, int bottom)
{
    assign_paddings(left, right, top, bottom);
    // The order differs from this method's own left, right, top, bottom.
    const juce::BorderSize<int> border(top, left, bottom, right);
    if (border != getBorderSize())
    {
        setBorderSize(border);
        repaint();
    }
}

void label_t::set_autofit_font_size(float maximum)
{
    autofit_max_height = maximum;
    // Only a step between zero and non-zero changes the registration: going from 12 to 14 keeps
    // the existing one, and the flag prevents removing a listener that was never added.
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

void label_t::copy_parameters(const label_t* tmpl)
{
    if (tmpl == nullptr)
        return;
    setColour(juce::Label::textColourId, tmpl->findColour(juce::Label::textColourId));
    setColour(juce::Label::backgroundColourId, tmpl->findColour(juce::Label::backgroundColourId));
    if (tmpl->getFont() != getFont())
    {
        setFont(tmpl->getFont());
        repaint();
    }
    if (tmpl->getJustificationType() != getJustificationType())
    {
        setJustificationType(tmpl->getJustificationType());
        repaint();
    }
    setSize(tmpl->getWidth(), tmpl->getHeight());
    radius = tmpl->corner_mask != 0 ? tmpl->radius : 0.0f;
    // Corner bits add up, so mask 4 in the template and 1 here give 5; a template mask of 0 clears
    // them and the radius.
    corner_mask = tmpl->corner_mask != 0 ? (tmpl->corner_mask | corner_mask) : 0;
    justification_t::justification = tmpl->justification_t::justification;
    copy_margins(*tmpl);
    if (tmpl->getMinimumHorizontalScale() != getMinimumHorizontalScale())
    {
        setMinimumHorizontalScale(tmpl->getMinimumHorizontalScale());
        repaint();
    }
    const auto border = tmpl->getBorderSize();
    setBorderSize(border);
    // The paddings come from the template's border, not from its own paddings, so border and
    // paddings agree in this label afterwards.
    assign_paddings(border.getLeft(), border.getRight(), border.getTop(), border.getBottom());
    bool on_self = true, on_children = true;
    tmpl->getInterceptsMouseClicks(on_self, on_children);
    setInterceptsMouseClicks(on_self, on_children);
    setAlwaysOnTop(tmpl->isAlwaysOnTop());
}

void label_t::adjust_font_size_height()
{
    const float h = gui::autofit_height(getFont(), getText(), autofit_max_height, padded(getLocalBounds()).getWidth());
    // A result of 0 means there is nothing to fit. The second test avoids a font change and
    // repaint when the height is already right.
    if (h > 0.0f && h != getFont().getHeight())
    {
        setFont(getFont().withHeight(h));
        repaint();
    }
}

void label_t::labelTextChanged(juce::Label*)
{
    adjust_font_size_height();
}

void label_t::paint(juce::Graphics& g)
{
    g.setColour(findColour(juce::Label::backgroundColourId));
    g.fillPath(get_outline_path(juce::Rectangle<int>(), -1.0f, false));
    // While editing, the text editor shows the text; painting it here as well would show it twice.
    if (isBeingEdited())
        return;

    const float factor = isEnabled() ? 1.0f : 0.5f;
    const auto colour = findColour(juce::Label::textColourId);
    // A disabled label is drawn at half alpha: 255 * 0.5 = 127.5, which rounds to 128.
    const int alpha = std::min(255, static_cast<int>(std::lround(colour.getAlpha() * factor)));
    g.setColour(colour.withAlpha(static_cast<juce::uint8>(alpha)));
    g.setFont(getFont());
    const auto area = text_area();
    const float font_height = getFont().getHeight();
    // As many whole lines as fit: height 40 with a font height of 15 gives 2. An area lower than
    // one line still gets 1.
    const int lines = std::max(1, font_height > 0.0f ? static_cast<int>(area.getHeight() / font_height) : 1);
    g.drawFittedText(juce::Label::getText(false), area, getJustificationType(), lines, getMinimumHorizontalScale());
}

void label_t::paintOverChildren(juce::Graphics& g)
{
    const auto area = text_area();
    const int x = area.getX(), y = area.getY(), w = area.getWidth(), h = area.getHeight();
    const auto outline_colour = findColour(juce::Label::outlineColourId);

    if (outline)
    {
        g.setColour(outline_colour);
        // One pixel wider than the text area on the left and on the right, with the height
        // unchanged.
        g.strokePath(get_outline_path(juce::Rectangle<float>(float(x - 1), float(y), float(w + 2), float(h)),
                                      outline_radius, false),
                     juce::PathStrokeType(outline_thickness));
    }

    const auto text = getText();
    // After setText with a prefix the text is never empty, since it holds at least the prefix, so
    // no placeholder shows then.
    if (placeholder.isNotEmpty() && text.isEmpty())
    {
        g.setColour(placeholder_colour);
        g.setFont(getFont());
        g.drawFittedText(placeholder, area, getJustificationType(), 1, gui::c_min_text_scale);
    }

    if (text_frame && !isBeingEdited())
    {
        const auto shown = text.isEmpty() ? placeholder : text;
        if (shown.isNotEmpty())
        {
            const int sw = juce::roundToInt(getFont().getStringWidthFloat(shown));
            // For w = 100 and a text width of 40, big_w is 101. A centred frame is 43 wide and
            // starts at x - 1 + (101 - 43) / 2 = x + 28; a left one starts at x - 1.
            const int big_w = std::max(0, w) + 1;
            const int frame_h = std::max(0, h - 4);
            juce::Rectangle<int> frame;
            // The flags are compared as a whole, so a combination such as centredLeft matches
            // neither case and gets the full-width frame.
            const int just = getJustificationType().getFlags();
            if (just == juce::Justification::left)
                frame = {x - 1, y + 2, sw + 3, frame_h};
            else if (just == juce::Justification::centred)
                frame = {x - 1 + (big_w - (sw + 3)) / 2, y + 2, sw + 3, frame_h};
            else
                frame = {x - 1, y + 2, big_w, frame_h};
            g.setColour(outline_colour);
            g.strokePath(get_outline_path(frame.toFloat(), text_frame_radius, false),
                         juce::PathStrokeType(text_frame_thickness));
        }
    }
}
