#pragma once
// The kit's text button: a juce::TextButton with the layout mix-in, colour sets for blinking and
// for the disabled state, and the shadow, border and focus fields the look-and-feel draws from.

#include "gui_components/layout/component.h"

#include <array>

class text_button_t : public juce::TextButton, public block_t, public juce::Timer
{
public:
    /// The button's text is its component name.
    text_button_t(const juce::String& name, const juce::String& tooltip = {});
    ~text_button_t() override;

    /// On: (re)starts the blink timer with period max(1, blink_period_ms); off: stops it. Either
    /// way the resting (phase 0) colours are shown at once.
    void start_blinking(bool on);

    /// Applies the colours of the current blink phase to the button's text and background colour
    /// ids for its toggle state, then flips the phase. reset starts again from phase 0.
    void paint_blinking_state(bool reset);

    void timerCallback() override;

    /// paint_fn when set, otherwise the normal button painting through the look-and-feel.
    void paint(juce::Graphics& g) override;

    /// Takes the template's look: its explicitly set text and button colours, block justification,
    /// font, corner style, size (position kept), border, margins, paddings (then padding_changed)
    /// and mouse flags. A null template does nothing.
    void copy_parameters(const text_button_t* tmpl);

    /// Colour "not set" marker of the colour tables below.
    static constexpr juce::uint32 unset_colour = 0x00FFFFFF;

    juce::Font button_font;
    /// {text colour, button colour}; [0] while disabled, [1] instead when disabled_follows_toggle
    /// is set and the button is on.
    std::array<std::array<juce::Colour, 2>, 2> disabled_colours;
    /// [phase][0 = button on, 1 = button off]
    std::array<std::array<juce::Colour, 2>, 2> blink_text_colours;
    std::array<std::array<juce::Colour, 2>, 2> blink_button_colours;
    juce::Colour focus_colour{unset_colour};
    juce::uint8 blink_phase = 0;
    int blink_period_ms = 500;
    std::shared_ptr<juce::DropShadow> shadow;
    float background_inset = 0.0f;
    int shadow_size = 0;
    float border_thickness = 0.0f;
    bool disabled_follows_toggle = false;
    juce::Colour border_colour{0};
};
