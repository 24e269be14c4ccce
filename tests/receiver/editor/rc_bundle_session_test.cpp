// The built receiver and transmitter bundles in the headless host, in one process, with the
// fake coordinator and relay between them. The transmitter comes back streaming from a saved
// project (stored sign-in, a session password, listener approval on); the receiver's window is
// driven as a user drives it: pointer clicks and key presses on the X display, a link on the
// clipboard, controls found by their component names in the bundle's own windows. The test
// plays the relay's part of the listener approval and admits the listener in the transmitter's
// window. The listener then records a take, plays it back, reconnects from the saved-sessions
// menu, switches MIDI time code on and reads the transmitter's play-head from it, and picks
// another stream and the MIDI stream. What is heard and recorded is compared
// with the transmitter's input sample for sample. Pictures of the steps go to
// rendered/rc_bundle_*.png.

#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include <X11/keysym.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/credentials.h"
#include "common/shared_utils.h"
#include "tests/support/block_pacer.h"
#include "tests/support/bundle_checks.h"
#include "tests/support/bundle_env.h"
#include "tests/support/bundle_states.h"
#include "tests/support/bundle_gui.h"
#include "tests/support/bundle_user.h"
#include "tests/support/fake_coordinator.h"
#include "tests/support/fake_relay.h"
#include "tests/support/message_pump.h"
#include "tests/support/x11_user.h"
#include "transmitter/core/tr_host_state.h"
#include "transmitter/core/tr_settings_file.h"

using json = nlohmann::json;
using namespace sonvia::test;
using namespace std::chrono_literals;

namespace
{
const char* const c_user = "user@example.com";
const char* const c_password = "secret-42";
const char* const c_session = "Evening mix";
const char* const c_session_password = "door key";
const char* const c_output = "out1";
const char* const c_listener_id = "listener-1";
const char* const c_listener_name = "Ann";
constexpr int c_block = 512;

/// What the transmitter's host plays: noise that never repeats within a run, so a stretch of the
/// receiver's output can be found in it at exactly one place. Values are multiples of 2^-12, so
/// 24-bit PCM carries them unchanged.
float source_sample(int64_t frame, int channel)
{
    uint64_t x = uint64_t(frame) * 2 + uint64_t(channel) + 0x9e3779b97f4a7c15ull;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return float(int(x % 2049) - 1024) / 4096.0f;
}

struct rc_bundle_session_test : ::testing::Test, bundle_services_t
{
    hosted_bundle_t tx, rx;
    x11_user_t user;
    bundle_user_t driver{user, [this](const std::function<bool()>& cond, std::chrono::milliseconds timeout)
                         { return settle(cond, timeout); }};
    juce::AudioBuffer<float> tx_block{2, c_block}, rx_block{2, c_block};
    int64_t played = 0;
    // Set, the blocks are played on the wall clock's beat from this time on, as an audio
    // device plays them (the time code takes the receiver's block times for wall-clock times).
    block_pacer_t pacer{48000};
    std::vector<float> heard[2];             // everything the receiver put out, per channel
    int64_t take_from = -1, take_length = 0; // the recorded take's place in the source

    void SetUp() override
    {
        coordinator.reply_to("/coord/agents/", fake_http_reply_t::json(json::array()));
        point_receivers_at(coordinator, relay.host());

        // The transmitters' settings: a stored sign-in and listener approval on.
        tr_settings_t settings = stored_sign_in(c_user, shared::credentials_t::encode_password(c_password));
        settings.approve_listeners = true;
        const juce::File file = credentials_path().getSiblingFile(c_tr_settings_file_name);
        ASSERT_TRUE(file.replaceWithText(tr_settings_to_json(settings).dump(4)));
    }

    void TearDown() override
    {
        for (auto* b : {&rx, &tx})
            b->close();
    }

    // ---- the hosts ----------------------------------------------------------------------------

