/*
 * Draws the kit's own buttons, combo boxes, sliders, editors and scroll thumbs from the style
 * values those widgets carry. A drawing method first casts the JUCE control to its kit type and,
 * where the cast fails, usually hands the call to the JUCE base class, so foreign controls keep
 * their stock look. Popup menus have no such type to test: the combo box remembered in
 * getOptionsForComboBoxPopupMenu, which must run before the menu is measured or drawn, supplies
 * their colours and font.
 */
#include "gui_components/look_and_feel/lf_normal.h"

#include "common/logger.h"
#include "common/wire_constants.h"
#include "gui_components/fonts/kit_fonts.h"
#include "gui_components/look_and_feel/shades.h"
#include "gui_components/widgets/label.h"
#include "gui_components/widgets/slider.h"
#include "gui_components/widgets/text_button.h"
#include "gui_components/widgets/text_editor.h"
#include "gui_components/widgets/text_measure.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr int c_popup_item_height = 22;
// Marks a colour that nobody has set: the drawing code compares against it and falls back to the
// normal or a computed colour.
const juce::Colour c_unset(text_button_t::unset_colour);

// A path is drawn only when it has something to draw and the clip lets something through.
void fill_path(juce::Graphics& g, const juce::Path& path)
{
    if (!path.isEmpty() && !g.getClipBounds().isEmpty())
        g.fillPath(path);
}

void stroke_path(juce::Graphics& g, const juce::Path& path, float thickness)
{
    if (!path.isEmpty() && !g.getClipBounds().isEmpty())
        g.strokePath(path, juce::PathStrokeType(thickness));
}

juce::Rectangle<int> inset_area(int m, int width, int height)
{
    // A margin of 3 in a 100 by 20 component gives (3, 3, 94, 14). When the margins use up more
    // than the size, the result is empty instead of negative.
    return m >= 1 ? juce::Rectangle<int>(m, m, std::max(0, width - 2 * m), std::max(0, height - 2 * m))
                  : juce::Rectangle<int>(0, 0, width, height);
}

// The disabled colour pair of a button: pair 1 when it follows the toggle state and is on.
const std::array<juce::Colour, 2>& disabled_pair(const text_button_t& b)
{
    // Within a pair, entry 1 is used for the button's fill and entry 0 for its text.
    return b.disabled_colours[(b.disabled_follows_toggle && b.getToggleState()) ? 1 : 0];
}
} // namespace

lf_normal_t::lf_normal_t()
{
    // Done at construction so that the kit's typefaces are registered before this object draws any
    // text.
    gui::register_kit_fonts();
}

lf_normal_t::~lf_normal_t() = default;

void lf_normal_t::drawScrollbar(juce::Graphics& g, juce::ScrollBar& bar, int x, int y, int width, int height,
                                bool vertical, int thumb_start, int thumb_size, bool mouse_over, bool mouse_down)
{
    // The cast looks at the bar's direct parent, because the thumb's radius and outline colour are
    // stored in the viewport, not in the bar.
    auto* viewport = dynamic_cast<viewport_t*>(bar.getParentComponent());
    if (viewport == nullptr)
    {
        juce::LookAndFeel_V4::drawScrollbar(g, bar, x, y, width, height, vertical, thumb_start, thumb_size, mouse_over,
                                            mouse_down);
        return;
    }
    const auto thumb = vertical ? juce::Rectangle<int>(x, thumb_start, width, thumb_size)
                                : juce::Rectangle<int>(thumb_start, y, thumb_size, height);
    auto colour = bar.findColour(juce::ScrollBar::thumbColourId);
    if (mouse_over)
        colour = gui::lighten(colour, 0.8f);
    // The thumb is trimmed by 3 pixels on every side. A vertical bar 12 wide at x 0 with a thumb
    // 40 long at 20 gives (3, 23, 6, 34); a thumb under 6 pixels shrinks to nothing instead of
    // turning negative.
    const juce::Rectangle<int> body(thumb.getX() + 3, thumb.getY() + 3, std::max(0, thumb.getWidth() - 6),
                                    std::max(0, thumb.getHeight() - 6));
    // Passing true curves all four corners, whatever the viewport's corner_mask says.
    const auto path = viewport->get_outline_path(body, viewport->thumb_radius, true);
    g.setColour(colour);
    fill_path(g, path);
    g.setColour(viewport->thumb_outline_colour);
    stroke_path(g, path, 1.0f);
}

