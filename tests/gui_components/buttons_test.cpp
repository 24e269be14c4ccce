// Text buttons, switches, image buttons, links and images: behaviour and rendering.

#include "gui_components/platform/url_opener.h"
#include "gui_components/widgets/drawable_button.h"
#include "gui_components/widgets/hyper_link.h"
#include "gui_components/widgets/image.h"
#include "gui_components/widgets/switch_button.h"
#include "gui_components/widgets/text_button.h"
#include "gui_test_util.h"
#include "support/message_pump.h"

#include "BinaryData.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace
{
using sonvia_test::near;
using sonvia_test::render;

const juce::Colour c_green(0xff00c000), c_grey(0xff808080), c_white(0xffffffff);

// The timer callback is called by hand, so the blinking is stepped through without waiting or
// running a message loop.
TEST(TextButton, BlinksBetweenTwoColourSetsAndStopsOnTheRestingOne)
{
    text_button_t button("transmit");
    // The outer index is the blink phase, the inner one the toggle state: phase 0 is green when on
    // and grey when off, phase 1 is white for both.
    button.blink_text_colours = {{{c_green, c_grey}, {c_white, c_white}}};
    button.blink_button_colours = {{{c_green, c_grey}, {c_white, c_white}}};
    button.setToggleState(true, juce::dontSendNotification);

    button.start_blinking(true);
    EXPECT_TRUE(button.isTimerRunning());
    EXPECT_EQ(button.getTimerInterval(), 500);
    EXPECT_EQ(button.findColour(juce::TextButton::buttonOnColourId), c_green);
    EXPECT_EQ(button.findColour(juce::TextButton::textColourOnId), c_green);
    button.timerCallback();
    EXPECT_EQ(button.findColour(juce::TextButton::buttonOnColourId), c_white);
    button.timerCallback();
    EXPECT_EQ(button.findColour(juce::TextButton::buttonOnColourId), c_green);
    // The third step leaves the white phase showing (green, white, green, white), so stopping has
    // to put the resting green back and not just halt the timer.
    button.timerCallback();
    button.start_blinking(false);
    EXPECT_FALSE(button.isTimerRunning());
    EXPECT_EQ(button.findColour(juce::TextButton::buttonOnColourId), c_green);

    button.setToggleState(false, juce::dontSendNotification);
    // A period of 0 still blinks: the timer runs at its shortest interval, 1 ms. With the button
    // now off, phase 0 shows the grey half of the pair.
    button.blink_period_ms = 0;
    button.start_blinking(true);
    EXPECT_EQ(button.getTimerInterval(), 1);
    EXPECT_EQ(button.findColour(juce::TextButton::buttonColourId), c_grey);
    EXPECT_EQ(button.findColour(juce::TextButton::textColourOffId), c_grey);
    button.start_blinking(false);
}

// findColour falls back to the look-and-feel for an id that was never set. Copying such a fallback
// would overwrite the grey the copy chose for itself, so only colours set on the template itself
// may be carried over.
TEST(TextButton, CopyParametersTakesOnlyExplicitColours)
{
    text_button_t tmpl("login");
    tmpl.setSize(184, 20);
    tmpl.setColour(juce::TextButton::buttonColourId, c_green);
    tmpl.radius = 6.0f;
    tmpl.corner_mask = 15;
    tmpl.padding_left = 3;
    text_button_t copy("ok");
    copy.setTopLeftPosition(7, 8);
    copy.setColour(juce::TextButton::textColourOffId, c_grey);
    int changed = 0;
    copy.padding_changed = [&] { ++changed; };
    copy.copy_parameters(&tmpl);
    // The size comes from the template, the position stays the copy's own.
    EXPECT_EQ(copy.getBounds(), juce::Rectangle<int>(7, 8, 184, 20));
    EXPECT_EQ(copy.findColour(juce::TextButton::buttonColourId), c_green);
    EXPECT_EQ(copy.findColour(juce::TextButton::textColourOffId), c_grey); // template's is not set
    EXPECT_EQ(copy.radius, 6.0f);
    EXPECT_EQ(copy.padding_left, 3);
    // Several parameters are copied but the callback runs once.
    EXPECT_EQ(changed, 1);
}

TEST(SwitchButton, DoesNotToggleItselfOnAClick)
{
    switch_button_t button("remember_me");
    int clicks = 0;
    button.onClick = [&]
    {
        ++clicks;
        // Set without notification, since a notifying call would send a click and enter this
        // handler again.
        button.setToggleState(!button.getToggleState(), juce::dontSendNotification);
    };
    button.triggerClick();
    // triggerClick only posts a message; the handler runs once the message loop is pumped.
    sonvia_test::pump_messages(20);
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(button.getToggleState()); // flipped once, by the handler only
    EXPECT_FALSE(button.getClickingTogglesState());
}

// Slot 0 of state_images holds the "on" face and slot 1 the "off" face. Filling one leaves the
// other's object untouched.
TEST(SwitchButton, StateImagesComeFromTheTableAndAWrongNameThrows)
{
    switch_button_t button("remember_me");
    button.add_state_image(switch_button_t::image_on, "button_on_svg");
    const auto* on = button.state_images[0].get();
    ASSERT_NE(on, nullptr);
    button.add_state_image(switch_button_t::image_off, "button_off_svg");
    EXPECT_EQ(button.state_images[0].get(), on);
    ASSERT_NE(button.state_images[1], nullptr);
    const auto* off = button.state_images[1].get();
    try
    {
        // The name must match the table's entry exactly: "button_off.svg" with a dot is not
        // "button_off_svg".
        button.add_state_image(switch_button_t::image_off, "button_off.svg");
        FAIL() << "no error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "switch_button_t::add_state_image - file_name:button_off.svg is wrong.");
    }
    // The failed call leaves the earlier face in place, not an empty slot.
    EXPECT_EQ(button.state_images[1].get(), off);
}

TEST(SwitchButton, ImageBoxAndCaptionShareThePaddedWidth)
{
    switch_button_t button("reqpassword_on");
    button.padding_left = 10;
    button.padding_right = 10;
    button.setSize(220, 30);
    button.image_width = 40;
    button.add_label("Require password", c_white, juce::Font(12.0f), juce::Justification::left);
    // The padding leaves 220 - 10 - 10 = 200 pixels. The image takes 40 and the caption the other
    // 160, so with a left caption the image starts at 10 + 160 = 170. With no image height set,
    // the box is as tall as the button.
    EXPECT_EQ(button.image_box(), juce::Rectangle<int>(10 + 160, 0, 40, 30));
    ASSERT_NE(button.caption, nullptr);
    EXPECT_EQ(button.caption->getWidth(), 160);
    EXPECT_EQ(button.caption->getName(), "switch_button_label");
    EXPECT_EQ(button.caption->margin_left, 10);
    EXPECT_EQ(button.caption->getX(), 10); // overlay, left-justified, margin from the padding
    button.caption_justification = juce::Justification::right;
    // A right-justified caption swaps the sides, and the image box then starts at 0.
    EXPECT_EQ(button.image_box().getX(), 0);
    button.image_height = 10;
    // A set image height is centred: (30 - 10) / 2 = 10.
    EXPECT_EQ(button.image_box().getY(), 10);

    button.padding_left = 4;
    // Writing padding_left is a plain assignment; calling padding_changed is what passes the new
    // margin to the caption.
    button.padding_changed();
    EXPECT_EQ(button.caption->margin_left, 4);
}

TEST(SwitchButton, CopyParametersNeedsTheTemplatesFaces)
{
    switch_button_t empty("empty"), copy("copy");
    copy.setBounds(1, 1, 5, 5);
    // A template without faces is refused before anything is copied, which the unchanged bounds
    // below confirm.
    EXPECT_THROW(copy.copy_parameters(&empty), std::runtime_error);
    EXPECT_EQ(copy.getBounds(), juce::Rectangle<int>(1, 1, 5, 5));

    switch_button_t tmpl("tmpl");
    tmpl.setBounds(2, 3, 66, 40);
    tmpl.add_state_image(switch_button_t::image_on, "button_on_svg");
    tmpl.add_state_image(switch_button_t::image_off, "button_off_svg");
    tmpl.add_label("caption", c_green, juce::Font(11.0f), juce::Justification::right);
    copy.copy_parameters(&tmpl);
    // Here the position is copied with the size, unlike text_button_t, which keeps its own.
    EXPECT_EQ(copy.getBounds(), tmpl.getBounds());
    EXPECT_NE(copy.state_images[0], nullptr);
    // The copy gets a drawable of its own, so neither button depends on the other's lifetime.
    EXPECT_NE(copy.state_images[0].get(), tmpl.state_images[0].get());
    ASSERT_NE(copy.caption, nullptr);
    EXPECT_EQ(copy.caption->getText(), "caption");
    EXPECT_EQ(copy.caption->findColour(juce::Label::textColourId), c_green);
}

// The face is blended over the background at 0.9 when enabled and 0.5 when disabled. For the red
// of the track, 0x86 (134) over 0x30 (48), that is about 125 against 91, far enough apart for a
// tolerance of 8 to tell them.
TEST(SwitchButton, RendersItsFaceDimmedWhenDisabled)
{
    const juce::Colour background(0xff303136), track_on(0xff8656ef);
    component_t parent;
    parent.setSize(66, 40);
    switch_button_t button("synchronization");
    button.setSize(66, 40);
    button.add_state_image(switch_button_t::image_on, "button_on_svg");
    button.add_state_image(switch_button_t::image_off, "button_off_svg");
    parent.add_child_block(&button);
    button.setToggleState(true, juce::dontSendNotification);

    auto image = render(parent, "switch_on", background);
    EXPECT_TRUE(near(image.getPixelAt(12, 20), background.interpolatedWith(track_on, 0.9f), 8));
    EXPECT_TRUE(near(image.getPixelAt(46, 20), background.interpolatedWith(c_white, 0.9f), 8)); // knob on the right

    button.setToggleState(false, juce::dontSendNotification);
    image = render(parent, "switch_off", background);
    EXPECT_TRUE(near(image.getPixelAt(20, 20), background.interpolatedWith(c_white, 0.9f), 8)); // knob on the left

    button.setToggleState(true, juce::dontSendNotification);
    // JUCE reports a component as disabled when its parent is, so the button itself needs no call.
    parent.setEnabled(false); // a disabled parent dims the face too
    image = render(parent, "switch_on_disabled", background);
    EXPECT_TRUE(near(image.getPixelAt(12, 20), background.interpolatedWith(track_on, 0.5f), 8));
}

TEST(DrawableButton, SetParametersMakesTheImageAndPlacesTheButton)
{
    drawable_button_t button("info_icon");
    button.setTopLeftPosition(20, 20);
    button.set_parameters(23, 23, BinaryData::information_svg, BinaryData::information_svgSize);
    EXPECT_NE(button.image, nullptr);
    EXPECT_NE(button.getNormalImage(), nullptr);
    // set_parameters sets the whole bounds, so the earlier position (20, 20) is replaced by the
    // origin.
    EXPECT_EQ(button.getBounds(), juce::Rectangle<int>(0, 0, 23, 23));
    render(button, "drawable_button");

    drawable_button_t broken("broken");
    const char junk[] = "not an image";
    // Data that is no image leaves the pointer null without throwing, and painting such a button
    // must still work.
    broken.set_parameters(10, 10, junk, sizeof(junk));
    EXPECT_EQ(broken.image, nullptr);
    render(broken, "drawable_button_no_image");
}

TEST(Image, LoadsFromTheTableDrawsInThePaddedAreaAndRefusesWrongNames)
{
    const juce::Colour background(0xff303136);
    image_t image("red_lock_img");
    image.setSize(61, 71);
    image.add_image("red_lock_svg");
    auto pixels = render(image, "image_red_lock", background);
    // This pixel lies on the lock while the drawing has the full width. With 40 pixels of left
    // padding the drawing starts at x = 40, so the same pixel shows bare background.
    EXPECT_TRUE(near(pixels.getPixelAt(20, 60), juce::Colour(0xffed4245), 8));

    image.padding_left = 40; // the drawing shrinks into the 21-pixel-wide area on the right
    pixels = render(image, "image_red_lock_padded", background);
    EXPECT_TRUE(near(pixels.getPixelAt(20, 60), background, 2));

    try
    {
        // Names are matched by case, and the image loaded before survives the failure.
        image.add_image("Red_Lock_svg");
        FAIL() << "no error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "image_t::add_image - file_name:Red_Lock_svg is wrong.");
    }
    EXPECT_NE(image.image, nullptr);

    image_t empty("empty"), copy("copy");
    EXPECT_THROW(copy.copy_parameters(&empty), std::runtime_error);
    copy.copy_parameters(&image);
    EXPECT_EQ(copy.getWidth(), 61);
    EXPECT_NE(copy.image, nullptr);
}

// Puts a recording function in place of the real URL opener, so clicking a link in these tests
// collects its address in "opened" and launches no browser.
class HyperLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The lambda holds "this", so TearDown must put the previous opener back before the
        // fixture is destroyed.
        previous = shared::set_url_opener(
            [this](const std::string& url)
            {
                opened.push_back(url);
                return true;
            });
    }
    void TearDown() override { shared::set_url_opener(previous); }

    std::vector<std::string> opened;
    shared::url_opener_fn previous;
};

