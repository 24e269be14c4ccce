/*
 * Dresses the widgets of the controller window: sizes, colours, fonts, texts and the nesting of
 * blocks inside panels. The work happens once, in the constructor, which changes a set of
 * components handed in by reference and ends by passing it to style_controls for the rest of the
 * window. Order matters within it, because the password panel is built first and its parts then
 * serve as templates for the listener name and approval panels. Little behaviour is attached here:
 * closing the information panel and opening the session menu from its bar.
 */
#include "receiver/editor/extra_components.h"

#include <chrono>

#include "common/shared_utils.h"
#include "gui_components/layout/misuse.h"
#include "gui_components/panels/message.h"
#include "gui_components/widgets/named_resource.h"
#include "receiver/editor/extra_components_util.h"
#include "receiver/plugin/plugin_processor_recv.h"

using namespace rc_style;

namespace
{
constexpr int c_session_menu_delay_ms = 100;

// The information panel stays open until the listener has a name: the name is what the
// transmitter sees in its listener list.
void close_info_panel(base_rc_components_t& c)
{
    // Only the test is trimmed: a name of nothing but spaces counts as blank and keeps the panel
    // open, while the label's own text is not altered.
    if (c.user_name.getText().trim().isNotEmpty())
    {
        c.info_window.hide();
        return;
    }
    message_t::launch("enter your name", &c.user_name, false, {0, -20}, juce::Colours::black);
    c.user_name.grabKeyboardFocus();
}

// The prompts of the panels are read-only text editors, owned by their panel.
std::shared_ptr<text_editor_t> make_prompt(const char* name)
{
    return std::make_shared<text_editor_t>(name);
}

// For parts created in the constructor: the parent is handed a shared pointer, so the part can
// live on after the constructor's local one is gone. Rows are added in the order they are to
// appear.
void add_row(block_t& parent, const std::shared_ptr<block_t>& child, int gap)
{
    child->layout_kind = block_t::layout_row;
    child->gap = gap;
    parent.add_child_block(child);
}

// For parts that belong to the component set, such as a panel's own button or text field; a raw
// pointer passes no ownership.
void add_row(block_t& parent, block_t* child, int gap)
{
    child->layout_kind = block_t::layout_row;
    child->gap = gap;
    parent.add_child_block(child);
}

// A panel's close button: a transparent 13 x 13 button with a cross, at (10, 10). Returns the
// cross, which the other panels copy.
std::shared_ptr<image_t> style_close_button(text_button_t& close, const rc::layout_t& l, const char* image_name)
{
    auto cross = make_image(image_name, "close_svg", 13, 13, true);
    close.setSize(13, 13);
    close.setColour(juce::TextButton::buttonColourId, l.transparent_colour);
    close.add_child_block(std::static_pointer_cast<block_t>(cross));
    close.justification = c_top_left;
    close.margin_left = 10;
    close.margin_top = 10;
    return cross;
}

// A copy of the password panel's close button with a copy of its cross.
void copy_close_button(text_button_t& close, const text_button_t& tmpl, const image_t& tmpl_cross,
                       const char* image_name)
{
    // Each button gets an image object of its own; only the settings come from the template. The
    // cross is added separately after the button's settings have been copied.
    auto cross = std::make_shared<image_t>(image_name);
    cross->copy_parameters(&tmpl_cross);
    close.copy_parameters(&tmpl);
    close.add_child_block(std::static_pointer_cast<block_t>(cross));
}

void style_panel(child_window_t& w, const rc::layout_t& l, int width, int height, float radius)
{
    w.setSize(width, height);
    w.bg_colour = l.panel_colour;
    round_all(w, radius);
}
} // namespace

// Writes the number in plain decimal form, so 0.5 becomes "0.5 sec". Where an entry is looked up
// by its text, the wording must match exactly, including the space.
juce::String extra_components_t::midi_latency_item_text(double seconds)
{
    return juce::String(seconds) + " sec";
}