    /// One block through both plug-ins, as a host plays: the transmitter gets the source, the
    /// receiver's output is kept.
    void play()
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < c_block; ++i)
                tx_block.setSample(ch, i, source_sample(played + i, ch));
        play_head_state_t ph;
        ph.is_playing = true;
        ph.time_in_samples = played;
        ph.time_in_seconds = double(played) / 48000.0;
        ph.ppq_position = ph.time_in_seconds * 2.0;
        juce::MidiBuffer midi;
        if (tx.host)
            tx.host->process(tx_block, midi, ph);
        if (rx.host)
        {
            rx_block.clear();
            juce::MidiBuffer rx_midi;
            rx.host->process(rx_block, rx_midi, ph);
            for (int ch = 0; ch < 2; ++ch)
                heard[ch].insert(heard[ch].end(), rx_block.getReadPointer(ch), rx_block.getReadPointer(ch) + c_block);
        }
        played += c_block;
    }

    /// Runs the message loop and plays blocks until cond holds or the time is up.
    bool settle(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 30s)
    {
        return pacer.settle([this] { play(); }, played, cond, timeout);
    }

    void load(hosted_bundle_t& b, const char* binary)
    {
        b.binary = juce::File(binary);
        b.host = load_stereo_bundle(binary, 48000, c_block);
        ASSERT_NE(b.host, nullptr);
    }

    void open_window(hosted_bundle_t& b, int x, const char* a_control)
    {
        driver.open_window(b, {x, 40}, a_control, 30s);
    }

    // ---- the windows --------------------------------------------------------------------------

    static juce::String text_of(juce::Component* c) { return bundle_user_t::text_of(c); }
    static bool showing(const juce::Component* c) { return bundle_user_t::showing(c); }
    template <typename T>
    static T* part_of(juce::Component& panel)
    {
        return bundle_user_t::part_of<T>(panel);
    }
    juce::Rectangle<int> on_screen(const hosted_bundle_t& b, juce::Component& c) { return driver.on_screen(b, c); }
    void click(const hosted_bundle_t& b, juce::Component& c) { driver.click(b, c); }
    void type_into(const hosted_bundle_t& b, juce::Component& field, const juce::String& text)
    {
        driver.type_into(b, field, text, 10s);
    }

    void picture(const std::string& name)
    {
        const auto folder = juce::File(SONVIA_EDITOR_TEST_OUTPUT_DIR).getChildFile("rendered");
        driver.save_picture(rx, folder.getChildFile(juce::String("rc_bundle_") + name + ".png"));
    }

    // ---- what the relay saw --------------------------------------------------------------------

    std::vector<json> relay_messages(const std::string& type, std::optional<bool> from_receiver = {}) const
    {
        return sonvia::test::relay_messages(relay, type, from_receiver);
    }

    size_t audio_frames() const { return relay_binary_frames(relay); }

    /// The frame of the source where the last `length` frames heard begin, when both channels
    /// of that stretch equal the source there exactly (-1 when they equal it nowhere).
    int64_t heard_at(size_t length) const
    {
        if (heard[0].size() < length)
            return -1;
        const size_t start = heard[0].size() - length;
        auto matches = [&](int64_t at)
        {
            for (size_t i = 0; i < length; ++i)
                for (int ch = 0; ch < 2; ++ch)
                    if (std::abs(heard[ch][start + i] - source_sample(at + int64_t(i), ch)) > 1e-6f)
                        return false;
            return true;
        };
        for (int64_t at = 0; at + int64_t(length) <= played; ++at)
            if (std::abs(heard[0][start] - source_sample(at, 0)) <= 1e-6f && matches(at))
                return at;
        return -1;
    }
};

