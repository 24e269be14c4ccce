/*
 * Draws a toggle button from a set of state images, with an optional caption beside the image.
 * Slots 0 and 1 of state_images hold the on and off faces, 2 and 3 their disabled versions;
 * paintButton picks one and image_box places it. setSize gives the caption the width that paddings
 * and image leave over, so changes to these reach the caption's size only through another setSize.
 * copy_parameters clones a template button, images included.
 */
#include "gui_components/widgets/switch_button.h"

#include "gui_components/layout/misuse.h"
#include "gui_components/widgets/named_resource.h"

namespace
{
std::unique_ptr<juce::Drawable> copy_of(const std::unique_ptr<juce::Drawable>& d)
{
    return d != nullptr ? d->createCopy() : nullptr;
}
} // namespace

switch_button_t::switch_button_t(const juce::String& name) : juce::Button(name), block_t(this)
{
    padding_changed = [this] { copy_paddings_to_caption(); };
}

switch_button_t::~switch_button_t()
{
    // The callback reads caption, so it is dropped before the members are destroyed.
    padding_changed = nullptr;
}

void switch_button_t::copy_paddings_to_caption()
{
    if (caption == nullptr)
        return;
    caption->margin_left = padding_left;
    caption->margin_right = padding_right;
    caption->margin_top = padding_top;
    caption->margin_bottom = padding_bottom;
}

void switch_button_t::add_state_image(state_image which, const char* resource_name)
{
    auto drawable = gui::load_named_drawable(resource_name, "switch_button_t::add_state_image - file_name:");
    // Data that is no image gives a null drawable, which empties the slot, and paintButton then
    // draws no face for that state.
    state_images[which == image_on ? 0 : 1] = std::move(drawable);
    repaint();
}

void switch_button_t::add_label(const juce::String& text, juce::Colour colour, const juce::Font& font, int flags)
{
    if (caption != nullptr)
        remove_child_block(caption.get());
    caption = std::make_shared<label_t>("switch_button_label", juce::String());
    caption->setText(text);
    caption->setColour(juce::Label::textColourId, colour);
    caption->setFont(font);
    // The button's size stays the same; the call is made to size the new caption.
    setSize(getWidth(), getHeight());
    caption->justification_t::justification = flags;
    caption_justification = flags;
    copy_paddings_to_caption();
    add_child_block(std::static_pointer_cast<block_t>(caption));
}

void switch_button_t::setSize(int width, int height)
{
    juce::Button::setSize(width, height);
    if (caption == nullptr)
        return;
    // Negative paddings count as 0. A button 200 wide with paddings of 10 on both sides and a 30
    // wide image leaves 150 for the caption.
    const int w = getWidth() - std::max(0, padding_left) - std::max(0, padding_right) - image_width;
    const int h = getHeight() - std::max(0, padding_top) - std::max(0, padding_bottom);
    caption->juce::Label::setSize(std::max(0, w), std::max(0, h));
    copy_paddings_to_caption();
}

void switch_button_t::copy_parameters(const switch_button_t* tmpl)
{
    if (tmpl == nullptr)
        return;
    // Checked before anything is copied, so the thrown error leaves this button unchanged.
    if (tmpl->state_images[0] == nullptr || tmpl->state_images[1] == nullptr)
        helper::report_misuse(
            "switch_button_t::copy_parameters - the template has no on or off image, component name: " +
            tmpl->getName().toStdString());
    setBounds(tmpl->getBounds());
    caption_justification = tmpl->caption_justification;
    // The on and off images are replaced in every case; a disabled image is replaced only if the
    // template has one, otherwise this button keeps its own.
    for (size_t i = 0; i < state_images.size(); ++i)
        if (i < 2 || tmpl->state_images[i] != nullptr)
            state_images[i] = copy_of(tmpl->state_images[i]);
    image_width = tmpl->image_width;
    image_height = tmpl->image_height;
    bg_colour = tmpl->bg_colour;
    copy_margins(*tmpl);
    copy_paddings(*tmpl);
    justification_t::justification = tmpl->justification_t::justification;
    // Comes after the image width and paddings are copied, because add_label sizes the caption
    // from them.
    if (tmpl->caption != nullptr)
        add_label(tmpl->caption->getText(), tmpl->caption->findColour(juce::Label::textColourId),
                  tmpl->caption->getFont(), tmpl->caption_justification);
    copy_paddings_to_caption();
    repaint();
}

juce::Rectangle<int> switch_button_t::image_box() const
{
    auto box = padded(getLocalBounds());
    // The image sits at the end opposite the caption's text: for a box at x 10, 180 wide, a 30
    // wide image starts at 10 + 180 - 30 = 160, or at 0 with a right-justified caption. A width of
    // 0 keeps the whole box.
    if (image_width > 0 && image_width < box.getWidth())
    {
        const int x =
            caption_justification == juce::Justification::right ? 0 : box.getX() + box.getWidth() - image_width;
        box = {x, box.getY(), image_width, box.getHeight()};
    }
    // Centres vertically: a 20 high image in a 40 high box moves down by 10.
    if (image_height > 0 && image_height < box.getHeight())
        box = {box.getX(), box.getY() + (box.getHeight() - image_height) / 2, box.getWidth(), image_height};
    return box;
}

void switch_button_t::paintButton(juce::Graphics& g, bool, bool)
{
    if (bg_colour != no_fill_colour)
    {
        g.setColour(bg_colour);
        g.fillPath(get_outline_path(juce::Rectangle<int>(), -1.0f, false));
    }
    const bool disabled = !isEnabled();
    float opacity = disabled ? 0.5f : 0.9f;
    if (hasKeyboardFocus(false))
        opacity = 1.0f;

    const bool on = getToggleState();
    const juce::Drawable* face = state_images[on ? 0 : 1].get();
    const juce::Drawable* disabled_face = state_images[on ? 2 : 3].get();
    // A disabled button that is on uses slot 2 at opacity 0.9, overriding the values chosen above;
    // with slot 2 empty it falls back to slot 0, dimmed to 0.5 unless focused.
    if (disabled && disabled_face != nullptr)
    {
        face = disabled_face;
        opacity = 0.9f;
    }
    if (face != nullptr)
        face->drawWithin(g, image_box().toFloat(), juce::RectanglePlacement::centred, opacity);
}
