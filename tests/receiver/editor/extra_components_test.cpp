// The receiver window's controls as built and styled, without the controller: names and first
// texts, the MIDI latency selection, the host-dependent MIDI outputs, the time display's first
// colour, the panels' contents and their two bound actions.

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "gui_components/layout/find_child.h"
#include "gui_components/panels/message.h"
#include "receiver/editor/extra_components.h"
#include "tests/receiver/editor/rc_editor_test_util.h"

namespace
{
// Wall clock time since the epoch, the scale on which the tests give the time of the last time
// code frame.
int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/// The controls, styled, inside a plain top-level component (the window's stand-in).
struct styled_t
{
    // Members go in reverse order: top first, which lets go of its children without deleting them,
    // then extra, then the controls that extra was built on.
    base_rc_components_t controls;
    std::unique_ptr<extra_components_t> extra;
    juce::Component top;

    styled_t(const plugin_processor_recv_t& p, int64_t last_mtc_frame_ms = 0)
    {
        extra = std::make_unique<extra_components_t>(controls, p, last_mtc_frame_ms);
        top.setSize(303, 622);
        // The element type is spelled out because the pointers are of different classes, from
        // which a plain braced list could not deduce one.
        for (juce::Component* c : std::initializer_list<juce::Component*>{
                 &controls.session_name, &controls.recorded_files, &controls.connect, &extra->user_name_holder,
                 &controls.midi_latency, &controls.enable_midi_out})
            top.addAndMakeVisible(c);
    }
    ~styled_t()
    {
        // Messages and child windows are closed while top still exists, since deinit is given its
        // address; only then does top leave the desktop.
        message_t::close_all();
        child_window_t::deinit(&top);
        if (top.isOnDesktop())
            top.removeFromDesktop();
    }

    // Needed by tests that look at keyboard focus or menus, which take a real desktop window. The
    // pumping lets the window's first messages be handled before the test goes on.
    void show()
    {
        top.setTopLeftPosition(120, 90);
        top.addToDesktop(juce::ComponentPeer::windowHasTitleBar);
        top.setVisible(true);
        sonvia_test::pump_messages(100);
    }
};

struct extra_fixture : ::testing::Test
{
    // Must stay above proc: members are initialised in this order, and proc refers to the
    // processor that scope holds.
    rc_test::processor_scope_t scope;
    plugin_processor_recv_t& proc = *scope.processor;

