/*
 * Gives the editor's controls their fonts, colours, sizes and captions, then nests them into the
 * panels, fields and buttons the user sees. The constructor does all of this in two passes: looks
 * first, because copy_parameters hands a styled control's look on to others, then composites,
 * where icons and inner controls become child blocks. The controls come from the components object
 * passed in, and the measures and colours from the layout. Labels and holders created here are
 * also kept as members, while the icons are left to the blocks that contain them.
 */
#include "transmitter/editor/extra_components.h"

#include "common/shared_utils.h"
#include "gui_components/layout/misuse.h"
#include "gui_components/widgets/named_resource.h"

namespace
{
// Every corner flag joined into one mask, so a block is rounded on all sides.
constexpr int c_all_corners = rounded_t::corner_top_left | rounded_t::corner_top_right |
                              rounded_t::corner_bottom_right | rounded_t::corner_bottom_left;
constexpr int c_left = juce::Justification::left;
constexpr int c_right = juce::Justification::right;
constexpr int c_top_left = juce::Justification::topLeft;

// Radius and mask are set as a pair, replacing both values that an earlier copied style may have
// left.
void round_all(block_t& b, float radius)
{
    b.radius = radius;
    b.corner_mask = c_all_corners;
}

// An image of the bundle's table, owned by the block it is added to.
std::shared_ptr<image_t> make_image(const char* name, const char* resource, int w, int h, bool passes_clicks)
{
    auto img = std::make_shared<image_t>(name);
    img->add_image(resource);
    img->setSize(w, h);
    // An image lying over a button would otherwise take the click meant for the button. With both
    // flags false, the mouse passes to the component underneath.
    if (passes_clicks)
        img->setInterceptsMouseClicks(false, false);
    return img;
}

// Stores the padding and gives the editor a matching border. The arguments run left, right, top,
// bottom, while BorderSize wants top, left, bottom, right: a call with 24, 24, 0, 0 ends as
// BorderSize(0, 24, 0, 24).
void text_editor_border(text_editor_t& e, int left, int right, int top, int bottom)
{
    e.padding_left = left;
    e.padding_right = right;
    e.padding_top = top;
    e.padding_bottom = bottom;
    e.setBorder(juce::BorderSize<int>(top, left, bottom, right));
    // The callback is optional and must run after the four fields are stored, so that it reads the
    // new values.
    if (e.padding_changed)
        e.padding_changed();
}

// The colours come in pairs of text and background, first for the off state and then for the on
// state. Both pairs belong to one call so that a button never mixes its own colours with copied
// ones.
void button_colours(text_button_t& b, juce::Colour text_off, juce::Colour button, juce::Colour text_on,
                    juce::Colour button_on)
{
    b.setColour(juce::TextButton::textColourOffId, text_off);
    b.setColour(juce::TextButton::buttonColourId, button);
    b.setColour(juce::TextButton::textColourOnId, text_on);
    b.setColour(juce::TextButton::buttonOnColourId, button_on);
}

void style_combobox(combobox_t& box, const tr::layout_t& l, int width, int height, float radius)
{
    // The box gets its own copy of the layout's font, held by a shared pointer.
    box.combo_font = std::make_shared<juce::Font>(l.regular_11_76);
    box.setColour(juce::ComboBox::backgroundColourId, l.grey_colour);
    box.setColour(juce::ComboBox::textColourId, l.combo_text_colour);
    box.setSize(width, height);
    round_all(box, radius);
}
} // namespace