void lf_normal_t::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& colour,
                                       bool highlighted, bool pressed)
{
    auto* b = dynamic_cast<text_button_t*>(&button);
    if (b == nullptr)
    {
        juce::LookAndFeel_V4::drawButtonBackground(g, button, colour, highlighted, pressed);
        return;
    }
    const bool on = b->getToggleState();
    auto fill = b->findColour(on ? juce::TextButton::buttonOnColourId : juce::TextButton::buttonColourId, false);
    // A disabled button without a colour of its own keeps the fill chosen by its toggle state.
    if (!b->isEnabled() && disabled_pair(*b)[1] != c_unset)
        fill = disabled_pair(*b)[1];

    const int w = b->getWidth(), h = b->getHeight();
    // One margin must hold both the inset and the shadow, so the larger wins: inset 1.5 with
    // shadow 4 gives 4, and inset 1.5 without a shadow is rounded up to 2.
    const int m = std::max(static_cast<int>(std::ceil(b->background_inset)), b->shadow_size);
    const auto area = inset_area(m, w, h);
    const auto path = b->get_outline_path(area, -1.0f, false);
    // The shadow goes down before the fill, which then covers the part lying under the button.
    if (b->shadow_size > 0 && b->shadow != nullptr && !path.isEmpty())
        b->shadow->drawForPath(g, path);
    g.setColour(fill);
    fill_path(g, path);

    if (b->border_thickness != 0.0f)
    {
        // A stroke is centred on its path, so the path moves in by half the thickness to keep the
        // border inside the component. Thickness 2 on a 100 by 20 button gives the path (1, 1, 98,
        // 18). It is measured from the component's edge, not from the inset fill.
        const float t = b->border_thickness / 2.0f;
        const juce::Rectangle<float> border(t, t, std::max(0.0f, w - 2.0f * t), std::max(0.0f, h - 2.0f * t));
        g.setColour(b->border_colour);
        stroke_path(g, b->get_outline_path(border, b->radius * 0.9f, false), b->border_thickness);
    }

    if (juce::Component::getCurrentlyFocusedComponent() == b)
    {
        // The ring follows the inset fill, and the half pixel puts its thin stroke on pixel
        // centres: margin 2 around a 96 by 16 area gives (2.5, 2.5, 95, 15).
        const float mf = m >= 1 ? static_cast<float>(m) : 0.0f;
        const juce::Rectangle<float> ring(mf + 0.5f, mf + 0.5f, std::max(0.0f, area.getWidth() - 1.0f),
                                          std::max(0.0f, area.getHeight() - 1.0f));
        // The computed contrast uses the final fill, so it also suits a disabled colour chosen
        // above.
        g.setColour(b->focus_colour != c_unset ? b->focus_colour : gui::contrast_colour(fill));
        stroke_path(g, b->get_outline_path(ring, -1.0f, false), 0.5f);
    }
}

void lf_normal_t::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool highlighted, bool pressed)
{
    auto* b = dynamic_cast<text_button_t*>(&button);
    if (b == nullptr)
    {
        juce::LookAndFeel_V2::drawButtonText(g, button, false, false);
        return;
    }
    auto colour =
        b->findColour(b->getToggleState() ? juce::TextButton::textColourOnId : juce::TextButton::textColourOffId);
    if (!b->isEnabled() && disabled_pair(*b)[0] != c_unset)
        colour = disabled_pair(*b)[0];

    // JUCE draws a hovered and a pressed button alike as highlighted.
    const float factor = highlighted ? 1.0f / 1.3f : (pressed ? 1.0f / 1.5f : 0.0f);
    // Zero stands for neither hovered nor pressed. When both flags are set, the hover factor
    // applies.
    if (factor > 0.0f)
    {
        // The strongest channel decides the direction, so the text visibly changes on dark and
        // bright colours alike. For (40, 90, 60), v is 90 / 255, about 0.35, and the text is
        // lightened; above 0.5 it is darkened.
        const float v = std::max({colour.getRed(), colour.getGreen(), colour.getBlue()}) / 255.0f;
        colour = v > 0.5f ? gui::darken(colour, factor) : gui::lighten(colour, factor);
    }
    g.setColour(colour);
    g.setFont(b->button_font);
    // The text stays on one line inside the paddings and is squeezed horizontally down to the
    // minimum scale before JUCE shortens it.
    g.drawFittedText(b->getButtonText(), b->padded(b->getLocalBounds()), juce::Justification::centred, 1,
                     gui::c_min_text_scale);
}

