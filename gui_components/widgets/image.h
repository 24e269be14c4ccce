#pragma once
// The kit's static image with a click callback.

#include "gui_components/layout/component.h"

class image_t : public component_t
{
public:
    /// Centred placement; mouse presses on the image itself (not its children) go to on_click.
    explicit image_t(const juce::String& name);
    ~image_t() override;

    /// Loads the named resource of the bundle's table as the image. A name the table does not
    /// know logs and throws "image_t::add_image - file_name:<name> is wrong."; the previous image
    /// stays.
    void add_image(const char* resource_name);

    /// Takes the template's size (position kept), margins, block justification, mouse flags and
    /// a copy of its drawable. A template without a drawable is refused (logged and thrown)
    /// before anything changes; a null template does nothing.
    void copy_parameters(const image_t* tmpl);

    /// The image within the padded area, by placement, fully opaque.
    void paint(juce::Graphics& g) override;

    std::function<void(const juce::MouseEvent&)> on_click;
    mouse_listener_t click_listener;
    std::unique_ptr<juce::Drawable> image;
    int placement = juce::RectanglePlacement::centred;
};
