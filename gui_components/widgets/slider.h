#pragma once
// The kit's slider type: a juce::Slider with the layout mix-in, drawn by the kit's look-and-feel
// as a flat track with a round thumb.

#include "gui_components/layout/block.h"

class slider_t : public juce::Slider, public block_t
{
public:
    explicit slider_t(const juce::String& name = {}) : juce::Slider(name), block_t(this) {}

    /// Height of the track in pixels.
    int track_thickness = 0;
    /// Non-zero draws the track with round ends.
    int rounded_track = 0;
};
