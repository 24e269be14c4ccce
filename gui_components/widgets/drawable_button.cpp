/*
 * Builds an image button from raw image bytes and paints only the keyboard focus ring itself,
 * leaving the picture to the child that juce::DrawableButton keeps.
 */
#include "gui_components/widgets/drawable_button.h"

#include "gui_components/widgets/focus_ring.h"

drawable_button_t::drawable_button_t(const juce::String& name, juce::DrawableButton::ButtonStyle style)
    : juce::DrawableButton(name, style), block_t(this)
{
}

drawable_button_t::~drawable_button_t() = default;

void drawable_button_t::set_parameters(int width, int height, const void* data, size_t size,
                                       juce::DrawableButton::ButtonStyle)
{
    image = data != nullptr && size > 0
                ? std::shared_ptr<juce::Drawable>(juce::Drawable::createFromImageData(data, size))
                : nullptr;
    if (image != nullptr)
        setImages(image.get());
    // This also resets the position, so a button has to be placed after this call.
    setBounds(0, 0, width, height);
}

void drawable_button_t::paint(juce::Graphics& g)
{
    if (hasKeyboardFocus(true))
        gui::draw_focus_ring(g, *this, getWidth(), getHeight());
}