// The order of the styling matters: a control must be finished before another copies it, and
// changes of its own must follow the copy. Blocks that belong to c are attached by plain address,
// those created here by shared pointer.
extra_components_t::extra_components_t(base_tr_components_t& c, const tr::layout_t& l)
{
    c.status_colours = {l.alert_colour, l.text_colour, l.text_colour, l.yellow_colour, l.olive_colour};

    // ---- The controls' looks ------------------------------------------------------------
    {
        int size = 0;
        const char* data = BinaryData::getNamedResource("information_svg", size);
        // The lookup returns null when the bundle has no resource of that name; otherwise it also
        // fills in size.
        if (!data)
            helper::report_misuse("drawable_button_t - file_name:information_svg is wrong.");
        c.info_icon.set_parameters(l.info_icon_size, l.info_icon_size, data, size_t(size));
        round_all(c.info_icon, float(l.info_icon_size));
        c.info_icon.justification = c_top_left;
        c.info_icon.margin_left = 2;
        c.info_icon.margin_top = 2;
    }

    c.kestrova_logo.add_image("logo_svg");
    c.kestrova_logo.setSize(136, 40);

    c.info_window.bg_colour = l.panel_colour;
    c.info_window.setSize(l.info_panel_width, l.info_panel_height);
    round_all(c.info_window, float(l.panel_radius));

    c.plugin_version.setText("Version: " + juce::String(shared::plugin_version_string()), juce::dontSendNotification);
    // The label is as wide as the panel and its text centred, so the version sits in the middle
    // whatever its length.
    c.plugin_version.setSize(l.info_panel_width, 20);
    c.plugin_version.setJustificationType(juce::Justification::centred);
    c.plugin_version.setInterceptsMouseClicks(false, false);

    // Styled by hand because it differs from style_combobox in its bold font and its width.
    c.servers.combo_font = std::make_shared<juce::Font>(l.bold_11_76);
    c.servers.setColour(juce::ComboBox::backgroundColourId, l.grey_colour);
    c.servers.setColour(juce::ComboBox::textColourId, l.combo_text_colour);
    c.servers.setSize(l.info_panel_width - 50, l.row_height);
    round_all(c.servers, l.button_radius);
    // The arrow is a square of the row height less 6: a row of 22 gives 16 by 16.
    c.servers.add_arrow("arrow_svg", 6, l.row_height - 6, l.row_height - 6);
    c.servers.justification = juce::Justification::bottom;
    // The box starts hidden, but fill_servers still fills it each time the info icon is clicked.
    c.servers.setVisible(false);

    // Sign-in fields.
    auto& u = c.username;
    u.placeholder = "Username";
    u.placeholder_colour = l.dark_grey_colour;
    u.setFont(l.extra_13_88);
    u.setColour(juce::TextEditor::textColourId, l.black_colour);
    u.setColour(juce::TextEditor::backgroundColourId, l.text_colour);
    u.setColour(juce::TextEditor::highlightColourId, l.black_colour);
    u.setSize(l.field_width, l.field_height);
    round_all(u, float(l.panel_radius));
    u.text_justification = juce::Justification::centred;
    u.setJustification(juce::Justification::centred);
    u.setIndents(2, 0);
    // The icon added later takes 8 of margin plus 15 of width, 23 in all, so 24 keeps the text
    // clear of it. The same amount on the right keeps the text centred.
    text_editor_border(u, 24, 24, 0, 0);
    u.margin_left = l.row_indent;
    // The qualified name selects the block's placement in its parent, not the alignment of the
    // text set above.
    u.justification_t::justification = c_left;

    auto& p = c.userpassword;
    p.placeholder = "password";
    p.placeholder_colour = l.black_colour;
    p.copy_parameters(&u);
    // findColour falls back to the look and feel when the field has no colour of its own, so the
    // password field ends with the colour the username field really shows.
    p.setColour(juce::TextEditor::highlightedTextColourId, u.findColour(juce::TextEditor::highlightedTextColourId));

    // The login button is the pattern for many others, among them the password, allow-all,
    // copy-link, thru-mute, transmit and Ok buttons. A change here reaches them wherever they
    // don't override it.
    c.login.button_font = l.bold_11_76;
    c.login.setColour(juce::TextButton::textColourOffId, l.text_colour);
    c.login.setColour(juce::TextButton::buttonColourId, l.purple_colour);
    // On and off share one colour, so the toggle state does not show in the background.
    c.login.setColour(juce::TextButton::buttonOnColourId, l.purple_colour);
    c.login.setSize(l.field_width / 3, l.row_height);
    round_all(c.login, l.button_radius);

    // The first of the switches: the random-name switch copies it, and the approval, recorder and
    // MIDI switches copy that one in turn.
    auto& rm = c.remember_me;
    rm.add_state_image(switch_button_t::image_on, "button_on_svg");
    rm.add_state_image(switch_button_t::image_off, "button_off_svg");
    rm.image_width = 33;
    rm.image_height = 20;
    rm.margin_right = 4;
    rm.justification = c_left;
    rm.caption_justification = c_right;
    // The product is cut to whole pixels: a field width of 155 gives 108, not 108.5.
    rm.setSize(int(l.field_width * 0.7), l.row_height);
    rm.add_label("Remember me", l.text_colour, l.regular_11_76, c_right);

    auto& rnd = c.randomize_session_link;
    rnd.copy_parameters(&rm);
    // Size and margin are set after the copy, which would otherwise leave the narrower size of the
    // remember-me switch in place.
    rnd.setSize(l.field_width + 8, l.row_height);
    rnd.margin_left = l.row_indent - 2;
    rnd.justification = c_left;
    rnd.add_label("Random session name", l.text_colour, l.regular_11_76, c_right);

    // Each switch gets its own label after the copy, so captions can change independently, as the
    // approval switch's does.
    const auto like_random = [&](switch_button_t& b, const char* caption)
    {
        b.copy_parameters(&rnd);
        b.add_label(caption, l.text_colour, l.regular_11_76, c_right);
    };
    // The same words as approval_caption(false), so the switch reads correctly before the core's
    // state is shown.
    like_random(c.approve_listeners, "Listeners approval disabled");
    like_random(c.disable_remote_recorder, "Disable remote recorder");
    c.transmit_midi_input.copy_parameters(&rnd);
    // Follows the copy so that this switch lines up by the label gap and not by the indent of the
    // random-name switch.
    c.transmit_midi_input.margin_left = l.label_gap;
    c.transmit_midi_input.add_label("Transmit MIDI input", l.text_colour, l.regular_11_76, c_right);

    // Account links.
    auto& acc = c.my_account;
    // withStyle replaces the whole style, so the font's existing flags are joined with the
    // underline; otherwise a bold or italic font would lose that trait.
    acc.link_font = l.regular_9_52.withStyle(juce::Font::underlined | l.regular_9_52.getStyleFlags());
    acc.link_justification = juce::Justification::horizontallyCentred;
    // The false keeps the chosen font size instead of scaling the text to the height of the link.
    acc.setFont(acc.link_font, false, juce::Justification::horizontallyCentred);
    acc.setColour(juce::HyperlinkButton::textColourId, l.link_colour);
    acc.setSize(50, l.link_height);
    // Needs the font and the height set above: the width is measured from the text in that font
    // and replaces the 50, while the height stays.
    acc.changeWidthToFitText();
    c.forgot.copy_parameters(&acc);
    c.update.copy_parameters(&acc);
    // The update link differs from the other two only in its colour, so this has to come after the
    // copy.
    c.update.setColour(juce::HyperlinkButton::textColourId, l.alert_colour);

    // An editor used as a display: it is read-only, shows no frame even with focus, and lets
    // clicks pass.
    auto& st = c.login_status;
    st.setFont(l.bold_8_96);
    st.setColour(juce::TextEditor::textColourId, l.text_colour);
    st.setColour(juce::TextEditor::backgroundColourId, l.transparent_colour);
    st.setColour(juce::TextEditor::outlineColourId, l.transparent_colour);
    st.setColour(juce::TextEditor::focusedOutlineColourId, l.transparent_colour);
    st.setSize(l.left_column_width, int(l.link_height * 2.5));
    st.setReadOnly(true);
    st.text_justification = juce::Justification::centred;
    st.setJustification(juce::Justification::centred);
    st.setIndents(5, 0);
    st.setInterceptsMouseClicks(false, false);

    auto& sn = c.server_name;
    sn.setFont(l.regular_9_52);
    sn.setColour(juce::Label::textColourId, l.text_colour);
    sn.setSize(l.field_width, l.link_height);
    sn.setJustificationType(juce::Justification::right);
    sn.margin_left = l.small_gap;
    // The name is aligned right and its icon sits at the left end, so no space is kept on the
    // right.
    sn.set_padding(side_right, 0);

    auto& name = c.session_name;
    name.setFont(l.extra_13_88);
    // The automatic fit gets the same height as the font set just above, so both start from one
    // size.
    name.set_autofit_font_size(l.extra_13_88.getHeight());
    name.setColour(juce::TextEditor::backgroundColourId, l.field_colour);
    name.setColour(juce::TextEditor::highlightColourId, l.black_colour);
    name.setColour(juce::TextEditor::outlineColourId, l.transparent_colour);
    name.setSize(l.left_column_width, int(l.row_height * 1.3));
    name.text_justification = juce::Justification::centred;
    name.setJustification(juce::Justification::centred);
    // The menu button on the right is 18 wide with a margin of 9, exactly the 27 kept free here.
    // The left side matches it so that the name stays centred.
    text_editor_border(name, 27, 27, 1, 1);
    // Limits what the user can enter to 30 characters. Generated names stay far below that:
    // "Session #9999" has 13.
    name.setInputRestrictions(30);

    c.open_password_window.copy_parameters(&c.login);
    c.open_password_window.setColour(juce::TextButton::buttonColourId, l.grey_colour);
    // The on colour differs from the off colour because update_password_controls toggles this
    // button to show that a password is in use.
    c.open_password_window.setColour(juce::TextButton::buttonOnColourId, l.purple_colour);
    c.open_password_window.setButtonText("set session password");
    c.open_password_window.setSize(l.field_width, l.row_height);
    c.open_password_window.margin_left = 3;

    c.password_window.bg_colour = l.panel_colour;
    c.password_window.setSize(260, 170);
    round_all(c.password_window, float(l.panel_radius));

    auto& rp = c.reqpassword;
    rp.setFont(l.extra_13_88);
    rp.setColour(juce::TextEditor::textColourId, l.black_colour);
    rp.setColour(juce::TextEditor::backgroundColourId, l.text_colour);
    // The cast picks the overload that takes alpha as a byte: 0xb2 is 178 of 255, about 70
    // percent. The other overload expects a fraction from 0 to 1.
    rp.setColour(juce::TextEditor::highlightColourId, l.purple_colour.withAlpha(juce::uint8(0xb2)));
    rp.setColour(juce::TextEditor::outlineColourId, l.transparent_colour);
    rp.setColour(juce::TextEditor::focusedOutlineColourId, l.transparent_colour);
    rp.setSize(195, 28);
    // Half of the height of 28, which makes the ends of the field round.
    round_all(rp, 14.0f);
    rp.text_justification = juce::Justification::centred;
    rp.setJustification(juce::Justification::centred);
    // The icon over the field ends at 18, from a margin of 4 and a width of 14, so typed text
    // starts 3 pixels after it.
    text_editor_border(rp, 21, 21, 0, 0);
    rp.setInputRestrictions(50);

    // Styled without copying another switch, since it has no caption, a larger image and a
    // different picture for the off state.
    auto& ro = c.reqpassword_on;
    ro.add_state_image(switch_button_t::image_on, "button_on_svg");
    ro.add_state_image(switch_button_t::image_off, "button_off_inv_svg");
    ro.image_width = 42;
    ro.image_height = int(l.row_height * 1.3);
    ro.setSize(42, int(l.row_height * 1.3));
    ro.margin_right = 1;
    ro.justification = c_right;

    auto& ml = c.m_midi_activity_label;
    ml.setText("MIDI Activity", juce::dontSendNotification);
    ml.setFont(l.regular_11_76);
    ml.setColour(juce::Label::textColourId, l.link_colour);
    // Leaves exactly the 36 pixels of the MIDI button, so the label and the button together fill
    // one field width.
    ml.setSize(l.field_width - 36, l.row_height);
    ml.setJustificationType(juce::Justification::left);

    auto& ma = c.midi_activity;
    ma.setButtonText("MIDI");
    ma.button_font = l.bold_9_52;
    button_colours(ma, l.dark_grey_colour, l.text_colour, l.text_colour, l.red_colour);
    ma.disabled_colours[0] = {l.light_grey_colour, l.dark_grey_colour};
    // The second disabled pair is the first one reversed, so the toggle state can be told apart
    // even while the button is disabled.
    ma.disabled_colours[1] = {l.dark_grey_colour, l.light_grey_colour};
    ma.disabled_follows_toggle = true;
    ma.setSize(36, l.small_button_height);
    round_all(ma, l.switch_radius);
    ma.justification = c_left;

    auto& lat = c.latency;
    style_combobox(lat, l, l.field_width, l.field_height, float(l.panel_radius));
    lat.add_arrow("arrow_svg", 6, 14, 14);
    // Room for the inner label, which is 50 wide and sits at the left, plus 16 of space before the
    // selected text.
    lat.padding_left = 66;
    lat.padding_top = 3;
    // Called only once both paddings are stored, for the same reason as in text_editor_border.
    if (lat.padding_changed)
        lat.padding_changed();
    lat.margin_left = l.row_indent;
    lat.justification = c_left;
    lat.setJustificationType(juce::Justification::centred);
    // Copied after the paddings are set, because the quality box also carries an inner label at
    // its left.
    c.quality.copy_parameters(&lat);

    c.auth_controls_holder.setSize(l.right_column_width - 14, 14);
    round_all(c.auth_controls_holder, float(l.small_radius));

    auto& cc = c.conn_clients;
    cc.setFont(l.regular_11_76);
    cc.setColour(juce::Label::textColourId, l.text_colour);
    cc.setColour(juce::Label::backgroundColourId, l.transparent_colour);
    cc.setSize(int(l.right_column_width * 0.3), 14);
    cc.setJustificationType(juce::Justification::centred);
    // Equal to the width of the users icon, so the count is not drawn beneath it.
    cc.set_padding(side_left, 20);
    cc.justification_t::justification = c_right;

    auto& aa = c.allow_all;
    aa.copy_parameters(&c.login);
    aa.setButtonText("Allow All");
    aa.button_font = l.extra_9_99;
    // The login colours in reverse: purple text on the light background. Both calls must follow
    // the copy.
    aa.setColour(juce::TextButton::buttonColourId, l.text_colour);
    aa.setColour(juce::TextButton::textColourOffId, l.purple_colour);
    aa.disabled_colours[0] = {l.dark_grey_colour, l.light_grey_colour};
    aa.setSize(60, 14);
    round_all(aa, 7.0f);
    aa.justification = c_left;
    aa.margin_left = 2;

    auto& cl = c.copy_link;
    cl.copy_parameters(&c.login);
    cl.setButtonText({});
    // findColour runs after the copy, so the disabled text keeps the colour taken from the login
    // button and only the background fades.
    cl.disabled_colours[0] = {cl.findColour(juce::TextButton::textColourOffId),
                              l.link_colour.withAlpha(juce::uint8(0xb2))};
    cl.setSize(35, 20);
    // Disabled from the start. The transmit handler calls buttonClicked directly for this button,
    // so its own copying of the link doesn't depend on this state.
    cl.setEnabled(false);
    cl.justification = c_right;

    auto& cs = c.channel_subset;
    cs.copy_parameters(&lat);
    cs.setSize(110, l.field_height);
    // This box has no inner label, so the padding copied from the latency box is taken back. Only
    // the right side keeps 8.
    cs.padding_left = 0;
    cs.padding_top = 0;
    cs.padding_bottom = 0;
    cs.padding_right = 8;
    if (cs.padding_changed)
        cs.padding_changed();

    auto& tm = c.thru_mute;
    tm.copy_parameters(&c.login);
    tm.setButtonText("thru mute");
    button_colours(tm, l.mute_text_colour, l.mute_colour, l.mute_on_text_colour, l.mute_on_colour);
    tm.setSize(l.field_width, c.login.getHeight());
    tm.blink_period_ms = 350;
    // The two tables mirror each other: where the text is white the button has a mute colour, and
    // where the button is white the text has one. As they change together, the caption stays
    // readable through the blinking.
    tm.blink_text_colours = {{{juce::Colours::white, juce::Colours::white}, {l.mute_on_colour, l.mute_colour}}};
    tm.blink_button_colours = {{{l.mute_on_colour, l.mute_colour}, {juce::Colours::white, juce::Colours::white}}};

    auto& tx = c.transmit;
    tx.copy_parameters(&c.login);
    tx.button_font = l.bold_11_2;
    button_colours(tx, l.transmit_text_colour, l.transmit_colour, l.transmit_on_text_colour, l.transmit_on_colour);
    tx.disabled_colours[0] = {l.transmit_disabled_text_colour, l.transmit_disabled_colour};
    // Width is a share of the field, and the height is read from the login button, which therefore
    // has to be sized earlier.
    tx.setSize(int(l.field_width * 0.77), c.login.getHeight());

    auto& sc = c.stream_channes_label;
    sc.setFont(l.extra_9_99);
    sc.setColour(juce::Label::textColourId, l.text_colour);
    sc.setColour(juce::Label::backgroundColourId, l.transparent_colour);
    sc.setSize(l.row_height * 4, l.row_height * 2);
    round_all(sc, l.button_radius);
    sc.setJustificationType(juce::Justification::centred);
    // Places the block at the left of its parent, while the text inside stays centred.
    sc.justification_t::justification = c_left;

    c.talk.copy_parameters(&tm);
    // The blink settings are assigned one by one after the copy, so both buttons blink alike. Only
    // the two off-state colours are then replaced.
    c.talk.blink_period_ms = tm.blink_period_ms;
    c.talk.blink_text_colours = tm.blink_text_colours;
    c.talk.blink_button_colours = tm.blink_button_colours;
    c.talk.setButtonText("TALK");
    c.talk.setColour(juce::TextButton::textColourOffId, l.text_colour);
    c.talk.setColour(juce::TextButton::buttonColourId, l.black_colour);

    // ---- Composites -----------------------------------------------------------------------
    // 1. Info panel: close button, version, (hidden) server list.
    {
        auto& w = c.info_window;
        auto& close = w.close_button;
        close.setSize(13, 13);
        close.setColour(juce::TextButton::buttonColourId, l.transparent_colour);
        // The image covers the whole 13 by 13 button, so it must let clicks through or the panel
        // could not be closed by clicking it.
        auto img = make_image("close_info_img", "close_svg", 13, 13, true);
        close.add_child_block(std::static_pointer_cast<block_t>(img));
        // Placed by corner and margins, unlike the version and the server list below, which are
        // rows with a gap.
        close.layout_kind = block_t::layout_overlay;
        close.justification = c_top_left;
        close.margin_left = 10;
        close.margin_top = 10;
        w.add_child_block(&close);
        c.plugin_version.layout_kind = block_t::layout_row;
        c.plugin_version.gap = 22;
        w.add_child_block(&c.plugin_version);
        c.servers.layout_kind = block_t::layout_row;
        c.servers.gap = 30;
        w.add_child_block(&c.servers);
        c.servers.setVisible(false);
    }

    // 2, 3. Icons over the left ends of the sign-in fields and the relay's name.
    {
        auto img = make_image("username_img", "username_svg", 15, 15, false);
        img->justification = c_left;
        img->margin_left = 8;
        c.username.add_child_block(std::static_pointer_cast<block_t>(img));
        // Assigning a new image drops only this local reference; the first icon stays with the
        // username field.
        img = make_image("userpassword_img", "userpassword_svg", 15, 15, false);
        img->justification = c_left;
        img->margin_left = 8;
        c.userpassword.add_child_block(std::static_pointer_cast<block_t>(img));
        img = make_image("server_img", "server_name_svg", 11, 11, false);
        img->justification = c_left;
        c.server_name.add_child_block(std::static_pointer_cast<block_t>(img));
    }

    // 4. Session name with its icon and the menu of earlier names.
    {
        auto& menu = c.session_list;
        menu.setSize(18, 18);
        menu.setColour(juce::TextButton::buttonColourId, l.field_colour);
        auto arrow =
            make_image("light_arrow_img", "light_arrow_svg", int(l.row_height * 0.8), int(l.row_height * 0.8), false);
        menu.add_child_block(std::static_pointer_cast<block_t>(arrow));
        auto img =
            make_image("sess_name_img", "session_name_svg", int(l.row_height * 0.75), int(l.row_height * 0.75), false);
        img->justification = c_left;
        img->margin_left = l.row_indent;
        c.session_name.add_child_block(std::static_pointer_cast<block_t>(img));
        menu.justification = c_right;
        menu.margin_right = 9;
        // The menu is a member of c and is passed by address, so the field gets no ownership of
        // it, unlike the icon added before it.
        c.session_name.add_child_block(&menu);
        menu.set_item_style(l.menu_text_colour, l.text_colour, l.extra_12_77, c_left);
        // Removal ends in item_selected, which takes a negative index as the request to drop the
        // name from the core's list.
        menu.deletable = true;
        // The first entry is a hint rather than a name, and its flag differs from the one the
        // transmit handler passes for real names. The escaped bytes are UTF-8, so the text has to
        // go through fromUTF8.
        menu.add_item(juce::String::fromUTF8("Hold Ctrl/\xe2\x8c\x98 + select entry to delete"), true, {}, nullptr);
    }

    // 5. The key icon of the password button.
    {
        auto img = make_image("open_password_img", "key_svg", 13, 13, true);
        img->justification = c_left;
        img->margin_left = 5;
        img->margin_top = 1;
        c.open_password_window.add_child_block(std::static_pointer_cast<block_t>(img));
    }

    // 6. Password panel: lock, title, field with icon and switch, confirm button.
    {
        // The gaps and heights of the lock, title and field, with the gap of the Ok button, add up
        // to 137 of the panel's 170. The button's own height has to fit in the remaining 33.
        auto& w = c.password_window;
        auto lock = make_image("red_lock_img", "red_lock_svg", 36, 36, false);
        lock->layout_kind = block_t::layout_row;
        lock->gap = 13;
        w.add_child_block(std::static_pointer_cast<block_t>(lock));

        set_password_label = std::make_shared<label_t>("set_password_label", "Set session password");
        set_password_label->setSize(200, 20);
        set_password_label->setColour(juce::Label::textColourId, l.text_colour);
        set_password_label->setFont(l.extra_12_77);
        set_password_label->setJustificationType(juce::Justification::centred);
        set_password_label->layout_kind = block_t::layout_row;
        set_password_label->gap = 9;
        w.add_child_block(std::static_pointer_cast<block_t>(set_password_label));

        password_controls_holder = std::make_shared<component_t>("password_controls_holder");
        auto& h = *password_controls_holder;
        // As large as the password field itself, so the field fills the holder and the icon and
        // switch lie over its ends. They are added after the field, and later children are drawn
        // in front.
        h.setSize(195, 28);
        h.bg_colour = l.transparent_colour;
        h.layout_kind = block_t::layout_row;
        h.gap = 10;
        h.add_child_block(&c.reqpassword);
        auto img = make_image("input_password_img", "userpassword_svg", 14, 14, false);
        img->justification = c_left;
        img->margin_left = 4;
        h.add_child_block(std::static_pointer_cast<block_t>(img));
        h.add_child_block(&c.reqpassword_on);
        w.add_child_block(std::static_pointer_cast<block_t>(password_controls_holder));

        auto& ok = w.ok_button;
        // The size and rounding come from the login button. Return in the password field moves the
        // focus here, so the password can be confirmed from the keyboard.
        ok.copy_parameters(&c.login);
        ok.setButtonText("Ok");
        ok.setColour(juce::TextButton::buttonColourId, l.ok_button_colour);
        ok.setColour(juce::TextButton::textColourOffId, l.text_colour);
        ok.button_font = l.extra_13_88;
        ok.layout_kind = block_t::layout_row;
        ok.gap = 21;
        w.add_child_block(&ok);
    }

    // 8. The inner labels of the two drop-downs.
    {
        // Builds the fixed word at the left of a drop-down. Clicks pass through it, so a click on
        // the word still opens the list.
        const auto make_inner = [&](const char* label_name, const char* text)
        {
            auto label = std::make_shared<label_t>(label_name, text);
            label->setSize(50, l.field_height);
            label->setColour(juce::Label::textColourId, l.menu_text_colour);
            label->setFont(l.bold_11_76);
            label->setJustificationType(juce::Justification::left);
            label->justification_t::justification = c_left;
            // The same 3 pixels as the top padding of the boxes, so the word and the selected
            // value stand on one line.
            label->set_padding(side_top, 3);
            label->setInterceptsMouseClicks(false, false);
            return label;
        };
        // Kept as a member as well as added to the box, so this object holds a reference of its
        // own.
        latency_label = make_inner("latency_label", "latency");
        c.latency.add_child_block(std::static_pointer_cast<block_t>(latency_label));
        quality_label = make_inner("quality_label", "quality");
        c.quality.add_child_block(std::static_pointer_cast<block_t>(quality_label));
    }

    // 9. Transmit button: the copy icon at its left, the copy-link button at its right.
    {
        // Two images from one resource: this one sits at the left of the transmit button, the next
        // inside the copy-link button. Both let clicks through to the button they lie on.
        auto img = make_image("copy_link_img", "copy_svg", 12, 12, true);
        img->justification = c_left;
        img->margin_left = 3;
        img->margin_bottom = 1;
        c.transmit.add_child_block(std::static_pointer_cast<block_t>(img));
        auto inner = make_image("copy_link_img", "copy_svg", 12, 12, true);
        c.copy_link.add_child_block(std::static_pointer_cast<block_t>(inner));
        // The copy-link button lies on the transmit button but takes its own clicks, so copying
        // the link does not toggle the transmission.
        c.transmit.add_child_block(&c.copy_link);
    }

    // 10. Divider and clock.
    session_settings_label.setColour(juce::Label::textColourId, l.link_colour);
    session_settings_label.setFont(l.regular_11_76);
    session_settings_label.setJustificationType(juce::Justification::horizontallyCentred);
    session_settings_label.setSize(l.field_width, l.row_height);
    // The divider covers 87 percent of the window height, cut to whole pixels.
    section_divider.setSize(l.divider_width, int(l.window_height * 0.87));
    section_divider.bg_colour = l.divider_colour;
    playhead_label.setFont(l.regular_20_72);
    playhead_label.setJustificationType(juce::Justification::centred);
    playhead_label.setColour(juce::Label::textColourId, l.text_colour);
    playhead_label.setSize(l.field_width, int(l.row_height * 1.5));

    // 11. Meter.
    {
        auto& m = c.meter;
        m.setSize(l.meter_width, l.meter_height);
        m.vertical = true;
        m.background_colour = l.background_colour;
        m.low_colour = l.meter_low_colour;
        m.mid_colour = l.meter_mid_colour;
        m.high_colour = l.meter_high_colour;
        m.empty_colour = l.meter_back_colour;
        m.peak_colour = l.meter_peak_colour;
        meter_mark_t mark;
        // A single line across the full width marks 0 dB in the colour of the high range. It has
        // no label, so the row height for marks is zero.
        mark.db = 0.0f;
        mark.full_width = true;
        mark.show_label = false;
        mark.mark_colour = l.meter_high_colour;
        m.marks.push_back(mark);
        m.mark_row_height = 0;
        m.stripe_inset = 1;
    }

    // 12. Listener controls.
    {
        // Both children are 14 high, like the holder, and are placed at opposite ends: the button
        // left, the count right.
        c.auth_controls_holder.add_child_block(&c.allow_all);
        c.auth_controls_holder.add_child_block(&c.conn_clients);
        auto img = make_image("connected_users", "users_gray_svg", 20, 12, true);
        img->justification = c_left;
        c.conn_clients.add_child_block(std::static_pointer_cast<block_t>(img));
    }

    // 13. Listener list.
    {
        auto& list = c.authorization_list;
        list.row_font = l.extra_9_99;
        // The list only refers to the button, which stays a member of c. The click itself arrives
        // in buttonClicked, which calls allow_all on the list.
        list.allow_all_button = &c.allow_all;
        list.setSize(l.right_column_width - 8, 320);
        // Rounded down to whole rows so that no row is cut off at the bottom: an item height of 30
        // gives 10 rows and 300 pixels, one of 28 gives 11 rows and 308.
        list.visible_height = (320 / list.item_height) * list.item_height;
        // The viewport's width less the scroll bar, so the rows fit beside the bar and no sideways
        // scrolling is needed.
        list.content_width = l.right_column_width - list.scrollbar_thickness - 8;
        list.content.setSize(list.content_width, list.visible_height);
        list.viewport.setSize(l.right_column_width - 8, list.visible_height);
        // The false leaves ownership with the list: content is its member, and the viewport must
        // not delete it.
        list.viewport.setViewedComponent(&list.content, false);
        list.viewport.setScrollBarThickness(list.scrollbar_thickness);
        // One step moves by one whole row, and the zero rules out sideways steps.
        list.viewport.setSingleStepSizes(0, list.item_height);
        list.viewport.layout_kind = block_t::layout_overlay;
        list.add_child_block(&list.viewport);
        list.bg_colour = list.list_colour;
        // The list's own area lets clicks pass, while the rows inside the viewport still receive
        // theirs.
        list.setInterceptsMouseClicks(false, true);
    }

    // 14. The talk button's icon.
    {
        // Lets clicks through, so pressing on the icon works the talk button.
        auto img = make_image("talk_img", "dictate_svg", 10, 13, true);
        img->justification = c_left;
        img->margin_left = 8;
        c.talk.add_child_block(std::static_pointer_cast<block_t>(img));
    }
}

// Releases only what this object holds, its labels, divider and shared pointers. The controls
// styled through c are not its members and are not destroyed here.
extra_components_t::~extra_components_t() = default;
