#pragma once
// The kit's image button.

#include "gui_components/layout/component.h"

class drawable_button_t : public juce::DrawableButton, public block_t
{
public:
    explicit drawable_button_t(const juce::String& name,
                               juce::DrawableButton::ButtonStyle style = juce::DrawableButton::ImageFitted);
    ~drawable_button_t() override;

    /// Makes the normal image from image data (SVG or PNG bytes), places the button at (0, 0)
    /// with the given size. Data that is no image leaves the button without an image. The style
    /// argument is not used.
    void set_parameters(int width, int height, const void* data, size_t size,
                        juce::DrawableButton::ButtonStyle style = juce::DrawableButton::ImageFitted);

    /// Only the focus ring, while the button or a child has keyboard focus; the image is the
    /// drawable button's own child.
    void paint(juce::Graphics& g) override;

    std::shared_ptr<juce::Drawable> image;
};