TEST_F(HyperLinkTest, ProviderAddsAQueryParameterAndAnEmptyKeyOpensNothing)
{
    auto link = std::make_unique<hyper_link_t>("my account", juce::URL("https://example.com/account/?lang=en"));
    hyper_link_t::completion_fn completion;
    // Keeps the completion instead of calling it, which lets the test answer later and more than
    // once.
    link->param_provider = [&](hyper_link_t::completion_fn done) { completion = std::move(done); };
    link->clicked();
    EXPECT_TRUE(opened.empty()); // waits for the provider
    ASSERT_TRUE(completion);
    completion({"", "x"});
    EXPECT_TRUE(opened.empty());
    // The completion must own what it needs, such as the address, because the link is already
    // destroyed when it is called.
    link.reset(); // the provider may answer after the link is gone
    completion({"token", "a b&c"});
    ASSERT_EQ(opened.size(), 1u);
    // The new parameter joins the existing query with "&". The space and the "&" in the value are
    // escaped, so "a b&c" remains one value.
    EXPECT_EQ(opened[0], "https://example.com/account/?lang=en&token=a%20b%26c");
}

// The three clicks leave a single recorded address: the file URL and the empty one never reach the
// opener.
TEST_F(HyperLinkTest, WithoutProviderOpensOnlyWebAddresses)
{
    hyper_link_t web("update", juce::URL("http://example.com/update"));
    web.clicked();
    hyper_link_t file("file", juce::URL("file:///etc/passwd"));
    file.clicked();
    hyper_link_t empty("empty", juce::URL());
    empty.clicked();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "http://example.com/update");

    // An address needs http or https, in either letter case, followed by a host. Spaces, control
    // characters and a leading dash are refused.
    for (const char* bad : {"javascript:alert(1)", "https://", "http://host/\n", "http://a b", "ftp://x", "-https://x"})
        EXPECT_FALSE(shared::is_openable_url(bad)) << bad;
    for (const char* good : {"https://example.com", "HTTP://example.com/?q=1"})
        EXPECT_TRUE(shared::is_openable_url(good)) << good;
}

