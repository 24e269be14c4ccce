// The kit's look-and-feel: kit widgets drawn from their own styling, probed at a few pixels, and
// popup menus drawn in the style of the combo box that opened last.

#include "gui_components/look_and_feel/lf_normal.h"
#include "gui_components/look_and_feel/shades.h"
#include "gui_components/widgets/text_button.h"
#include "gui_test_util.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
// Draws widgets through the look-and-feel under test and compares a few pixels of the result with
// expected colours. A test adds its widget to the fixture's window, which passes its look-and-feel
// down, then renders it over c_back, the backdrop that shows where nothing was painted. Scroll
// bars and popup menus are drawn by calling the look-and-feel directly on an image. The popup test
// depends on call order, because getOptionsForComboBoxPopupMenu leaves behind the box that later
// menu calls take their style from.
const juce::Colour c_back(0xff123456);

/// A parent that carries the look-and-feel, as a window does.
struct lf_fixture
{
    lf_fixture()
    {
        sonvia_test::use_kit_fonts();
        lf = std::make_unique<lf_normal_t>();
        window.setLookAndFeel(lf.get());
        window.setSize(300, 200);
    }
    ~lf_fixture()
    {
        // Widgets are locals declared after the fixture, so they are already destroyed here. The
        // window must let go of the look-and-feel before it is deleted, since setLookAndFeel does
        // not take ownership.
        window.removeAllChildren();
        window.setLookAndFeel(nullptr);
    }

    // Declared before the window so that it is destroyed after it.
    std::unique_ptr<lf_normal_t> lf;
    component_t window{"window"};
};

TEST(KitShades, LightenDarkenAndContrast)
{
    // The factor scales the distance to white and the result is truncated: 255 - 207 / 1.3 = 95.77
    // gives 95. Darkening scales the channel itself: 224 / 1.3 = 172.3 gives 172.
    EXPECT_EQ(gui::lighten(juce::Colour(48, 48, 48), 1.0f / 1.3f), juce::Colour(95, 95, 95));
    EXPECT_EQ(gui::darken(juce::Colour(224, 224, 224), 1.0f / 1.3f), juce::Colour(172, 172, 172));
    EXPECT_EQ(gui::lighten(juce::Colour(0xffff0000), 0.8f), juce::Colour(0xffff3333));
    EXPECT_EQ(gui::contrast_colour(juce::Colour(32, 32, 32)), juce::Colour(0xE6ffffff));
    EXPECT_EQ(gui::contrast_colour(juce::Colour(240, 240, 240)), juce::Colour(0xE6000000));
    // Darkening changes the colour channels only; a half-transparent colour keeps its alpha.
    EXPECT_EQ(gui::darken(juce::Colour(0x80402010), 0.5f).getAlpha(), 0x80);
}

TEST(KitLookAndFeel, TextButtonBackgroundInsetBorderAndDisabledColours)
{
    lf_fixture f;
    text_button_t button("b");
    // Without text, no glyphs can cover the probed centre.
    button.setButtonText({});
    f.window.addAndMakeVisible(button);
    button.setBounds(0, 0, 100, 30);
    button.setColour(juce::TextButton::buttonColourId, juce::Colours::blue);
    button.setColour(juce::TextButton::buttonOnColourId, juce::Colours::green);
    button.background_inset = 2.2f; // inset 3
    auto image = sonvia_test::render(button, "lf_button_inset", c_back);
    // Columns 0 to 2 lie outside the fill, so both probes stay one pixel clear of its edge at x =
    // 3.
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(1, 15), c_back));
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(4, 15), juce::Colours::blue));

    // The border runs along the full bounds, whatever the inset.
    button.border_thickness = 2.0f;
    button.border_colour = juce::Colours::red;
    image = sonvia_test::render(button, "lf_button_border", c_back);
    // This pixel was backdrop in the first render; the 2 pixel border now covers columns 0 and 1.
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(1, 15), juce::Colours::red));
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(50, 1), juce::Colours::red));
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(50, 15), juce::Colours::blue));
    button.border_thickness = 0.0f;

    // Disabled: pair 0, or pair 1 for an "on" button that follows its toggle state; an unset pair
    // keeps the button's own colour.
    button.setToggleState(true, juce::dontSendNotification);
    // Disabling the parent is enough, because a JUCE component counts as enabled only while its
    // parents are.
    f.window.setEnabled(false);
    image = sonvia_test::render(button, "lf_button_disabled_unset", c_back);
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(50, 15), juce::Colours::green));
    button.disabled_colours[0][1] = juce::Colours::grey;
    button.disabled_colours[1][1] = juce::Colours::orange;
    image = sonvia_test::render(button, "lf_button_disabled", c_back);
    // The button is on, yet pair 0 applies until disabled_follows_toggle is set.
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(50, 15), juce::Colours::grey));
    button.disabled_follows_toggle = true;
    image = sonvia_test::render(button, "lf_button_disabled_on", c_back);
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(50, 15), juce::Colours::orange));
}

TEST(KitLookAndFeel, ScrollThumbInsideAKitViewport)
{
    lf_fixture f;
    viewport_t viewport("list");
    f.window.addAndMakeVisible(viewport);
    auto& bar = viewport.getVerticalScrollBar();
    bar.setColour(juce::ScrollBar::thumbColourId, juce::Colours::red);
    auto draw = [&](bool over)
    {
        juce::Image image(juce::Image::ARGB, 10, 100, true);
        juce::Graphics g(image);
        g.fillAll(c_back);
        // The thumb spans y = 20 to 60, so y = 40 is its middle. The bar has to be the viewport's
        // own, as the drawing under test is the one for a bar inside a kit viewport.
        f.lf->drawScrollbar(g, bar, 0, 0, 10, 100, true, 20, 40, over, false);
        return image;
    };
    auto image = draw(false);
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(5, 40), juce::Colours::red));
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(1, 40), c_back)); // no track
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(5, 21), c_back)); // 3 pixels inside the thumb
    image = draw(true);
    // Hovering lightens the thumb: red with factor 0.8 gives 255 - 0.8 * 255 = 51, or 0x33, in
    // green and blue.
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(5, 40), juce::Colour(0xffff3333)));
}

