#pragma once
// The kit's plain containers and its mouse-event forwarder.

#include "gui_components/layout/block.h"

/// The plain container of rows, columns, panels and layers: a juce::Component that lays out its
/// children with its block part and paints its background (or its paint_fn).
class component_t : public juce::Component, public block_t
{
public:
    explicit component_t(const juce::String& name = {});

    /// paint_fn when set; otherwise bg_colour in the block's rounded outline (nothing when 0).
    void paint(juce::Graphics& g) override;
};

/// A scrolling container; the look-and-feel draws its scroll thumb with the two members below.
class viewport_t : public juce::Viewport, public block_t
{
public:
    explicit viewport_t(const juce::String& name = {});

    juce::Colour thumb_outline_colour{0};
    float thumb_radius = 4.0f;
};

/// Turns the mouse events of the component it is registered on into callbacks. Never shown: a
/// widget adds one as a mouse listener of itself (not of its children).
class mouse_listener_t : public component_t
{
public:
    using handler_fn = std::function<void(const juce::MouseEvent&)>;

    handler_fn on_mouse_down;
    handler_fn on_mouse_up;
    handler_fn on_mouse_drag;
    handler_fn on_mouse_double_click;

    void mouseMove(const juce::MouseEvent&) override {}
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void mouseDoubleClick(const juce::MouseEvent& e) override;
};
