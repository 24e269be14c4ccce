// The look of the receiver window's controls below the session bar: status line, update link,
// quality line, time display, meter, stream line with the MIDI light, stream and MIDI rows with
// the MIDI latency list, sync switch, MIDI output row, name row, recorder controls and waveform.

#include "common/logger.h"
#include "gui_components/layout/misuse.h"
#include "gui_components/widgets/named_resource.h"
#include "receiver/editor/extra_components.h"
#include "receiver/editor/extra_components_util.h"
#include "receiver/plugin/plugin_processor_recv.h"

using namespace rc_style;

namespace
{
/// The time display while it shows MIDI time code that is still arriving.
const juce::Colour c_mtc_green{0xff27ca40};

/// The MIDI latency choices, in seconds as shown.
const char* const c_midi_latency_items[] = {"0 sec",   "0.05 sec", "0.1 sec", "0.2 sec", "0.3 sec",
                                            "0.4 sec", "0.5 sec",  "0.6 sec", "0.7 sec", "0.8 sec",
                                            "0.9 sec", "1 sec",    "1.2 sec", "1.5 sec", "2 sec"};
// Ids count from 1 in the order of the table above, so "0 sec" is 1, "0.05 sec" is 2 and "0.1 sec"
// is 3. An entry put in ahead of "0.1 sec" shifts this id too.
constexpr int c_default_midi_latency_id = 3; // "0.1 sec"

// Gives the small captions one look; the caller picks only width, text and colour, and the height
// is always the layout's row height. Some of the captions styled here serve later as
// copy_parameters sources, so they have to be finished before those copies are made.
void caption_label(label_t& label, const rc::layout_t& l, int width, const juce::String& text, juce::Colour colour)
{
    label.setSize(width, l.row_height);
    label.setText(text, juce::dontSendNotification);
    label.setColour(juce::Label::textColourId, colour);
    label.setFont(l.extra_11_1);
    label.setJustificationType(juce::Justification::left);
}

// Matches by text, not by number, so the list has to be filled first. 0.1 becomes "0.1 sec", which
// is in the list, and the function returns; 0.25 becomes "0.25 sec", which is not, so it is logged
// and replaced by the default entry.
void select_midi_latency(combobox_t& box, double seconds)
{
    const auto text = extra_components_t::midi_latency_item_text(seconds);
    // Showing the value the processor already holds must not look like a user's choice, hence no
    // notification on this path.
    if (box.set_selected_item_by_name(text.toStdString(), juce::dontSendNotification))
        return;
    lgr_msg(lgr_area_midi | lgr_area_ui,
            "plugin_editor_recv, extra_components::extra_components - non standard value of midi latency: %s, "
            "default == 0.1 will be used",
            text.toRawUTF8());
    // With notification: the drop-down's change handler stores 0.1 s in the processor later,
    // from the message loop, as if the user had chosen it.
    box.setSelectedId(c_default_midi_latency_id, juce::sendNotificationAsync);
    box.make_current_submenu_sequence_ticked(nullptr);
}
} // namespace