void lf_normal_t::fillTextEditorBackground(juce::Graphics& g, int, int, juce::TextEditor& editor)
{
    if (auto* label = dynamic_cast<label_t*>(editor.getParentComponent()))
    {
        // For an editor opened inside a kit label, this paint call is also where it takes on the
        // label's padded area. Setting unchanged bounds does nothing in JUCE, so repeated paints
        // cause no further resizing.
        editor.setBounds(label->padded(label->getLocalBounds()));
        if (label->getJustificationType() != editor.getJustificationType())
            editor.setJustification(label->getJustificationType());
    }
    if (auto* kit_editor = dynamic_cast<text_editor_t*>(&editor))
    {
        g.setColour(kit_editor->findColour(juce::TextEditor::backgroundColourId));
        fill_path(g, kit_editor->get_outline_path(kit_editor->getLocalBounds(), -1.0f, false));
    }
}

// Empty on purpose of the override: JUCE's stock editor outline is not drawn, for kit and foreign
// editors alike.
void lf_normal_t::drawTextEditorOutline(juce::Graphics&, int, int, juce::TextEditor&) {}

void lf_normal_t::drawPopupMenuBackground(juce::Graphics& g, int width, int height)
{
    if (auto* combo = current_combo.getComponent())
    {
        // The menu takes its background from the box that opened it, so the two match even when
        // boxes differ in colour.
        g.setColour(combo->findColour(juce::ComboBox::backgroundColourId, false));
        g.fillRect(0, 0, width, height);
        return;
    }
    g.fillAll(findColour(juce::PopupMenu::backgroundColourId));
}

void lf_normal_t::drawPopupMenuItem(juce::Graphics& g, const juce::Rectangle<int>& area, bool separator, bool active,
                                    bool highlighted, bool ticked, bool has_sub_menu, const juce::String& text,
                                    const juce::String& shortcut, const juce::Drawable* icon,
                                    const juce::Colour* text_colour)
{
    auto* combo = current_combo.getComponent();
    if (combo == nullptr)
    {
        juce::LookAndFeel_V4::drawPopupMenuItem(g, area, separator, active, highlighted, ticked, has_sub_menu, text,
                                                shortcut, icon, text_colour);
        return;
    }
    // V4's drawing takes its font from getPopupMenuFont, which gives the box's font here; only
    // the text colour needs passing on.
    const auto combo_text = combo->findColour(juce::ComboBox::textColourId);
    juce::LookAndFeel_V4::drawPopupMenuItem(g, area, separator, active, highlighted, ticked, has_sub_menu, text,
                                            shortcut, icon, &combo_text);
}

juce::Font lf_normal_t::getPopupMenuFont()
{
    if (auto* combo = current_combo.getComponent())
        return combo->get_font();
    // With no kit box remembered, the request is logged and JUCE's own menu font is returned.
    lgr_err(lgr_area_all, "combo getPopupMenuFont: \n");
    return juce::LookAndFeel_V2::getPopupMenuFont();
}

void lf_normal_t::getIdealPopupMenuItemSize(const juce::String& text, bool separator, int standard_height,
                                            int& ideal_width, int& ideal_height)
{
    if (current_combo == nullptr)
    {
        juce::LookAndFeel_V4::getIdealPopupMenuItemSize(text, separator, standard_height, ideal_width, ideal_height);
        return;
    }
    if (separator)
    {
        // A separator has no text to measure, so it gets a fixed small size.
        ideal_width = 50;
        ideal_height = 2;
        return;
    }
    auto font = getPopupMenuFont();
    // The limit is 22 / 1.3, about 16.9 pixels: a 20 pixel font is reduced to that and a 14 pixel
    // one is left as it is. The change is made to a local font object.
    const float max_height = c_popup_item_height / 1.3f;
    if (font.getHeight() > max_height)
        font.setHeight(max_height);
    // Rows are 22 pixels high whatever standard height JUCE passes in. The width adds 26 pixels
    // (22 * 1.2, truncated) to the text, so a 60 pixel text asks for 86.
    ideal_height = c_popup_item_height;
    ideal_width = font.getStringWidth(text) + static_cast<int>(c_popup_item_height * 1.2);
}