extra_components_t::extra_components_t(base_rc_components_t& c, const plugin_processor_recv_t& processor,
                                       int64_t last_mtc_frame_ms)
{
    // The reference l points into what layout holds, so layout has to stay a named local until the
    // constructor ends.
    const auto layout = rc::get_layout();
    const rc::layout_t& l = *layout;

    // 1. Status line colours: on error, without error.
    c.status_colours = {l.alert_colour, l.status_colour};

    // 2. Information icon and version line.
    {
        int size = 0;
        // getNamedResource writes the byte count into size and returns null for a name that is not
        // built into the binary, so size means something only after this call.
        const char* data = BinaryData::getNamedResource("information_svg", size);
        if (data == nullptr)
            helper::report_misuse("drawable_button_t - file_name:information_svg is wrong.");
        c.info_icon.set_parameters(l.info_icon_size, l.info_icon_size, data, size_t(size));
        c.info_icon.justification = c_top_left;
        round_all(c.info_icon, float(l.info_icon_size));
        c.info_icon.margin_left = 4;
        c.info_icon.margin_top = 4;
    }
    c.plugin_version.setText("Version: " + juce::String(shared::plugin_version_string()), juce::dontSendNotification);
    c.plugin_version.setJustificationType(juce::Justification::centred);
    c.plugin_version.setSize(l.info_panel_width, 20);
    // Lets clicks on the version text pass to what lies behind it.
    c.plugin_version.setInterceptsMouseClicks(false, false);

    // 3. Information panel: close button (refuses while the name is blank) and version line.
    {
        auto& w = c.info_window;
        style_close_button(w.close_button, l, "close_info_img");
        w.close_button.onClick = [&c] { close_info_panel(c); };
        style_panel(w, l, l.info_panel_width, l.info_panel_height, float(l.panel_radius));
        // Added as a plain child and not as a row: it keeps its place in the top left corner by
        // justification and margins, outside the stacked rows.
        w.add_child_block(&w.close_button);
        add_row(w, &c.plugin_version, 22);
    }

    // 4. Logo.
    c.kestrova_logo.setSize(136, 40);
    c.kestrova_logo.add_image("logo_svg");

    // 5. Session bar with the saved-session menu button at its right end.
    {
        auto& menu = c.session_list;
        auto arrow = make_image("light_arrow_img", "light_arrow_svg", 17, 17, false);
        menu.setSize(19, 19);
        menu.setColour(juce::TextButton::buttonColourId, l.field_colour);
        menu.justification = c_right;
        menu.margin_right = 11;
        round_all(menu, 19.0f);
        menu.add_child_block(std::static_pointer_cast<block_t>(arrow));
        menu.set_item_style(l.menu_text_colour, l.text_colour, l.extra_11_66, c_left);
        // Deleting an entry reaches base_rc_editor_t::item_selected as index -1, which erases the
        // saved session of that name.
        menu.deletable = true;
        // The text holds bytes beyond ASCII, so it goes through fromUTF8; juce::String's
        // constructor from a plain char pointer expects ASCII.
        menu.add_item(juce::String::fromUTF8("Hold Ctrl/\xe2\x8c\x98 + select entry to delete"), true, {}, nullptr);

        auto& bar = c.session_name;
        bar.setText("Select Session", juce::dontSendNotification);
        bar.setColour(juce::Label::backgroundColourId, l.field_colour);
        bar.setColour(juce::Label::textColourId, l.yellow_colour);
        bar.setJustificationType(juce::Justification::centred);
        bar.setFont(l.extra_16_1);
        bar.setSize(l.window_width, 27);
        bar.set_padding(28, 28, 4, 0);
        bar.add_child_block(&menu);
        bar.set_autofit_font_size(l.extra_16_1.getHeight());
        // Any press on the bar opens the menu as the arrow button does; a window closed before
        // the delay is over opens nothing.
        bar.on_click = [safe = juce::Component::SafePointer<popup_menu_t>(&menu)](const juce::MouseEvent&)
        {
            juce::Timer::callAfterDelay(c_session_menu_delay_ms,
                                        [safe]
                                        {
                                            if (safe != nullptr)
                                                safe->open_menu();
                                        });
        };
    }

    // 6. Connect button.
    {
        auto& b = c.connect;
        b.setButtonText("paste link and connect");
        b.setColour(juce::TextButton::textColourOffId, l.text_colour);
        b.setColour(juce::TextButton::buttonColourId, l.purple_colour);
        b.setColour(juce::TextButton::textColourOnId, l.text_colour);
        // The two "On" colours apply while the button's toggle state is set, so purple turns to
        // red without restyling.
        b.setColour(juce::TextButton::buttonOnColourId, l.red_colour);
        b.button_font = l.bold_11_76;
        round_all(b, l.button_radius);
        b.setSize(l.field_width, l.row_height);
    }

    // 7. Session password panel: lock, prompt, password field with its icon, confirm button.
    // The other two panels copy its parts.
    auto& w = c.password_window;
    // These locals and references live outside the block below because sections 9 and 10 copy from
    // them: the cross, the lock, the prompt, the field and the button. A change to one of them
    // here can therefore show in the other panels too.
    const auto cross = style_close_button(w.close_button, l, "close_password_img");
    const auto lock = make_image("green_lock_img", "green_lock_svg", 36, 36, true);
    const auto password_prompt = make_prompt("set_password_label");
    auto& f = w.text_area;
    auto& ok = w.ok_button;
    {
        auto& p = *password_prompt;
        p.setText("Streaming session is password protected Please enter a password for session", true);
        p.setSize(240, 50);
        // The prompt is one long sentence without line breaks, so it needs wrapping to fit the 240
        // pixel width.
        p.setMultiLine(true);
        p.setFont(l.regular_12_88);
        p.setJustification(juce::Justification::centred);
        p.text_justification = juce::Justification::centred;
        p.setReadOnly(true);
        // Read-only alone would still let the user click into the prompt and select its text.
        p.setInterceptsMouseClicks(false, false);

        auto icon = make_image("input_password_img", "userpassword_svg", 14, 14, false);
        icon->margin_left = 4;
        icon->justification = c_left;

        f.setSize(187, 28);
        f.setColour(juce::TextEditor::textColourId, l.black_colour);
        f.setColour(juce::TextEditor::backgroundColourId, l.text_colour);
        f.setColour(juce::TextEditor::highlightColourId, l.black_colour);
        f.setColour(juce::TextEditor::focusedOutlineColourId, l.transparent_colour);
        f.setColour(juce::TextEditor::outlineColourId, l.transparent_colour);
        round_all(f, float(l.panel_radius));
        f.setFont(l.extra_16_1);
        // Masks the display only: getText still returns what was typed, which is what
        // apply_session_password sends to the core.
        f.setPasswordCharacter(base_rc_components_t::c_password_char);
        f.setJustification(juce::Justification::centred);
        f.text_justification = juce::Justification::centred;
        // The icon takes a margin of 4 plus 14 of width, 18 pixels in all, so a padding of 21
        // leaves 3 between it and the text.
        text_editor_paddings(f, 21, 21, 0, 0);
        f.add_child_block(std::static_pointer_cast<block_t>(icon));

        ok.setButtonText("Ok");
        ok.setColour(juce::TextButton::buttonColourId, l.ok_button_colour);
        ok.setColour(juce::TextButton::textColourOffId, l.text_colour);
        ok.button_font = l.regular_12_88;
        round_all(ok, l.button_radius);
        ok.setSize(60, l.row_height);

        style_panel(w, l, 260, 170, float(l.panel_radius));
        w.add_child_block(&w.close_button);
        // The fixed heights and gaps add up to 36 + 9 + 50 + 2 + 28 + 6 + 9 = 140, which leaves 30
        // of the panel's 170 for the button. A taller row needs a taller panel.
        add_row(w, std::static_pointer_cast<block_t>(lock), 9);
        add_row(w, std::static_pointer_cast<block_t>(password_prompt), 2);
        add_row(w, &f, 6);
        add_row(w, &ok, 9);
    }

    // 8. A time code frame passed just before the window opened: the time display starts
    // green.
    const int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Holds up to and including c_mtc_recent_ms after the last frame. Both times must be
    // wall-clock milliseconds to be comparable. Once frames stop, show_time clears the flag and
    // gives the labels their idle colour.
    c.mtc_recent = now_ms <= last_mtc_frame_ms + c_mtc_recent_ms;

    // 9. Listener name panel.
    {
        auto& n = c.input_user_name;
        copy_close_button(n.close_button, w.close_button, *cross, "close_name_img");

        auto users = std::make_shared<image_t>("users_img");
        users->copy_parameters(lock.get());
        users->add_image("users_svg");

        auto prompt = make_prompt("set_name_label");
        prompt->copy_parameters(password_prompt.get());
        prompt->setColour(juce::TextEditor::backgroundColourId, l.transparent_colour);
        prompt->setText("Please enter your name", true);

        auto& nf = n.text_area;
        // The copy comes first and the differences follow; the other way round it could overwrite
        // them. The password mask in particular has to be taken off again afterwards.
        nf.copy_parameters(&f);
        nf.setPasswordCharacter(0); // a name is shown as typed
        nf.setColour(juce::TextEditor::textColourId, l.black_colour);
        nf.setSize(234, nf.getHeight());
        // Stops typed or pasted names at 50 characters. The true hands the filter to the editor,
        // which deletes it, so nothing else may.
        nf.setInputFilter(new juce::TextEditor::LengthAndCharacterRestriction(50, {}), true);

        auto& nok = n.ok_button;
        nok.copy_parameters(&ok);
        nok.setButtonText("Ok");

        style_panel(n, l, 260, 175, 12.0f);
        n.add_child_block(&n.close_button);
        add_row(n, std::static_pointer_cast<block_t>(users), 5);
        add_row(n, std::static_pointer_cast<block_t>(prompt), 0);
        add_row(n, &nf, 6);
        add_row(n, &nok, 15);
    }

    // 10. Waiting-for-approval panel: title and explanation; its own button and field stay
    // unused.
    {
        // Only the looks are set here. show_auth_status shows and hides the panel as the status
        // changes, and cancel_approval hides it and stops the connection.
        auto& a = c.wait_approve;
        copy_close_button(a.close_button, w.close_button, *cross, "close_msg_img");

        auto title = make_prompt("msg_title");
        title->copy_parameters(password_prompt.get());
        title->setColour(juce::TextEditor::textColourId, l.approval_colour);
        title->setColour(juce::TextEditor::backgroundColourId, l.transparent_colour);
        // A juce::TextEditor gives its font and text colour to text inserted after they are set,
        // so both come before setText; the explanation below keeps the same order.
        title->setFont(l.bold_16_24);
        text_editor_paddings(*title, 0, 0, 0, 0);
        title->setText("Waiting for approval", true);
        title->setSize(208, 30);

        auto text = make_prompt("msg_text");
        text->copy_parameters(password_prompt.get());
        text->setFont(l.extra_11_1);
        text->setColour(juce::TextEditor::backgroundColourId, l.transparent_colour);
        text->setText("Streaming will start\n when transmitter will approve your connection\n\nPlease wait ...", true);
        text->setSize(260, 65);
        // Unlike the prompts above, this text carries its own line breaks, and the call follows
        // once text and size are in place.
        text->keep_own_lines();

        style_panel(a, l, 260, 150, float(l.panel_radius));
        a.add_child_block(&a.close_button);
        add_row(a, std::static_pointer_cast<block_t>(title), 10);
        add_row(a, std::static_pointer_cast<block_t>(text), 13);
    }

    // 11. Everything below the session bar.
    style_controls(c, l, processor);
}

extra_components_t::~extra_components_t() = default;
