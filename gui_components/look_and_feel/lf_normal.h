#pragma once
// The kit's look-and-feel. Each plug-in window owns one and makes it its own, so every component
// of the window inherits it.
//
// Every override first checks the concrete kit type of the component it is asked to draw
// (text_button_t, text_editor_t, combobox_t, slider_t, a scroll bar of a viewport_t) and draws it
// from the widget's own styling: its rounded outline, corner mask, paddings, border, shadow and
// focus fields. Any other component gets the standard juce::LookAndFeel_V4 drawing, so plain JUCE
// components inside a kit window still look as JUCE draws them.
//
// Popup menus: when a kit combo box opens its popup, the look-and-feel remembers that box
// (current_combo) and, from then on, draws every popup menu it is asked to draw in that box's
// background, text colour and font with 22-pixel rows, until a plain juce::ComboBox opens one.
//
// Colour "not set" marker of the kit's colour fields: juce::Colours::transparentWhite.
// Message thread only.

#include "gui_components/widgets/combobox.h"

class lf_normal_t : public juce::LookAndFeel_V4
{
public:
    /// Registers the kit's embedded typefaces (once per process) so that the fonts a window makes
    /// after building its look-and-feel find them by name.
    lf_normal_t();
    ~lf_normal_t() override;

    /// Inside a viewport_t: the rounded thumb only (thumb_radius, thumb_outline_colour), lighter
    /// while the mouse is over the bar; no track.
    void drawScrollbar(juce::Graphics&, juce::ScrollBar&, int x, int y, int width, int height, bool vertical,
                       int thumb_start, int thumb_size, bool mouse_over, bool mouse_down) override;

    /// text_button_t: its button (or button-on) colour, or its disabled colour, in its outline
    /// inside max(ceil(background_inset), shadow_size); its shadow, border and focus ring.
    void drawButtonBackground(juce::Graphics&, juce::Button&, const juce::Colour& colour, bool highlighted,
                              bool pressed) override;

    /// text_button_t: its text colour (or disabled text colour), shaded while highlighted or
    /// pressed, in button_font, centred inside the paddings, one line, squeezed down to
    /// gui::c_min_text_scale before it ends in an ellipsis.
    void drawButtonText(juce::Graphics&, juce::TextButton&, bool highlighted, bool pressed) override;

    /// An editor that a label_t opens for in-place editing takes the label's padded area and
    /// justification; a text_editor_t is filled in its outline with its background colour.
    void fillTextEditorBackground(juce::Graphics&, int width, int height, juce::TextEditor&) override;

    /// Nothing: kit editors draw their own outline.
    void drawTextEditorOutline(juce::Graphics&, int width, int height, juce::TextEditor&) override;

    void drawPopupMenuBackground(juce::Graphics&, int width, int height) override;
    void drawPopupMenuItem(juce::Graphics&, const juce::Rectangle<int>& area, bool separator, bool active,
                           bool highlighted, bool ticked, bool has_sub_menu, const juce::String& text,
                           const juce::String& shortcut, const juce::Drawable* icon,
                           const juce::Colour* text_colour) override;
    juce::Font getPopupMenuFont() override;
    void getIdealPopupMenuItemSize(const juce::String& text, bool separator, int standard_height, int& ideal_width,
                                   int& ideal_height) override;

    void drawComboBox(juce::Graphics&, int width, int height, bool button_down, int button_x, int button_y,
                      int button_w, int button_h, juce::ComboBox&) override;
    juce::Font getComboBoxFont(juce::ComboBox&) override;
    /// JUCE's label, squeezed horizontally down to gui::c_min_text_scale before it is cut.
    juce::Label* createComboBoxTextBox(juce::ComboBox&) override;
    void positionComboBoxText(juce::ComboBox&, juce::Label&) override;
    /// Remembers the box whose popup opens (nothing for a plain juce::ComboBox).
    juce::PopupMenu::Options getOptionsForComboBoxPopupMenu(juce::ComboBox&, juce::Label&) override;
    void drawComboBoxTextWhenNothingSelected(juce::Graphics&, juce::ComboBox&, juce::Label&) override;

    void drawLinearSlider(juce::Graphics&, int x, int y, int width, int height, float position, float minimum,
                          float maximum, juce::Slider::SliderStyle, juce::Slider&) override;
    juce::Slider::SliderLayout getSliderLayout(juce::Slider&) override;

    /// Half the width of the tab bar.
    int getTabButtonBestWidth(juce::TabBarButton&, int depth) override;

    /// The kit combo box whose popup opened last; cleared when that box is destroyed.
    juce::Component::SafePointer<combobox_t> current_combo;
};