// Works from top to bottom of the window, but the order also carries dependencies: several
// controls start as a copy of an earlier one and then override a few settings.
// quality_latency_label feeds stream_parameters and blocked_recorder, stream feeds midi_stream and
// enable_midi_out, midi_stream feeds midi_latency, and midi_stream_label feeds the port and MIDI
// Out labels. Moving a source below its copy would hand on unfinished settings. It is meant to run
// once per window, since items and meter marks are appended, not replaced.
void extra_components_t::style_controls(base_rc_components_t& c, const rc::layout_t& l,
                                        const plugin_processor_recv_t& processor)
{
    // The cast drops the fraction: a row height of 25 would give 17.5 and so 17.
    const int short_row = int(l.row_height * 0.7);

    // 1. Status line, update link, quality line, time display and meter.
    {
        auto& st = c.login_status;
        st.setJustification(juce::Justification::centred);
        st.text_justification = juce::Justification::centred;
        st.setFont(l.bold_10_08);
        st.setSize(l.window_width, short_row);
        st.setReadOnly(true);
        // The status line is a text editor used purely for display. Read-only alone would still
        // let it take the mouse, so clicks are passed on for it and its children.
        st.setInterceptsMouseClicks(false, false);
    }
    {
        auto& u = c.update;
        u.setColour(juce::HyperlinkButton::textColourId, l.red_colour);
        // The underline bit is added to the style flags the font already has, so a bold or italic
        // base font would stay so.
        u.link_font = l.extra_11_1.withStyle(l.extra_11_1.getStyleFlags() | juce::Font::underlined);
        u.link_justification = juce::Justification::horizontallyCentred;
        // false keeps the font at its own height; with true JUCE would scale it to the height of
        // the button.
        u.setFont(u.link_font, false, juce::Justification::horizontallyCentred);
        u.setSize(50, 15);
        // Places the link within its parent, unlike link_justification, which concerns the text.
        // The base is named so that this is not confused with the justification JUCE's button
        // keeps for itself.
        u.justification_t::justification = c_right;
        u.margin_right = 10;
        // Replaces the provisional width of 50 with one measured from the text in the current
        // font, so it has to follow setFont; the height of 15 stays.
        u.changeWidthToFitText();
    }
    {
        auto& q = quality_latency_label;
        q.setColour(juce::Label::textColourId, l.link_colour);
        q.setJustificationType(juce::Justification::centred);
        q.setFont(l.extra_11_1);
        q.setSize(l.field_width, short_row);
    }
    {
        auto& t = c.play_head_position;
        t.setJustificationType(juce::Justification::centred);
        t.setFont(l.regular_29_68);
        t.setSize(l.field_width, 29);
        t.set_padding(0, 0, 0, 0);
        // The colour is chosen once, here, so c.mtc_recent must already be settled when this runs.
        t.setColour(juce::Label::textColourId, c.mtc_recent ? c_mtc_green : l.text_colour);
    }
    {
        auto& m = c.meter;
        m.setSize(l.field_width, l.meter_height);
        m.vertical = true;
        m.background_colour = l.background_colour;
        m.low_colour = l.meter_low_colour;
        m.mid_colour = l.meter_mid_colour;
        m.high_colour = l.meter_high_colour;
        m.empty_colour = l.meter_back_colour;
        m.peak_colour = l.meter_peak_colour;
        // A single unlabelled line across the full width at 0 dB, in the same colour as the
        // meter's high range.
        meter_mark_t mark;
        mark.db = 0.0f;
        mark.mark_colour = l.meter_high_colour;
        mark.full_width = true;
        mark.show_label = false;
        m.marks.push_back(mark);
        m.stripe_inset = 1;
    }

    // 2. Stream line with the MIDI activity light at its right end.
    {
        auto& sp = stream_parameters;
        // The copy comes first so that the background, size and left alignment set below win over
        // what the quality line passes on.
        sp.copy_parameters(&quality_latency_label);
        sp.setColour(juce::Label::backgroundColourId, l.transparent_colour);
        round_all(sp, l.button_radius);
        sp.setSize(l.wide_field_width, l.row_height);
        sp.setJustificationType(juce::Justification::left);

        // The enabled light swaps its colours with the toggle state: dark grey text on the text
        // colour when off, the text colour on red when on. The disabled pairs further down need
        // their own setting because these colour ids do not cover them.
        auto& ma = c.midi_activity;
        ma.setSize(36, l.small_button_height);
        ma.setColour(juce::TextButton::buttonColourId, l.text_colour);
        ma.setColour(juce::TextButton::textColourOffId, l.dark_grey_colour);
        ma.setColour(juce::TextButton::buttonOnColourId, l.red_colour);
        ma.setColour(juce::TextButton::textColourOnId, l.text_colour);
        // While disabled: light on dark when off, dark on light when on.
        ma.disabled_colours[0] = {l.light_grey_colour, l.dark_grey_colour};
        ma.disabled_colours[1] = {l.dark_grey_colour, l.light_grey_colour};
        ma.disabled_follows_toggle = true;
        ma.button_font = l.bold_9_52;
        round_all(ma, l.switch_radius);
        ma.setButtonText("MIDI");
        ma.justification = c_right;
        // Passed by address because the light is a member of the controls record, which goes on
        // owning it; the stream line only hosts it.
        sp.add_child_block(&ma);
    }

    // 3. Stream and MIDI rows.
    caption_label(c.stream_label, l, l.wide_field_width, "Audio Stream Channel", l.link_colour);
    {
        // This drop-down is the model for the others, so font, colours, rounding and arrow are all
        // in place before midi_stream copies it.
        auto& s = c.stream;
        s.setSize(l.wide_field_width, 26);
        s.setColour(juce::ComboBox::textColourId, l.menu_text_colour);
        s.setColour(juce::ComboBox::backgroundColourId, l.combo_colour);
        s.combo_font = std::make_shared<juce::Font>(l.extra_11_66);
        s.setJustificationType(juce::Justification::centred);
        // Shown when an empty list is opened, in place of JUCE's own wording; the text for a list
        // with entries but no selection is set separately on the next line.
        s.setTextWhenNoChoicesAvailable("None");
        s.setTextWhenNothingSelected({});
        round_all(s, 14.0f);
        s.add_arrow("arrow_svg", 6, 16, 16);
    }
    caption_label(c.midi_stream_label, l, l.wide_field_width, "MIDI Stream", l.link_colour);
    c.midi_stream.copy_parameters(&c.stream);

    caption_label(c.midi_latency_label, l, 80, "MIDI Latency", l.light_grey_colour);
    // Starts from the caption's look, then gets its own narrower size and moves to the right end
    // of its row.
    c.midi_latency_value.copy_parameters(&c.midi_latency_label);
    c.midi_latency_value.setSize(45, 13);
    c.midi_latency_value.justification_t::justification = c_right;
    {
        auto& ml = c.midi_latency;
        ml.copy_parameters(&c.midi_stream);
        ml.setSize(148, l.row_height);
        ml.add_arrow("arrow_gray_svg", 7, 14, 14);
        // JUCE keeps id 0 for "nothing selected", so numbering starts at 1 and ends at 15 for "2
        // sec". c_default_midi_latency_id relies on this numbering.
        int id = 1;
        for (const char* item : c_midi_latency_items)
            ml.addItem(item, id++);
        // Equal paddings on both sides keep centred text in the middle while leaving room for the
        // arrow. The helper also sets the top and bottom paddings to 0.
        side_paddings(ml, 20, 20);
        // Has to follow the loop above: with an empty list no text would match and even the
        // default id would select nothing.
        select_midi_latency(ml, processor.get_midi_latency());
    }
    {
        auto& sy = c.synchronization;
        sy.setSize(l.wide_field_width, l.row_height);
        sy.add_state_image(switch_button_t::image_on, "button_on_svg");
        sy.add_state_image(switch_button_t::image_off, "button_off_svg");
        sy.image_width = 35;
        sy.image_height = l.row_height;
        sy.add_label("Sync Outputs", l.text_colour, l.extra_11_66, c_right);
        sy.setTooltip("Synchronize several receivers to play simultaneously. This includes exact latency. It may "
                      "work poorly on weak internet connections.");
    }
    c.midi_port_name.copy_parameters(&c.midi_stream_label);
    {
        auto& mo = c.enable_midi_out;
        mo.copy_parameters(&c.stream);
        // Id 2 exists only where the condition below holds, so code that selects "Plugin Output"
        // by id cannot count on finding it under an Audio Unit host.
        mo.addItem("None", 1);
        // An Audio Unit host has no MIDI output of the plug-in to offer.
        if (processor.wrapperType != juce::AudioProcessor::wrapperType_AudioUnit)
            mo.addItem("Plugin Output", 2);
    }
    c.midi_out_label.copy_parameters(&c.midi_stream_label);
    c.midi_out_label.setText("MIDI Out", juce::dontSendNotification);

    // 4. Name row: "Your name" at the left, the listener name field at the right.
    {
        // Held by a shared pointer since no member keeps the caption: once this block ends, the
        // name row is what keeps it alive.
        auto caption = std::make_shared<label_t>("user_name_title", "Your name");
        caption->setFont(l.extra_11_1);
        caption->setColour(juce::Label::textColourId, l.link_colour);
        caption->setSize(60, 18);
        caption->justification_t::justification = c_left;

        // Caption and field take 60 + 180 = 240 pixels and are pushed to opposite ends, so the row
        // needs at least that width for them not to meet.
        auto& un = c.user_name;
        un.setSize(180, 18);
        un.setFont(l.extra_11_1);
        // setFont affects only text inserted afterwards; this call also restyles whatever the
        // field already contains.
        un.applyFontToAllText(l.extra_11_1);
        round_all(un, 9.0f);
        un.setColour(juce::TextEditor::backgroundColourId, juce::Colours::darkgrey);
        un.setJustification(juce::Justification::centred);
        un.text_justification = juce::Justification::centred;
        un.justification_t::justification = c_right;
        un.padding_bottom = 2;
        // getBorder returns a copy, so the bottom is changed on it and the whole border is set
        // again; the other three sides keep their values.
        auto border = un.getBorder();
        border.setBottom(2);
        un.setBorder(border);
        // Caps the name at 50 characters as it is typed or pasted. true hands the filter to the
        // editor, which deletes it.
        un.setInputFilter(new juce::TextEditor::LengthAndCharacterRestriction(50, {}), true);

        user_name_holder.setSize(l.wide_field_width, 18);
        user_name_holder.add_child_block(std::static_pointer_cast<block_t>(caption));
        user_name_holder.add_child_block(&un);
    }

    // 5. Recorder line, record menu and recordings drop-down.
    {
        auto& br = c.blocked_recorder;
        br.copy_parameters(&quality_latency_label);
        br.setText("RECORDING BLOCKED BY TRANSMITTER", juce::dontSendNotification);
        br.setColour(juce::Label::textColourId, l.red_colour);
        br.setFont(l.bold_7_84);

        // The images let clicks through, so a press on the icon reaches the record menu button or
        // the menu entry that carries it.
        auto menu_img = make_image("open_record_menu_img", "context_menu_svg", 15, l.row_height, true);
        auto copy_img = make_image("copy_link_img", "copy_svg", 12, 12, true);
        copy_img->justification = c_right;
        auto folder_img = make_image("open_folder_img", "recording_folder_svg", 12, 12, true);
        folder_img->justification = c_right;

        auto& rm = c.record_menu;
        rm.setSize(25, l.row_height);
        rm.add_child_block(std::static_pointer_cast<block_t>(menu_img));
        rm.set_item_style(l.text_colour, l.panel_colour, l.bold_11_76, c_left);
        // The window attaches what the entries do.
        rm.add_item("Show recording folder", false, {}, std::static_pointer_cast<block_t>(folder_img));
        rm.add_item("Copy", false, {}, std::static_pointer_cast<block_t>(copy_img));
        rm.setColour(juce::TextButton::buttonColourId, l.recorder_colour);
        rm.justification = c_left;
        // The cast selects JUCE's 0 to 255 overload of withAlpha; a plain int would be ambiguous
        // with the 0 to 1 float version. 0xb2 is 178 of 255, about 70% opaque.
        rm.disabled_colours[0][1] = l.link_colour.withAlpha(juce::uint8(0xb2));

        auto& rf = c.recorded_files;
        rf.setName("recorded_files");
        rf.setSize(l.window_width, l.row_height);
        rf.combo_font = std::make_shared<juce::Font>(l.extra_11_1);
        rf.setTextWhenNothingSelected("select file");
        rf.setTextWhenNoChoicesAvailable("no recorded files");
        rf.setJustificationType(juce::Justification::centred);
        rf.setColour(juce::ComboBox::textColourId, l.purple_colour);
        rf.setColour(juce::ComboBox::backgroundColourId, l.recorder_colour);
        rf.add_arrow("records_svg", 8, 12, 12);
        // 25 equals the width of the record menu button placed at the left end, so the file name
        // does not run beneath it; the same on the right keeps the text centred.
        side_paddings(rf, 25, 25);
        rf.add_child_block(&rm);
    }

    // 6. Waveform and record controls.
    {
        auto& w = c.wave_form;
        // The waveform is 16 pixels narrower than the window: a window of 300 would give 284.
        // Columns one pixel wide with no gap draw it as a solid shape.
        w.setSize(l.window_width - 16, l.wave_height);
        w.edge_colour = l.transparent_colour;
        w.back_colour = l.recorder_colour;
        w.recorded_colour = l.red_colour;
        w.playing_colour = l.text_colour;
        w.idle_colour = l.text_colour;
        w.hint_colour = l.purple_colour;
        w.playhead_colour = l.link_colour;
        w.column_width = 1;
        w.column_gap = 0;
    }
    // Only the first pair spells out its type; the other two braces are converted to it. The
    // images are taken by pointer because they are the window's own controls and must not be
    // copied.
    for (auto& [image, resource] : {std::pair<image_t*, const char*>{&c.play_btn, "play_svg"},
                                    {&c.rec_btn, "rec_svg"},
                                    {&c.stop_btn, "stop_svg"}})
    {
        image->setSize(25, 25);
        image->add_image(resource);
        image->setInterceptsMouseClicks(false, false);
    }
    {
        // The three 25 by 25 images lie inside one 28 by 28 button and pass their clicks to it.
        // Nothing here decides which of them is visible.
        auto& r = c.rec;
        r.setButtonText({});
        r.focus_colour = l.transparent_colour;
        r.setSize(28, 28);
        r.add_child_block(&c.play_btn);
        r.add_child_block(&c.rec_btn);
        r.add_child_block(&c.stop_btn);
        // On and off share one background, so toggling the button does not change it; the images
        // alone show the state.
        r.setColour(juce::TextButton::buttonOnColourId, l.recorder_colour);
        r.setColour(juce::TextButton::buttonColourId, l.recorder_colour);
        r.setColour(juce::TextButton::textColourOnId, l.transparent_colour);
    }
    {
        int size = 0;
        const char* data = BinaryData::getNamedResource("delete_svg", size);
        // An unknown name gives a null pointer. report_misuse throws then, so the null data never
        // reaches set_parameters.
        if (data == nullptr)
            helper::report_misuse("drawable_button_t - file_name:delete_svg is wrong.");
        auto& d = c.delete_record;
        d.set_parameters(20, 20, data, size_t(size));
        d.justification = c_bottom_left;
        d.margin_left = 2;
        d.margin_right = 0;
        d.margin_top = 0;
        d.margin_bottom = 7;
    }
}
