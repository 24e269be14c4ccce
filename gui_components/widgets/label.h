#pragma once
// The kit's text label: a juce::Label with the layout mix-in, a fixed prefix, a placeholder, an
// optional outline and text frame, autofit and a click callback.

#include "gui_components/layout/component.h"

/// Side argument of label_t::set_padding; any other value acts as left.
enum side_e : int
{
    side_left = 0,
    side_right = 1,
    side_top = 2,
};

class label_t : public juce::Label, public block_t, public juce::Label::Listener
{
public:
    /// Overlay, centred; a text too wide for the label is squeezed down to gui::c_min_text_scale
    /// before it is cut; padding_left and border left 5; mouse presses on the label itself go to
    /// on_click.
    label_t(const juce::String& name, const juce::String& text);
    ~label_t() override;

    /// Shows prefix + text (or just text without a prefix), without notifying listeners, then
    /// refits the font when autofit is on.
    void setText(const juce::String& text, juce::NotificationType notification = juce::dontSendNotification);

    /// The shown text from the first occurrence of prefix on (prefix included); the whole text
    /// when there is no prefix or it does not occur.
    juce::String getText(bool unused = false) const;

    /// One padding and the matching side of the label border (see side_e). Repaints when the
    /// border changed; padding_changed is not called.
    void set_padding(side_e side, int value);

    /// All four paddings, then padding_changed; the border follows (top, left, bottom, right).
    void set_padding(int left, int right, int top, int bottom);

    /// Autofit maximum font height; 0 turns autofit off. Takes effect at the next text change.
    void set_autofit_font_size(float maximum);

    /// Takes the template's look: colours, font, text justification, size (position kept),
    /// corner style, block justification, margins, horizontal scale, border (and paddings), mouse
    /// flags and always-on-top. A null template does nothing.
    void copy_parameters(const label_t* tmpl);

    /// Shrinks the font so the text fits the width between the paddings, never above the autofit
    /// maximum; nothing while autofit is off or the text is empty.
    void adjust_font_size_height();

    /// The area the text is laid out in: the local bounds minus the paddings.
    juce::Rectangle<int> text_area() const { return padded(getLocalBounds()); }

    void paint(juce::Graphics& g) override;
    void paintOverChildren(juce::Graphics& g) override;
    void labelTextChanged(juce::Label*) override;

    std::function<void(const juce::MouseEvent&)> on_click;
    juce::String prefix;
    juce::String placeholder;
    juce::Colour placeholder_colour{0};
    float text_frame_radius = 0.0f;
    float text_frame_thickness = 0.0f;
    bool text_frame = false;
    bool outline = false;
    float outline_radius = 0.0f;
    float outline_thickness = 0.0f;
    float autofit_max_height = 0.0f;
    mouse_listener_t click_listener;

private:
    bool listening_to_self = false;
};