void lf_normal_t::drawComboBox(juce::Graphics& g, int width, int height, bool button_down, int button_x, int button_y,
                               int button_w, int button_h, juce::ComboBox& box)
{
    auto* c = dynamic_cast<combobox_t*>(&box);
    if (c == nullptr)
    {
        juce::LookAndFeel_V4::drawComboBox(g, width, height, button_down, button_x, button_y, button_w, button_h, box);
        return;
    }
    // Rounded up to whole pixels, so a fractional inset such as 0.5 still reserves a full pixel on
    // every side.
    const int m = static_cast<int>(std::ceil(c->background_inset));
    const auto area = m > 0 ? inset_area(m, c->getWidth(), c->getHeight()) : juce::Rectangle<int>(0, 0, width, height);
    const int wi = area.getWidth(), hi = area.getHeight();
    g.setColour(c->findColour(juce::ComboBox::backgroundColourId, true));
    fill_path(g, c->get_outline_path(area, -1.0f, false));

    if (c->border_thickness != 0.0f)
    {
        // Here the border follows the inset area: with margin 2 and thickness 1, a box 100 wide
        // has an area 96 wide and a border path starting at 2.5 that is 95 wide.
        const float t = c->border_thickness / 2.0f;
        const juce::Rectangle<float> border(m + t, m + t, std::max(0.0f, wi - 2.0f * t), std::max(0.0f, hi - 2.0f * t));
        g.setColour(c->border_colour);
        stroke_path(g, c->get_outline_path(border, c->radius * 0.9f, false), c->border_thickness);
    }

    if (c->arrow != nullptr)
    {
        // The arrow gets a column at the right end, wide enough for the image and its margin, and
        // the image is placed at the column's left so the margin stays free on the right. In a 120
        // by 24 box without inset, a 10 by 6 arrow with margin 8 gives a = 18, gap = 9 and the
        // column (102, 9, 18, 6). The minimum calls keep the column within a box smaller than the
        // arrow.
        const int a = std::min({c->arrow_width + c->arrow_margin, width, wi});
        const int gap = (height - std::min(c->arrow_height, height)) / 2;
        const int top = std::min(hi, gap);
        const int bottom = std::min(hi - top, gap);
        const juce::Rectangle<int> column(m + wi - a, m + top, a, hi - top - bottom);
        c->arrow->drawWithin(g, column.toFloat(), juce::RectanglePlacement(juce::RectanglePlacement::xLeft), 1.0f);
    }
}

juce::Font lf_normal_t::getComboBoxFont(juce::ComboBox& box)
{
    if (auto* c = dynamic_cast<combobox_t*>(&box))
        return c->get_font();
    return juce::LookAndFeel_V4::getComboBoxFont(box);
}

juce::Label* lf_normal_t::createComboBoxTextBox(juce::ComboBox& box)
{
    auto* label = juce::LookAndFeel_V2::createComboBoxTextBox(box);
    // Gives the selected text the same squeezing limit as the placeholder text and button
    // captions.
    label->setMinimumHorizontalScale(gui::c_min_text_scale);
    return label;
}

void lf_normal_t::positionComboBoxText(juce::ComboBox& box, juce::Label& label)
{
    auto* c = dynamic_cast<combobox_t*>(&box);
    if (c == nullptr)
    {
        juce::LookAndFeel_V4::positionComboBoxText(box, label);
        return;
    }
    label.setBounds(c->padding_left, c->padding_top, box.getWidth() - c->padding_left - c->padding_right,
                    box.getHeight() - c->padding_top - c->padding_bottom);
    const auto font = getComboBoxFont(box);
    // The font and the justification are set only when they differ, so a repeated layout does not
    // cause needless label updates.
    if (label.getFont() != font)
        label.setFont(font);
    if (label.getJustificationType() != box.getJustificationType())
        label.setJustificationType(box.getJustificationType());
}

