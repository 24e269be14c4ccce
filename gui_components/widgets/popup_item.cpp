/*
 * Lays out and recolours one menu row through its label, which does the drawing. set_style stores
 * the normal look and measures the label, getIdealSize derives the row's size from it, and paint
 * only swaps the label's colours when the highlight flips.
 */
#include "gui_components/widgets/popup_item.h"

#include "gui_components/widgets/image.h"

popup_item_t::popup_item_t(const juce::String& text, bool hint, int item_id)
    : juce::PopupMenu::CustomComponent(true), block_t(this), hint_row(hint), label({}, text), id(item_id)
{
    set_style(text_colour, background_colour, font, justification);
}

popup_item_t::~popup_item_t() = default;

void popup_item_t::set_style(juce::Colour text, juce::Colour background, const juce::Font& f, int just)
{
    label.setColour(juce::Label::textColourId, text);
    label.setColour(juce::Label::backgroundColourId, background);
    text_colour = text;
    background_colour = background;
    if (label.getFont() != f)
        label.setFont(f);
    font = f;
    if (label.getJustificationType().getFlags() != just)
        label.setJustificationType(just);
    justification = just;
    // The font must be stored first because it measures the text: 50 pixels of text at font height
    // 15 with gap 8 gives 58 x 19.
    label.setSize(font.getStringWidth(label.getText()) + gap, static_cast<int>(font.getHeight() + 4.0f));
}

void popup_item_t::paint(juce::Graphics&)
{
    const bool highlighted = isItemHighlighted();
    if (highlighted == shown_highlight)
        return;
    shown_highlight = highlighted;
    const bool show = highlighted && !hint_row;
    label.setColour(juce::Label::textColourId, show ? juce::Colours::white : text_colour);
    label.setColour(juce::Label::backgroundColourId, show ? juce::Colours::black : background_colour);
}

void popup_item_t::resized()
{
    label.setSize(getWidth(), getHeight());
}

void popup_item_t::getIdealSize(int& ideal_width, int& ideal_height)
{
    setHighlighted(false);
    int w = 0;
    for (auto* child : getChildren())
        if (auto* picture = dynamic_cast<image_t*>(child))
            w = gap + picture->getWidth();
    w += font.getStringWidth(label.getText()) + gap;
    ideal_height = label.getHeight();
    // With a 16 pixel picture and 50 pixels of text, w is 8 + 16 + 50 + 8 = 82: an incoming width
    // of 0 returns 84, one of 100 returns 102.
    if (ideal_width < w)
        ideal_width = w;
    else
    {
        label.setSize(ideal_width, label.getHeight());
        w = ideal_width;
    }
    ideal_width = w + 2;
}