TEST(FolderOpener, OpensOnlyExistingAbsoluteFolders)
{
    // The folder name has spaces on purpose of the check below: they are allowed, unlike in a URL.
    const auto dir = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("folder opener test");
    ASSERT_TRUE(dir.createDirectory());
    const auto file = dir.getChildFile("file.txt");
    ASSERT_TRUE(file.replaceWithText("x"));
    const std::string folder = dir.getFullPathName().toStdString();

    EXPECT_TRUE(shared::is_openable_folder(folder));
    // The text file does exist, so it is refused for not being a folder, not for being absent.
    for (const std::string& bad : {std::string(), std::string("relative/path"), folder + "/missing",
                                   file.getFullPathName().toStdString(), folder + "\n", folder + "\x7f"})
    {
        EXPECT_FALSE(shared::is_openable_folder(bad)) << bad;
        // Opening is tried with refused paths only, so the test starts no file manager.
        EXPECT_FALSE(shared::open_folder_in_file_manager(bad)) << bad;
    }
    dir.deleteRecursively();
}

TEST_F(HyperLinkTest, CopyParametersFitsTheWidthAndTakesTheColour)
{
    hyper_link_t tmpl("my account", juce::URL("https://example.com"));
    tmpl.setBounds(1, 2, 50, 15);
    tmpl.link_font = juce::Font(12.0f).withStyle(juce::Font::underlined);
    tmpl.link_justification = juce::Justification::horizontallyCentred;
    tmpl.setColour(juce::HyperlinkButton::textColourId, c_grey);
    // Answers at once, so the address is already recorded when clicked() returns.
    tmpl.param_provider = [](hyper_link_t::completion_fn done) { done({"k", "v"}); };
    hyper_link_t copy("a much longer link text", juce::URL("https://example.com/x"));
    copy.copy_parameters(&tmpl);
    EXPECT_EQ(copy.getPosition(), juce::Point<int>(1, 2));
    EXPECT_EQ(copy.getHeight(), 15);
    // The width is fitted to the copy's own, longer text; only position and height come from the
    // template.
    EXPECT_GT(copy.getWidth(), 50);
    EXPECT_EQ(copy.findColour(juce::HyperlinkButton::textColourId), c_grey);
    copy.clicked();
    ASSERT_EQ(opened.size(), 1u);
    // The provider is copied but the address is not: the copy opens its own URL. As that has no
    // query yet, the parameter starts with "?".
    EXPECT_EQ(opened[0], "https://example.com/x?k=v");
    render(copy, "hyper_link");
}
} // namespace