TEST(KitLookAndFeel, ComboBoxBackgroundAndArrowColumn)
{
    lf_fixture f;
    combobox_t box("quality");
    box.combo_font = std::make_shared<juce::Font>(juce::Font("Avenir", "Regular", 14.0f));
    f.window.addAndMakeVisible(box);
    box.setBounds(0, 0, 200, 30);
    box.setColour(juce::ComboBox::backgroundColourId, juce::Colours::white);
    box.add_arrow("arrow_svg", 6, 12, 8);
    // The column is 6 + 12 = 18 wide and starts at 200 - 18 = 182; a height of 8 centred in 30
    // starts at y = 11. The padding is 2 more than the column.
    EXPECT_EQ(box.padding_right, 20);
    const auto image = sonvia_test::render(box, "lf_combo", c_back);
    EXPECT_TRUE(sonvia_test::near(image.getPixelAt(100, 15), juce::Colours::white));
    // The arrow is drawn within (182, 11, 18, 8), at the left of that column.
    bool drawn = false, above = false;
    for (int y = 0; y < 10; ++y)
        for (int x = 150; x < 200; ++x)
            above = above || !sonvia_test::near(image.getPixelAt(x, y), juce::Colours::white);
    EXPECT_FALSE(above);
    // One differing pixel is enough, so the test does not depend on the arrow's exact shape.
    for (int y = 11; y < 19; ++y)
        for (int x = 182; x < 200; ++x)
            drawn = drawn || !sonvia_test::near(image.getPixelAt(x, y), juce::Colours::white);
    EXPECT_TRUE(drawn);
    // The last column stays plain over the full height, so neither the arrow nor an outline
    // reaches the right edge.
    for (int y = 0; y < 30; ++y)
        EXPECT_TRUE(sonvia_test::near(image.getPixelAt(199, y), juce::Colours::white)) << y;
}

TEST(KitLookAndFeel, PopupMenusFollowTheLastKitComboBox)
{
    lf_fixture f;
    // Yellow marks the standard drawing and navy the kit box's style, so one pixel tells which was
    // used.
    f.lf->setColour(juce::PopupMenu::backgroundColourId, juce::Colours::yellow);
    // Held by pointer so that the test can destroy the box while the look-and-feel still refers to
    // it.
    auto box = std::make_unique<combobox_t>("server");
    box->setColour(juce::ComboBox::backgroundColourId, juce::Colours::navy);
    box->combo_font = std::make_shared<juce::Font>(juce::Font("Avenir", "Regular", 20.0f));
    juce::Label label;

    auto background = [&]
    {
        juce::Image image(juce::Image::ARGB, 20, 20, true);
        juce::Graphics g(image);
        f.lf->drawPopupMenuBackground(g, 20, 20);
        return image.getPixelAt(10, 10);
    };
    EXPECT_TRUE(sonvia_test::near(background(), juce::Colours::yellow));

    // JUCE calls this when a combo box opens its popup. Only its side effect matters here, so the
    // returned options are dropped.
    f.lf->getOptionsForComboBoxPopupMenu(*box, label);
    EXPECT_EQ(f.lf->current_combo.getComponent(), box.get());
    EXPECT_TRUE(sonvia_test::near(background(), juce::Colours::navy));
    int w = 0, h = 0;
    // The standard height of 40 passed in does not decide the row height. The expected width is
    // the text measured at 22 / 1.3, about 16.9, plus 26 pixels.
    f.lf->getIdealPopupMenuItemSize("Opus 128 kbit/s", false, 40, w, h);
    EXPECT_EQ(h, 22);
    EXPECT_EQ(w, juce::Font("Avenir", "Regular", 22.0f / 1.3f).getStringWidth("Opus 128 kbit/s") + 26);
    // A separator has a fixed width of 50, as it has no text to measure.
    f.lf->getIdealPopupMenuItemSize({}, true, 40, w, h);
    EXPECT_EQ(w, 50);
    EXPECT_EQ(h, 2);

    // A plain combo box's popup brings back the standard drawing.
    juce::ComboBox plain;
    f.lf->getOptionsForComboBoxPopupMenu(plain, label);
    EXPECT_TRUE(sonvia_test::near(background(), juce::Colours::yellow));

    // A kit box that goes away is forgotten instead of being drawn from.
    f.lf->getOptionsForComboBoxPopupMenu(*box, label);
    // current_combo must turn null by itself when the box is deleted; a raw pointer would dangle
    // in the next background call.
    box.reset();
    EXPECT_EQ(f.lf->current_combo.getComponent(), nullptr);
    EXPECT_TRUE(sonvia_test::near(background(), juce::Colours::yellow));
}

TEST(KitLookAndFeel, PlainJuceWidgetsKeepTheStandardDrawing)
{
    lf_fixture f;
    juce::TextButton plain("plain");
    f.window.addAndMakeVisible(plain);
    plain.setBounds(0, 0, 80, 30);
    plain.setColour(juce::TextButton::buttonColourId, juce::Colours::blue);
    const auto image = sonvia_test::render(plain, "lf_plain_button", c_back);
    // The label crosses the middle of this button, so an area is searched instead of a single
    // pixel.
    EXPECT_TRUE(sonvia_test::area_has(image, {30, 5, 20, 20}, juce::Colours::blue, 40));
}
} // namespace
