#pragma once
// The kit's two-state image button with an optional caption. Like every switch of the windows it
// does not toggle itself: the owner's click handler flips the toggle state and then acts.

#include "gui_components/widgets/label.h"

#include <array>

class switch_button_t : public juce::Button, public block_t
{
public:
    /// Which face add_state_image replaces: 0 the on face, any other value the off face.
    enum state_image : int
    {
        image_on = 0,
        image_off = 1,
    };

    explicit switch_button_t(const juce::String& name);
    ~switch_button_t() override;

    /// Loads the named resource of the bundle's table as the on or off face. A name the table
    /// does not know logs and throws "switch_button_t::add_state_image - file_name:<name> is
    /// wrong."; the previous face stays.
    void add_state_image(state_image which, const char* resource_name);

    /// Replaces the caption by a new label "switch_button_label" with this text, text colour and
    /// font, placed inside the button by the justification flags and the button's paddings.
    void add_label(const juce::String& text, juce::Colour colour, const juce::Font& font, int justification_flags);

    /// Sizes the button (position kept) and its caption: the button's size less the paddings and
    /// less image_width in width.
    void setSize(int width, int height);

    /// Takes the template's bounds, faces, image size, background, margins, paddings, block
    /// justification and caption. A template without both faces is refused (logged and thrown)
    /// before anything changes; a null template does nothing.
    void copy_parameters(const switch_button_t* tmpl);

    /// The box the face is drawn in (see paintButton).
    juce::Rectangle<int> image_box() const;

    void paintButton(juce::Graphics& g, bool highlighted, bool down) override;

    int image_width = 0;
    int image_height = 0;
    juce::Colour no_fill_colour{0};
    /// on, off, on while disabled, off while disabled
    std::array<std::unique_ptr<juce::Drawable>, 4> state_images;
    std::shared_ptr<label_t> caption;
    int caption_justification = juce::Justification::centred;

private:
    void copy_paddings_to_caption();
};