    void SetUp() override
    {
        rc_test::use_kit_fonts();
        rc::get_layout(); // made once, outside the timings below
    }
};

// Joins text and id, as in "None=1", so one comparison covers the texts, the ids and their order.
std::vector<std::string> items_of(const juce::ComboBox& box)
{
    std::vector<std::string> out;
    for (int i = 0; i < box.getNumItems(); ++i)
        out.push_back(box.getItemText(i).toStdString() + "=" + std::to_string(box.getItemId(i)));
    return out;
}

TEST(rc_controls, BuiltWithTheirNamesAndFirstTexts)
{
    // No extra_components_t is made here, so these are the values before styling. The list of
    // recordings still has a trailing space in its name, which styling takes away.
    base_rc_components_t c;
    struct case_t
    {
        juce::Component* control;
        const char* name;
    };
    // Names callers rely on, including the unusual ones.
    for (const auto& k : {case_t{&c.recorded_files, "recorded_files "}, case_t{&c.delete_record, "delete record"},
                          case_t{&c.plugin_version, ""}, case_t{&c.update, "update"}, case_t{&c.rec, "rec"},
                          case_t{&c.rec_btn, "rec_btn"}, case_t{&c.m_sess_password, "m_sess_password"},
                          case_t{&c.mtc_settings_window, "mtc_settings_window"}})
        EXPECT_EQ(k.control->getName(), k.name);

    EXPECT_EQ(c.m_sr_dst.getText(), "Plug-in Sample Rate: ");
    EXPECT_EQ(c.bytes_receiver.getText(), "KiloBytes Received ");
    for (juce::Button* b : {(juce::Button*)&c.connect, (juce::Button*)&c.paste_link, (juce::Button*)&c.rec,
                            (juce::Button*)&c.midi_activity})
        EXPECT_EQ(b->getButtonText(), "") << b->getName();
    EXPECT_EQ(c.update.getButtonText(), "update");
    // A password character of 0 means that the editor shows its text as typed.
    for (text_editor_t* e : {&c.user_name, &c.login_status})
        EXPECT_EQ(e->getPasswordCharacter(), 0) << e->getName();
    EXPECT_FALSE(c.mtc_recent);
}

TEST_F(extra_fixture, MidiLatencyIsSelectedByItsTextAndAnOddValueFallsBackToATenth)
{
    const auto log = scope.home.path / "latency.log";
    lgr_init_t init;
    init.file_path = log.string();
    init.log_startup_line = false;
    lgr_init(init);

    struct case_t
    {
        double seconds;
        const char* shown;
        // Whether a listener added after construction still hears of a change.
        bool notifies;
    };
    // The first four values are in the list and are selected silently. 0.25 is not, so the box
    // shows 0.1 sec and its listeners are told once.
    for (const auto& k : {case_t{2.0, "2 sec", false}, case_t{0.05, "0.05 sec", false}, case_t{1.0, "1 sec", false},
                          case_t{0.1, "0.1 sec", false}, case_t{0.25, "0.1 sec", true}})
    {
        struct counter_t : juce::ComboBox::Listener
        {
            int changes = 0;
            void comboBoxChanged(juce::ComboBox*) override { ++changes; }
        } counter;

        // Set before the controls are built, because the selection is made while they are styled.
        proc.set_midi_latency(k.seconds);
        styled_t s(proc);
        s.controls.midi_latency.addListener(&counter);
        EXPECT_EQ(s.controls.midi_latency.getText(), k.shown) << k.seconds;
        // The listener came too late for anything sent during construction, so what it counts is a
        // notification delivered by the message loop; without pumping, the count for 0.25 could
        // still be 0.
        sonvia_test::pump_messages(30);
        EXPECT_EQ(counter.changes, k.notifies ? 1 : 0) << k.seconds;
        s.controls.midi_latency.removeListener(&counter);
    }

    // The log is read back through a separate stream, so pending lines have to reach the file
    // first.
    lgr_flush();
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The logger is set up again without latency.log before the checks, so tests that run later do
    // not write to it.
    lgr_init(lgr_init_t{"", "", lgr_lod_no, 0, false});
    EXPECT_NE(text.find("non standard value of midi latency: 0.25 sec, default == 0.1 will be used"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("midi latency: 2 sec"), std::string::npos);
    EXPECT_EQ(text.find("midi latency: 1 sec"), std::string::npos);
}

TEST_F(extra_fixture, MidiOutputsOfferThePluginOutputExceptUnderAnAudioUnitHost)
{
    styled_t vst(proc);
    EXPECT_EQ(items_of(vst.controls.enable_midi_out), (std::vector<std::string>{"None=1", "Plugin Output=2"}));

    {
        // The block ends the second processor and its controls before the first set is looked at
        // again; au is declared after au_scope and so goes before its processor.
        rc_test::processor_scope_t au_scope(juce::AudioProcessor::wrapperType_AudioUnit);
        // Makes sure the processor really took the wrapper type, as the shorter list below would
        // otherwise prove nothing about the host.
        ASSERT_EQ(au_scope.processor->wrapperType, juce::AudioProcessor::wrapperType_AudioUnit);
        styled_t au(*au_scope.processor);
        EXPECT_EQ(items_of(au.controls.enable_midi_out), (std::vector<std::string>{"None=1"}));
    }

    // With 15 entries and id 15 on the last one, the check catches an entry added or dropped as
    // well as a changed end of the list.
    EXPECT_EQ(items_of(vst.controls.midi_latency).size(), 15u);
    EXPECT_EQ(items_of(vst.controls.midi_latency).back(), "2 sec=15");
}

TEST_F(extra_fixture, TimeDisplayStartsGreenOnlyRightAfterATimeCodeFrame)
{
    struct case_t
    {
        int64_t age_ms;
        bool green;
    };
    // The ages lie on both sides of the limit: 100 ms is recent, 2000 ms is not. An age of
    // now_ms() puts the last frame at about 0, the default of styled_t, which must count as long
    // past.
    for (const auto& k : {case_t{100, true}, case_t{2000, false}, case_t{now_ms(), false}})
    {
        // The controls first: only the styling is timed.
        base_rc_components_t controls;
        // The clock is read again right here, so time spent building the controls does not add to
        // the age.
        extra_components_t extra(controls, proc, now_ms() - k.age_ms);
        EXPECT_EQ(controls.mtc_recent, k.green) << k.age_ms;
        EXPECT_EQ(controls.play_head_position.findColour(juce::Label::textColourId),
                  k.green ? juce::Colour(0xff27ca40) : juce::Colours::white)
            << k.age_ms;
    }
}

TEST_F(extra_fixture, StylingRenamesTheRecordingsListAndSetsTheStatusColours)
{
    styled_t s(proc);
    // Found by the name without the trailing space, searching through all levels below top.
    EXPECT_EQ(shared::findChildWithName(&s.top, "recorded_files", true), &s.controls.recorded_files);
    EXPECT_EQ(s.controls.status_colours[base_rc_components_t::status_alert], juce::Colour(0xffcb291a));
    EXPECT_EQ(s.controls.status_colours[base_rc_components_t::status_text], juce::Colour(0xffffffff));
    EXPECT_EQ(s.controls.session_name.getText(), "Select Session");
    EXPECT_EQ(s.controls.connect.getButtonText(), "paste link and connect");
    EXPECT_EQ(s.controls.wave_form.getWidth(), 287);

    // Session passwords never show in clear; names do.
    for (text_editor_t* e : {&s.controls.m_sess_password, &s.controls.password_window.text_area})
        EXPECT_EQ(e->getPasswordCharacter(), juce::juce_wchar('*')) << e->getName();
    EXPECT_EQ(s.controls.input_user_name.text_area.getPasswordCharacter(), 0);
}

TEST_F(extra_fixture, NameFieldsRefuseAFiftyFirstCharacter)
{
    styled_t s(proc);
    for (text_editor_t* e : {&s.controls.user_name, &s.controls.input_user_name.text_area})
    {
        e->setText({}, false);
        // Inserting at the caret goes through the input filter as typing does. Of 51 characters
        // the first 50 are kept, so a long text is cut and not refused whole; the single x after
        // it then finds no room.
        e->insertTextAtCaret(juce::String::repeatedString("n", 51));
        EXPECT_EQ(e->getText().length(), 50) << e->getName();
        e->insertTextAtCaret("x");
        EXPECT_EQ(e->getText().length(), 50) << e->getName();
    }
}

TEST_F(extra_fixture, PasswordPanelStacksItsPartsCentredBelowTheCloseButton)
{
    styled_t s(proc);
    auto& w = s.controls.password_window;
    ASSERT_EQ(w.getWidth(), 260);
    ASSERT_EQ(w.getHeight(), 170);
    EXPECT_EQ(w.close_button.getPosition(), juce::Point<int>(10, 10));

    // Listed from top to bottom. The two parts looked up by name are direct children of the panel,
    // and the lookup gives null if one is missing, hence the assert in the loop.
    std::vector<juce::Component*> stack = {shared::findChildWithName(&w, "green_lock_img", false),
                                           shared::findChildWithName(&w, "set_password_label", false), &w.text_area,
                                           &w.ok_button};
    int last_bottom = 0;
    for (auto* part : stack)
    {
        ASSERT_NE(part, nullptr);
        // 130 is half of the width of 260. One pixel is allowed for odd widths: a part 101 wide
        // starts at 79, and its centre comes out as 79 + 50 = 129.
        EXPECT_NEAR(part->getBounds().getCentreX(), 130, 1) << part->getName();
        // Parts may touch but not overlap, as each has to start at or below the bottom of the one
        // before.
        EXPECT_GE(part->getY(), last_bottom) << part->getName();
        last_bottom = part->getBottom();
    }
    EXPECT_LE(last_bottom, 170);
    // The icon is a child of the text area, so its x of 4 counts from the left edge of that field
    // and not of the panel.
    auto* icon = shared::findChildWithName(&w.text_area, "input_password_img", false);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->getX(), 4);
    EXPECT_EQ(w.ok_button.getButtonText(), "Ok");
}

TEST_F(extra_fixture, InformationPanelClosesOnlyOnceTheListenerHasAName)
{
    styled_t s(proc);
    s.show();
    auto& panel = s.controls.info_window;
    panel.init(&s.top);
    panel.show();
    sonvia_test::pump_messages(50);
    ASSERT_TRUE(panel.isVisible());

    // Blanks alone do not count as a name: the panel has to stay open, show one message and put
    // the focus in the name field.
    s.controls.user_name.setText("   ", false);
    panel.close_button.triggerClick();
    // triggerClick only posts the click, so nothing has happened to the panel until messages are
    // pumped.
    sonvia_test::pump_messages(50);
    EXPECT_TRUE(panel.isVisible());
    // An assert, because the next line reads the first element.
    ASSERT_EQ(message_t::s_toasts.size(), 1u);
    EXPECT_EQ(message_t::s_toasts[0]->text, "enter your name");
    EXPECT_TRUE(s.controls.user_name.hasKeyboardFocus(true));

    s.controls.user_name.setText("Ann", false);
    panel.close_button.triggerClick();
    sonvia_test::pump_messages(50);
    EXPECT_FALSE(panel.isVisible());
}

TEST_F(extra_fixture, PressingTheSessionBarOpensTheMenuLaterAndNeverAfterTheWindowIsGone)
{
    // A row content that notes when a menu window on the desktop takes it in, i.e. the menu
    // opened (a menu opened without a real mouse press may be dismissed again at once).
    struct probe_t : component_t
    {
        int* opened;
        explicit probe_t(int* o) : component_t("probe"), opened(o) {}
        // Can be called more than once for one opening, so the test asks for a count above 0 and
        // not for exactly 1.
        void parentHierarchyChanged() override
        {
            if (getTopLevelComponent()->isOnDesktop())
                ++*opened;
        }
    };
    // Presses the session bar and counts openings twice: early gets the count after first_look_ms,
    // the return value the count after 400 ms more.
    const auto open_count_after_press = [&](bool close_window_at_once, int first_look_ms, int* early)
    {
        int opened = 0;
        auto s = std::make_unique<styled_t>(proc);
        s->controls.session_list.add_item("probe", false, {}, std::make_shared<probe_t>(&opened));
        s->show();
        s->controls.session_name.on_click(rc_test::press_on(s->controls.session_name));
        // Destroys the window between the press and the delayed opening, which then has to find
        // that its window is gone.
        if (close_window_at_once)
            s.reset();
        sonvia_test::pump_messages(first_look_ms);
        *early = opened;
        // Long enough for the delayed menu to open. With the window closed, a count of 0 means
        // something only after this wait.
        sonvia_test::pump_messages(400);
        // The menu is dismissed and its messages handled before returning, because the probe
        // writes to opened, a local of this call.
        juce::PopupMenu::dismissAllActiveMenus();
        sonvia_test::pump_messages(30);
        return opened;
    };

    int early = 0;
    // Covers 20 + 400 ms after the press: still closed at the first look, opened by the second.
    EXPECT_GT(open_count_after_press(false, 20, &early), 0);
    EXPECT_EQ(early, 0); // not before its delay
    EXPECT_EQ(open_count_after_press(true, 0, &early), 0);
}
} // namespace