juce::PopupMenu::Options lf_normal_t::getOptionsForComboBoxPopupMenu(juce::ComboBox& box, juce::Label& label)
{
    // Stored before the menu is measured and drawn, since those calls do not receive the box. A
    // foreign box stores null, which sends the menu methods to JUCE's defaults.
    current_combo = dynamic_cast<combobox_t*>(&box);
    return juce::LookAndFeel_V2::getOptionsForComboBoxPopupMenu(box, label);
}

void lf_normal_t::drawComboBoxTextWhenNothingSelected(juce::Graphics& g, juce::ComboBox& box, juce::Label& label)
{
    auto* c = dynamic_cast<combobox_t*>(&box);
    if (c == nullptr)
    {
        juce::LookAndFeel_V2::drawComboBoxTextWhenNothingSelected(g, box, label);
        return;
    }
    // Full opacity is forced, so the placeholder is not dimmed as in JUCE's stock drawing.
    g.setColour(box.findColour(juce::ComboBox::textColourId).withAlpha(1.0f));
    auto& label_lf = label.getLookAndFeel();
    g.setFont(label_lf.getLabelFont(label));
    // The label's border comes off first, then the box's paddings.
    const auto area = c->padded(label_lf.getLabelBorderSize(label).subtractedFrom(label.getLocalBounds()));
    g.drawFittedText(box.getTextWhenNothingSelected(), area, label.getJustificationType(), 1, gui::c_min_text_scale);
}

void lf_normal_t::drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float position,
                                   float minimum, float maximum, juce::Slider::SliderStyle style, juce::Slider& slider)
{
    auto* s = dynamic_cast<slider_t*>(&slider);
    if (s == nullptr)
    {
        juce::LookAndFeel_V4::drawLinearSlider(g, x, y, width, height, position, minimum, maximum, style, slider);
        return;
    }
    // The split point is rounded up once and used by both track parts, so they meet without a gap
    // or overlap. With x 10, width 100 and position 40.3, the first part covers 10 to 41 and the
    // second 41 to 110.
    const int pos = static_cast<int>(std::ceil(position));
    // Centres the track vertically: thickness 4 in height 20 starts 8 pixels below y.
    const int ty = y + (height - s->track_thickness) / 2;
    const float corner = static_cast<float>(s->track_thickness / 2);
    auto fill_track = [&](juce::Rectangle<int> r)
    {
        if (s->rounded_track != 0)
            g.fillRoundedRectangle(r.toFloat(), corner);
        else
            g.fillRect(r);
    };
    g.setColour(slider.findColour(juce::Slider::trackColourId));
    fill_track({x, ty, pos - x, s->track_thickness});
    g.setColour(slider.findColour(juce::Slider::backgroundColourId));
    fill_track({pos, ty, x + width - pos, s->track_thickness});
    g.setColour(slider.findColour(juce::Slider::thumbColourId));
    // The thumb is a circle as wide as the slider's height, drawn last so that it covers the joint
    // of the two parts. It uses the unrounded position and therefore moves smoothly: height 20 at
    // 40.3 spans 30.3 to 50.3.
    g.fillEllipse(position - static_cast<float>(height / 2), 0.0f, static_cast<float>(height),
                  static_cast<float>(height));
}

juce::Slider::SliderLayout lf_normal_t::getSliderLayout(juce::Slider& slider)
{
    auto* s = dynamic_cast<slider_t*>(&slider);
    if (s == nullptr)
        return juce::LookAndFeel_V2::getSliderLayout(slider);
    juce::Slider::SliderLayout layout;
    // The text box bounds stay empty, so the slider area gets everything inside the paddings: a
    // width of 200 with 10 on either side leaves 180.
    layout.sliderBounds = s->padded(s->getLocalBounds());
    return layout;
}

int lf_normal_t::getTabButtonBestWidth(juce::TabBarButton& button, int)
{
    // Half the bar per tab, regardless of the depth argument, so two tabs fill it: 300 gives 150
    // each.
    return button.getTabbedButtonBar().getWidth() / 2;
}
