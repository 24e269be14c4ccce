/*
 * Blinking works by rewriting the button's own JUCE colour ids: start_blinking paints phase 0 at
 * once, then each timer tick paints the other phase from the blink tables. The phase counter is
 * the only state the steps share. copy_parameters leaves those tables and the timer alone.
 */
#include "gui_components/widgets/text_button.h"

text_button_t::text_button_t(const juce::String& name, const juce::String& tooltip)
    : juce::TextButton(name, tooltip), block_t(this)
{
    const juce::Colour unset(unset_colour);
    // A default juce::Colour is 0x00000000, which differs from the marker 0x00FFFFFF, so the
    // entries must be filled here to count as not set.
    for (auto* table : {&disabled_colours, &blink_text_colours, &blink_button_colours})
        for (auto& pair : *table)
            pair = {unset, unset};
}

text_button_t::~text_button_t()
{
    // The colour tables are destroyed before the Timer base, so the callbacks must end here.
    stopTimer();
}

void text_button_t::start_blinking(bool on)
{
    if (on)
        startTimer(std::max(1, blink_period_ms));
    else
        stopTimer();
    // This leaves blink_phase at 1, so the first tick shows phase 1.
    paint_blinking_state(true);
}

void text_button_t::paint_blinking_state(bool reset)
{
    if (reset)
        blink_phase = 0;
    const bool on = getToggleState();
    const int state = on ? 0 : 1;
    setColour(on ? juce::TextButton::textColourOnId : juce::TextButton::textColourOffId,
              blink_text_colours[blink_phase & 1][state]);
    setColour(on ? juce::TextButton::buttonOnColourId : juce::TextButton::buttonColourId,
              blink_button_colours[blink_phase & 1][state]);
    blink_phase = static_cast<juce::uint8>(1 - (blink_phase & 1));
}

void text_button_t::timerCallback()
{
    paint_blinking_state(false);
}

void text_button_t::paint(juce::Graphics& g)
{
    if (paint_fn)
        paint_fn(g);
    else
        juce::TextButton::paint(g);
}

void text_button_t::copy_parameters(const text_button_t* tmpl)
{
    if (tmpl == nullptr)
        return;
    for (auto id : {juce::TextButton::textColourOffId, juce::TextButton::buttonColourId,
                    juce::TextButton::textColourOnId, juce::TextButton::buttonOnColourId})
        if (tmpl->isColourSpecified(id))
            setColour(id, tmpl->findColour(id));
    justification_t::justification = tmpl->justification_t::justification;
    button_font = tmpl->button_font;
    radius = tmpl->corner_mask != 0 ? tmpl->radius : 0.0f;
    // Corners add up: template mask 3 over own mask 4 gives 7, while a template mask of 0 clears
    // them.
    corner_mask = tmpl->corner_mask != 0 ? (tmpl->corner_mask | corner_mask) : 0;
    setSize(tmpl->getWidth(), tmpl->getHeight());
    border_thickness = tmpl->border_thickness;
    border_colour = tmpl->border_colour;
    copy_margins(*tmpl);
    copy_paddings(*tmpl);
    bool on_self = true, on_children = true;
    tmpl->getInterceptsMouseClicks(on_self, on_children);
    setInterceptsMouseClicks(on_self, on_children);
}