TEST_F(rc_bundle_session_test, AListenerIsAdmittedHearsRecordsPlaysBackReconnectsAndPicksStreams)
{
    ASSERT_TRUE(user.ok()) << user.error().toStdString();

    // The transmitter: a project saved a moment ago while streaming with a session password.
    load(tx, SONVIA_FX_BINARY);
    ASSERT_FALSE(HasFatalFailure());
    {
        shared::audio_format format;
        format.sample_rate = 48000;
        format.bit_depth = 24;
        format.num_channels = 2;
        format.codec = 0;
        format.bitrate = 48000.0 * 24 * 2;
        tr_host_state_t s = streaming_transmitter_state(c_session, format, 0.5, c_output, 0);
        s.output_base_num = 0;
        s.req_password = c_session_password;
        s.req_password_on = true;
        tx.host->set_state(as_host_state(tr_host_state_block(s)));
    }
    const std::string sid = shared::gen_session_id(c_user, c_session);
    ASSERT_TRUE(settle([&] { return !relay_messages("p2s_audio_format").empty() && audio_frames() > 20; }))
        << audio_frames() << " frames, " << coordinator.requests().size() << " requests, " << relay.handshakes().size()
        << " relay connections";
    ASSERT_TRUE(settle(
        [&]
        {
            const auto set = relay_messages("p2s_set_password");
            return !set.empty() && !set.back().value("enc_pwd", "").empty();
        }));
    ASSERT_TRUE(settle(
        [&]
        {
            const auto asked = relay_messages("p2s_chat_request_authorization");
            return !asked.empty() && asked.back().value("request_authorization", false);
        }));
    open_window(tx, 420, "login");
    ASSERT_FALSE(HasFatalFailure());

    // The receiver's window.
    load(rx, SONVIA_RECEIVER_BINARY);
    ASSERT_FALSE(HasFatalFailure());
    open_window(rx, 60, "connect");
    ASSERT_FALSE(HasFatalFailure());
    auto& gui = *rx.gui;
    picture("1_opened");

    // Paste the link: it is on the clipboard, the user clicks connect.
    const std::string link =
        "https://127.0.0.1:" + std::to_string(coordinator.port()) + "/sessions/?sess_id=" + sid + "#" + c_output;
    user.serve_clipboard(link);
    auto* connect = gui.find("connect");
    ASSERT_NE(connect, nullptr);
    click(rx, *connect);

    // The session asks for its password: a wrong one is refused, the panel stays.
    // Panels are windows of their own, on the bundle's desktop only while shown.
    auto shown = [&](const char* name) { return showing(gui.find(name)); };
    ASSERT_TRUE(settle([&] { return shown("password_window"); })) << text_of(gui.find("login_status"));
    auto* panel = gui.find("password_window");
    ASSERT_NE(panel, nullptr);
    sonvia_test::pump_messages(300); // placed on the screen
    picture("2_password_asked");
    auto* field = part_of<juce::TextEditor>(*panel);
    ASSERT_NE(field, nullptr);
    const size_t verified_before = relay_messages("b2s_session_verify_password", true).size();
    type_into(rx, *field, "wrong key");
    ASSERT_FALSE(HasFatalFailure());
    user.key(XK_Return);
    ASSERT_TRUE(settle([&] { return relay_messages("b2s_session_verify_password", true).size() > verified_before; }));
    settle([] { return false; }, 1500ms); // the refusal comes back
    EXPECT_TRUE(shown("password_window")) << "a wrong password keeps the panel";

    // The right one: the panel closes and the session connects.
    const size_t verified_wrong = relay_messages("b2s_session_verify_password", true).size();
    type_into(rx, *field, c_session_password);
    ASSERT_FALSE(HasFatalFailure());
    user.key(XK_Return);
    ASSERT_TRUE(settle([&] { return relay_messages("b2s_session_verify_password", true).size() > verified_wrong; }));
    ASSERT_TRUE(settle([&] { return !shown("password_window"); })) << text_of(gui.find("login_status"));
    ASSERT_TRUE(settle([&] { return text_of(connect) == "Disconnect"; })) << text_of(connect);

    // The relay introduces the listener to a session that wants approval: the window asks for
    // a name, then waits.
    relay.send_text_to_receivers(json{
        {"message_type", "s2a_chat_introduce"},
        {"user_web_id", c_listener_id},
        {"for_authorization", true},
        {"auth_status", false}}.dump());
    ASSERT_TRUE(settle([&] { return shown("input_user_name") && shown("wait_approve"); }));
    auto* name_panel = gui.find("input_user_name");
    sonvia_test::pump_messages(300);
    picture("3_name_asked");
    auto* name_field = part_of<juce::TextEditor>(*name_panel);
    ASSERT_NE(name_field, nullptr);
    type_into(rx, *name_field, c_listener_name);
    ASSERT_FALSE(HasFatalFailure());
    auto* ok = part_of<juce::Button>(*name_panel);
    ASSERT_NE(ok, nullptr);
    click(rx, *ok);
    ASSERT_TRUE(settle([&] { return !shown("input_user_name"); }));
    EXPECT_EQ(text_of(gui.find("user_name")), c_listener_name);
    ASSERT_TRUE(settle(
        [&]
        {
            const auto intro = relay_messages("b2s_chat_introduce", true);
            return !intro.empty() && intro.back()["user_meta"].value("display_name", "") == c_listener_name;
        }));
    EXPECT_TRUE(shown("wait_approve")) << "still waiting for approval";
    picture("4_waiting");

    // The transmitter hears of the listener and its user admits it in its window.
    relay.send_text(json{{"message_type", "s2a_chat_new_user"},
                         {"user_web_id", c_listener_id},
                         {"user_meta", {{"display_name", c_listener_name}}}}
                        .dump());
    juce::Component* admit = nullptr;
    ASSERT_TRUE(settle(
        [&]
        {
            auto* list = tx.gui->find("authorization_list");
            admit = list ? bundle_gui_t::find_below(*list, "auth_btn") : nullptr;
            return admit != nullptr && showing(admit);
        }));
    settle([] { return false; }, 300ms); // painted
    click(tx, *admit);
    ASSERT_TRUE(settle([&] { return !relay_messages("p2s_chat_authorize_user").empty(); }));
    const auto decision = relay_messages("p2s_chat_authorize_user").back();
    EXPECT_EQ(decision.value("user_web_id", ""), c_listener_id);
    ASSERT_EQ(decision.value("decision", ""), "allowed");

    // The relay passes the decision on: the wait ends.
    relay.send_text_to_receivers(
        json{{"message_type", "s2a_chat_alter_user"}, {"user_web_id", c_listener_id}, {"auth_status", true}}.dump());
    ASSERT_TRUE(settle([&] { return !shown("wait_approve"); }));

    // The listener hears the transmitter's input, sample for sample.
    const size_t stretch = 4 * c_block;
    int64_t at = -1;
    EXPECT_TRUE(settle(
        [&]
        {
            at = heard_at(stretch);
            return at >= 0;
        },
        60s))
        << "the receiver's last " << stretch << " frames are nowhere in the transmitter's input";
    if (at >= 0)
    {
        // The delay stays put: a later stretch is found as far behind. A stall of this loop on a
        // busy machine starves the receiver, which then starts a new burst one latency later; so
        // the delay may move once, but it must then hold for a second (a drift never holds).
        int64_t delay = int64_t(heard[0].size()) - int64_t(stretch) - at, later = -1;
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            settle([] { return false; }, 1s);
            later = int64_t(heard[0].size()) - int64_t(stretch) - heard_at(stretch);
            if (later == delay)
                break;
            delay = later;
        }
        EXPECT_EQ(later, delay) << "the delay kept moving";
    }
    picture("5_hearing");

    // Record a take: "rec" starts and stops it; the recordings folder then holds it as a WAV
    // file with the transmitter's input, sample for sample.
    auto takes = [&]
    {
        std::vector<std::filesystem::path> found;
        for (const auto& e : std::filesystem::recursive_directory_iterator(home.path))
            if (e.is_regular_file() && e.path().extension() == ".wav")
                found.push_back(e.path());
        return found;
    };
    ASSERT_TRUE(takes().empty());
    auto* rec = gui.find("rec");
    ASSERT_NE(rec, nullptr);
    click(rx, *rec);
    ASSERT_TRUE(settle([&] { return takes().size() == 1; }));
    settle([] { return false; }, 3s);
    picture("6_recording");
    click(rx, *rec);
    const auto take = takes().front();
    // Written to the end once stopped: the size stays put.
    ASSERT_TRUE(settle(
        [&, size = std::uintmax_t(0)]() mutable
        {
            const auto now = std::filesystem::file_size(take);
            const bool same = now == size && now > 44;
            size = now;
            return same;
        }));
    settle([] { return false; }, 500ms);
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader(
            wav.createReaderFor(new juce::FileInputStream(juce::File(take.string())), true));
        ASSERT_NE(reader, nullptr) << take;
        EXPECT_EQ(reader->sampleRate, 48000.0);
        ASSERT_EQ(reader->numChannels, 2u);
        ASSERT_GE(reader->lengthInSamples, 48000) << "a take of three seconds";
        juce::AudioBuffer<float> recorded(2, int(reader->lengthInSamples));
        ASSERT_TRUE(reader->read(&recorded, 0, recorded.getNumSamples(), 0, true, true));
        // Where the take begins in the source, then every frame of it.
        int64_t from = -1;
        for (int64_t at = 0; at + recorded.getNumSamples() <= played && from < 0; ++at)
        {
            bool same = true;
            for (int i = 0; i < 64 && same; ++i)
                same = std::abs(recorded.getSample(0, i) - source_sample(at + i, 0)) <= 1e-6f;
            if (same)
                from = at;
        }
        ASSERT_GE(from, 0) << "the take's beginning is nowhere in the transmitter's input";
        int64_t differing = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < recorded.getNumSamples(); ++i)
                differing += std::abs(recorded.getSample(ch, i) - source_sample(from + i, ch)) > 1e-6f ? 1 : 0;
        EXPECT_EQ(differing, 0) << "of " << recorded.getNumSamples() << " frames from " << from;
        take_from = from;
        take_length = recorded.getNumSamples();
    }
    picture("7_recorded");

    // Play it back: disconnected, "rec" plays the chosen take, and the output is the take.
    click(rx, *connect);
    ASSERT_TRUE(settle([&] { return text_of(connect) != "Disconnect" && showing(gui.find("play_btn")); }))
        << text_of(connect);
    auto* files = dynamic_cast<juce::ComboBox*>(gui.find("recorded_files"));
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->getText().toStdString(), take.filename().string());
    settle([] { return false; }, 500ms);
    const size_t silent_from = heard[0].size();
    settle([] { return false; }, 500ms);
    EXPECT_TRUE(std::all_of(heard[0].begin() + long(silent_from), heard[0].end(), [](float v) { return v == 0.0f; }))
        << "silence once disconnected";
    click(rx, *rec);
    int64_t played_at = -1;
    ASSERT_TRUE(settle(
        [&]
        {
            played_at = heard_at(stretch);
            return played_at >= 0;
        }))
        << "the player's output is nowhere in the take";
    EXPECT_GE(played_at, take_from);
    EXPECT_LE(played_at + int64_t(stretch), take_from + take_length);
    picture("8_playing");

    // Reconnect from the saved-sessions menu: the session is listed under its name; choosing
    // it connects to it again (the relay, knowing the admitted listener, introduces it as such).
    click(rx, *rec); // stop playing
    auto* sessions = gui.find("session_list");
    ASSERT_NE(sessions, nullptr);
    const size_t receivers_before = [&]
    {
        size_t n = 0;
        for (const auto& h : relay.handshakes())
            n += h.receiver ? 1 : 0;
        return n;
    }();
    const int windows_before = gui.desktop()->getNumComponents();
    // The menu's arrow, an image of its own laid over the menu button, is what a user clicks.
    user.click(on_screen(rx, *sessions).getCentre());
    ASSERT_TRUE(settle([&] { return gui.desktop()->getNumComponents() > windows_before; }, 10s));
    sonvia_test::pump_messages(200);
    picture("9_saved_sessions");
    user.key(XK_Down);
    user.key(XK_Return);
    ASSERT_TRUE(settle(
        [&]
        {
            size_t n = 0;
            for (const auto& h : relay.handshakes())
                n += h.receiver && h.resource.find(sid) != std::string::npos ? 1 : 0;
            return n > receivers_before;
        }))
        << "no new receiver connection for the saved session";
    // The session password is asked again unless the window kept it.
    ASSERT_TRUE(settle(
        [&]
        {
            if (shown("password_window") && gui.focused() != part_of<juce::TextEditor>(*gui.find("password_window")))
            {
                type_into(rx, *part_of<juce::TextEditor>(*gui.find("password_window")), c_session_password);
                user.key(XK_Return);
            }
            return text_of(connect) == "Disconnect";
        }))
        << text_of(connect);
    relay.send_text_to_receivers(json{
        {"message_type", "s2a_chat_introduce"},
        {"user_web_id", c_listener_id},
        {"for_authorization", true},
        {"auth_status", true}}.dump());
    EXPECT_EQ(text_of(gui.find("session_name")), c_session);
    const size_t reconnected_at = heard[0].size();
    ASSERT_TRUE(settle(
        [&]
        {
            at = heard[0].size() >= reconnected_at + stretch ? heard_at(stretch) : -1;
            return at >= 0;
        },
        60s))
        << "the stream is not heard again";
    EXPECT_FALSE(shown("wait_approve"));
    EXPECT_FALSE(shown("input_user_name"));
    picture("10_reconnected");

    // MIDI time code on, in its panel: the time display then shows the time code, which names
    // the transmitter's play-head position of what is heard now.
    ASSERT_TRUE(settle([&] { return shown("mtc_on_off"); }));
    click(rx, *gui.find("mtc_on_off"));
    ASSERT_TRUE(settle([&] { return shown("mtc_settings_window"); }));
    auto* mtc_switch = dynamic_cast<juce::Button*>(gui.find("mtc_is_on"));
    ASSERT_NE(mtc_switch, nullptr);
    if (!mtc_switch->getToggleState())
        click(rx, *mtc_switch);
    ASSERT_TRUE(settle([&] { return mtc_switch->getToggleState(); }));
    picture("11_time_code_panel");
    ASSERT_TRUE(shown("mtc_close"));
    click(rx, *gui.find("mtc_close"));
    ASSERT_TRUE(settle([&] { return !shown("mtc_settings_window"); }));
    // This loop's stalls (pointer, keyboard, pictures) have put the receiver's play clock behind
    // the wall clock. A host that stops playing for two seconds makes the receiver restart it;
    // from then on the blocks come on the wall clock's beat.
    sonvia_test::pump_messages(2000);
    pacer.start(played);
    // "HH:MM:SS:FF" in seconds (the frame part at most a frame off); -1 for any other text.
    auto time_code_s = [&]
    {
        const auto parts = juce::StringArray::fromTokens(text_of(gui.find("play_head_position")), ":", "");
        if (parts.size() != 4)
            return -1.0;
        return parts[0].getIntValue() * 3600.0 + parts[1].getIntValue() * 60.0 + parts[2].getIntValue() +
               parts[3].getIntValue() / 30.0;
    };
    ASSERT_TRUE(settle([&] { return time_code_s() > 0; })) << text_of(gui.find("play_head_position"));
    double first_shown = -1;
    for (int reading = 0; reading < 3; ++reading)
    {
        settle([] { return false; }, 1s);
        const int64_t heard_from = heard_at(stretch);
        ASSERT_GE(heard_from, 0);
        const double heard_s = double(heard_from + int64_t(stretch)) / 48000.0, shown_s = time_code_s();
        // The receiver takes its blocks for played on time; on a busy machine this loop falls
        // behind the wall clock, and the code then runs ahead of what is heard by as much.
        const double behind_s = pacer.behind_s(played);
        EXPECT_NEAR(shown_s, heard_s + behind_s, 0.3)
            << "reading " << reading << ", transmitter at " << double(played) / 48000.0 << ", this loop " << behind_s
            << " s behind";
        if (reading == 0)
            first_shown = shown_s;
        else
            EXPECT_GT(shown_s, first_shown) << "the time code runs";
    }
    pacer.stop();
    picture("12_time_code");

    // Another stream and the MIDI stream, each from its drop-down with the keyboard. The relay
    // offers a second output of the session that carries MIDI.
    relay.send_text_to_receivers(
        json{{"message_type", "s2a_outputs"},
             {"outputs",
              {{{"id", c_output}, {"name", "Main"}, {"base_num", 0}, {"num_channels", 2}, {"flags", "0x1"}},
               {{"id", "out2"}, {"name", "Keys"}, {"base_num", 2}, {"num_channels", 2}, {"flags", "0x3"}}}}}
            .dump());
    auto* stream = dynamic_cast<juce::ComboBox*>(gui.find("stream"));
    auto* midi_stream = dynamic_cast<juce::ComboBox*>(gui.find("midi_stream"));
    ASSERT_TRUE(stream != nullptr && midi_stream != nullptr);
    ASSERT_TRUE(settle([&] { return stream->getNumItems() == 2; }));
    auto choose = [&](juce::ComboBox& box, const juce::String& item) { driver.choose(rx, box, item, 10s); };
    auto last_change = [&](const char* type)
    {
        const auto changes = relay_messages(type, true);
        return changes.empty() ? std::string() : changes.back().value("id", "");
    };
    choose(*stream, "Keys");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(settle([&] { return last_change("b2s_change_output") == "out2"; })) << last_change("b2s_change_output");
    ASSERT_TRUE(settle([&] { return midi_stream->getNumItems() >= 2; }));
    choose(*midi_stream, "MIDI Stream 2");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(settle([&] { return last_change("b2s_change_midi_output") == "out2"; }))
        << last_change("b2s_change_midi_output");
    picture("13_streams");
}
} // namespace
