/*
 * Paints the kit containers' backgrounds and passes mouse events to whichever callbacks are set.
 * Placing children is left to the block part, which receives the component itself as its owner.
 */
#include "gui_components/layout/component.h"

component_t::component_t(const juce::String& name) : juce::Component(name), block_t(this) {}

void component_t::paint(juce::Graphics& g)
{
    if (paint_fn)
    {
        paint_fn(g);
        return;
    }
    // The whole ARGB value is tested, so a transparent colour with non-zero RGB still reaches
    // fillPath.
    if (bg_colour.getARGB() == 0)
        return;
    g.setColour(bg_colour);
    g.fillPath(get_outline_path(juce::Rectangle<int>(), -1.0f, false));
}

viewport_t::viewport_t(const juce::String& name) : juce::Viewport(name), block_t(this) {}

void mouse_listener_t::mouseDown(const juce::MouseEvent& e)
{
    if (on_mouse_down)
        on_mouse_down(e);
}

void mouse_listener_t::mouseDrag(const juce::MouseEvent& e)
{
    if (on_mouse_drag)
        on_mouse_drag(e);
}

void mouse_listener_t::mouseUp(const juce::MouseEvent& e)
{
    if (on_mouse_up)
        on_mouse_up(e);
}

void mouse_listener_t::mouseDoubleClick(const juce::MouseEvent& e)
{
    if (on_mouse_double_click)
        on_mouse_double_click(e);
}
