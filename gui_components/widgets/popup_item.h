#pragma once
// One row of a kit popup menu (popup_menu_t): a label with an optional block of extra content.

#include "gui_components/widgets/label.h"

class popup_item_t : public juce::PopupMenu::CustomComponent, public block_t
{
public:
    /// A row showing text; a hint row never shows the highlight colours. id is the row's menu
    /// item id. Darkgrey on white in JUCE's default font, left-justified, gap 8.
    popup_item_t(const juce::String& text, bool hint_row, int id);
    ~popup_item_t() override;

    /// The label's text and background colours, font and justification (each stored), then the
    /// label is sized to (text width in font + gap) x (font height + 4), keeping its position.
    void set_style(juce::Colour text, juce::Colour background, const juce::Font& font, int justification);

    /// Applies the highlight colours (white on black) or the row's own when the highlight changed.
    void paint(juce::Graphics& g) override;

    /// The label takes the row's size, keeping its position.
    void resized() override;

    /// Clears the highlight. Width: the last image_t child's width + gap, plus the text width +
    /// gap, or the given width when that is larger (the label then widens to it), plus 2.
    /// Height: the label's height.
    void getIdealSize(int& ideal_width, int& ideal_height) override;

    bool hint_row = false;
    bool shown_highlight = false;
    label_t label;
    int gap = 8;
    juce::Colour text_colour{juce::Colours::darkgrey};
    juce::Colour background_colour{juce::Colours::white};
    juce::Font font;
    int justification = juce::Justification::left;
    int id = 0;
};
