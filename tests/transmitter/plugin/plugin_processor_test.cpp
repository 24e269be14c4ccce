// The transmitter processor without a connection: buses and layouts, channel
// subset and mask, start-up (log files, DAW tag, talkback id) and shut-down,
// the format check, the time text and what the host hears.

#include "tests/transmitter/plugin/tr_proc_fixture.h"

#include <ctime>

#include <unistd.h>

#include "common/logger.h"
#include "common/shared_utils.h"
#include "tests/support/file_text.h"
#include "tests/support/thread_names.h"

namespace
{
using set = juce::AudioChannelSet;

// Gives the log name expected for instance number n on the current local day. localtime_r counts
// years from 1900 and months from 0, so tm_year 125 goes in as 2025 and tm_mon 0 as 1.
std::string today_log_name(uint64_t n)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return lgr_log_file_name("transmitter.sonvia", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, n);
}

// Records the two events these tests check, in order of arrival, so a test can assert both how
// many came and what each one carried. The other callbacks do nothing. A test that registers one
// declares it after the processor, so it is destroyed first and has to be removed before the test
// ends.
struct counting_time_listener_t : processor_events_t
{
    std::vector<std::string> texts;
    // Pairs of previous and current list. Keeping both lets a test check that each change starts
    // from the list the one before ended with.
    std::vector<std::pair<quality_options_set_t, quality_options_set_t>> qualities;
    void output_name_changed() override {}
    void connection_status_changed() override {}
    void audio_format_sent(const shared::audio_format&) override {}
    void mute_state_changed() override {}
    void latency_state_changed() override {}
    void conn_clients_changed() override {}
    void approve_listeners_changed() override {}
    void disable_remote_recorder_changed() override {}
    void state_restored() override {}
    void credentials_changed(const shared::credentials_t&) override {}
    void session_password_changed() override {}
    void clients_user_limit_changed() override {}
    void quality_options_changed(const quality_options_set_t& previous, const quality_options_set_t& current) override
    {
        qualities.emplace_back(previous, current);
    }
    void auth_message_received(const nlohmann::json&) override {}
    void time_changed(const std::string& text) override { texts.push_back(text); }
};
} // namespace

using tr_processor = tr_proc_fixture_t;

TEST_F(tr_processor, builds_differ_in_buses_name_midi_and_flags)
{
    for (const bool instrument : {false, true})
    {
        SCOPED_TRACE(instrument ? "instrument" : "effect");
        auto p = make(instrument);
        EXPECT_EQ(p->getName(), instrument ? "Sonvia Instrument" : "Sonvia");
        EXPECT_EQ(p->acceptsMidi(), instrument);
        EXPECT_FALSE(p->producesMidi());
        // The instrument reports the effect's value 1 plus the bit 2. The same number has to
        // appear in output().flags below, so the two places must change together.
        EXPECT_EQ(p->outputFlags(), instrument ? 3 : 1);
        // A fatal check, because getBus returns null for an index that does not exist and the
        // lines below dereference bus 0 of each direction.
        ASSERT_EQ(p->getBusCount(true), 1);
        ASSERT_EQ(p->getBusCount(false), 1);
        EXPECT_EQ(p->getBus(true, 0)->getName(), instrument ? "Sidechain" : "Input");
        EXPECT_EQ(p->getBus(false, 0)->getName(), "Output");
        EXPECT_TRUE(p->getBus(true, 0)->isEnabled());
        EXPECT_TRUE(p->getBus(false, 0)->isEnabled());
        EXPECT_EQ(p->output().flags, uint32_t(instrument ? 3 : 1));
        // Nothing went to the network while it was built.
        EXPECT_TRUE(coordinator.requests().empty());
    }
}

// Puts the same layouts to two processors that differ only in the host they were told about. The
// query does not apply a layout, so the rows are independent of each other.
TEST_F(tr_processor, layouts_follow_the_input_up_to_16_channels_and_2_under_live)
{
    tr_host_info_t live;
    live.type = juce::PluginHostType::AbletonLive11;
    live.description = "Ableton Live 11";
    auto other = make(false);
    auto in_live = make(false, live);
    struct case_t
    {
        const char* what;
        set in, out;
        bool other_host, live_host;
    };
    // Input and output must match: 2 in 4 out is refused although both counts are within 16. The
    // rows with 8 and 16 channels separate the two hosts, 18 is refused by both, and a layout with
    // both buses disabled is accepted by both.
    const case_t cases[] = {
        {"stereo", set::stereo(), set::stereo(), true, true},
        {"mono", set::mono(), set::mono(), true, true},
        {"8 in 8 out", set::discreteChannels(8), set::discreteChannels(8), true, false},
        {"7.1", set::create7point1(), set::create7point1(), true, false},
        {"16 in 16 out", set::discreteChannels(16), set::discreteChannels(16), true, false},
        {"18 in 18 out", set::discreteChannels(18), set::discreteChannels(18), false, false},
        {"2 in 4 out", set::stereo(), set::discreteChannels(4), false, false},
        {"mono in stereo out", set::mono(), set::stereo(), false, false},
        {"no buses", set::disabled(), set::disabled(), true, true},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(other->isBusesLayoutSupported(layout(c.in, c.out)), c.other_host) << c.what;
        EXPECT_EQ(in_live->isBusesLayoutSupported(layout(c.in, c.out)), c.live_host) << c.what << " (Live)";
    }
}

// With the subset on, the count is the smaller of 2 and the layout's own count: 5.1 goes from 6 to
// 2, while mono stays at 1 and a disabled bus at 0.
TEST_F(tr_processor, channel_subset_limits_the_count_and_the_mask_follows_the_layout)
{
    auto p = make(false);
    struct case_t
    {
        set layout;
        int plain, subset;
        // One bit for each speaker position: left 0x1, right 0x2, centre 0x4. Mono is a centre
        // channel and so gives 0x4 rather than 0x1, 5.1 fills the six lowest bits to 0x3f, and
        // discrete channels have no position, which leaves 0.
        uint64_t mask;
    };
    const case_t cases[] = {
        {set::disabled(), 0, 0, 0},         {set::mono(), 1, 1, 0x4}, // centre
        {set::stereo(), 2, 2, 0x3},                                   // left, right
        {set::create5point1(), 6, 2, 0x3f}, {set::discreteChannels(8), 8, 2, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.layout.getDescription().toStdString());
        ASSERT_TRUE(p->setBusesLayout(layout(c.layout, c.layout)));
        // Set in each round, because the round before left it on.
        p->channel_subset = false;
        EXPECT_EQ(p->getTotalNumInputChannels(), c.plain);
        p->channel_subset = true;
        EXPECT_EQ(p->getTotalNumInputChannels(), c.subset);
        // Read while the subset is still on: the mask describes the whole layout, so 5.1 keeps
        // 0x3f even though only 2 channels are counted.
        EXPECT_EQ(p->get_channel_mask(), c.mask);
    }
}

TEST_F(tr_processor, every_instance_opens_its_own_log_file_and_takes_over_the_log)
{
    // The counter is shared by all instances in the process, and earlier tests may have moved it.
    // Reading it before the first start-up gives the number that instance will use, and the second
    // one then takes n + 1.
    const uint64_t n = plugin_processor_t::plugin_instance_counter().load();
    auto first = make(false);
    EXPECT_EQ(first->get_log_file_path(), (log_dir() / today_log_name(n)).string());
    auto second = make(true);
    EXPECT_EQ(second->get_log_file_path(), (log_dir() / today_log_name(n + 1)).string());

    lgr_err(lgr_area_audio, "line after the second start-up\n");
    // The files are read back directly below, so the line has to be out of the logger first.
    lgr_flush();
    const std::string first_text = read_text(first->get_log_file_path());
    const std::string second_text = read_text(second->get_log_file_path());
    // Finding the start-up line in both files shows that the first one was really in use. The
    // missing later line then means the log moved on, not that the file was never written.
    EXPECT_NE(first_text.find("Logger created"), std::string::npos);
    EXPECT_NE(second_text.find("Logger created"), std::string::npos);
    EXPECT_EQ(first_text.find("line after the second start-up"), std::string::npos);
    EXPECT_NE(second_text.find("line after the second start-up"), std::string::npos);

    // An explicit file: no clean-up, and the name counter stays.
    write_config({{"lgr_file", (home.path / "explicit.txt").string()}});
    // Read afresh, since the two instances above have already moved the counter past n.
    const uint64_t before = plugin_processor_t::plugin_instance_counter().load();
    auto third = make(false);
    EXPECT_EQ(third->get_log_file_path(), (home.path / "explicit.txt").string());
    EXPECT_EQ(plugin_processor_t::plugin_instance_counter().load(), before);
}

TEST_F(tr_processor, start_up_gives_the_daw_tag_and_talkback_id_and_shut_down_saves_the_settings)
{
    tr_host_info_t host;
    host.description = "Test Host";
    plugin_processor_options_t o;
    o.host = host;
    o.talkback_socket_path = (home.path / "no-talkback").string();
    // Built straight from the options, as both the host description and the socket path are chosen
    // here.
    auto a = std::make_unique<tr_test_plugin_t>(o);
    auto b = make(true);

    // Made from the machine id and the process id, so two instances in one process, effect or
    // instrument, get the same tag.
    const std::string tag = shared::make_daw_tag(config_t::machine_id(), static_cast<long long>(::getpid()));
    EXPECT_EQ(a->get_daw_tag(), tag);
    EXPECT_EQ(b->get_daw_tag(), tag);
    const std::string id = a->talkback_id();
    // 36 characters of id, 3 for "-t-" and 9 for "Test Host", 48 in all. The check is fatal
    // because substr(36) throws on a string shorter than that.
    ASSERT_EQ(id.size(), 36u + 3u + 9u);
    EXPECT_EQ(id.substr(36), "-t-Test Host");

    // The settings and credentials file is written as the instance goes.
    std::filesystem::remove(home.settings_file());
    // The file was removed just before, so finding it again shows that destroying this one
    // instance wrote it, while b is still alive.
    a.reset();
    EXPECT_TRUE(std::filesystem::exists(home.settings_file()));
}

TEST_F(tr_processor, prepare_offers_the_quality_list_with_aac_320_only_for_stereo)
{
    auto p = make(false);
    counting_time_listener_t listener;
    p->add_listener(&listener);
    const quality_options_set_t tail = {{2, 0, 256000}, {2, 0, 192000}, {2, 0, 128000}, {2, 0, 96000},
                                        {0, 32, 0},     {0, 24, 0},     {0, 16, 0}};
    // The stereo list has one entry more than the other, {2, 0, 320000}, placed between the
    // entries that start with 3 and the shared tail. The comparisons below cover the order as well
    // as the content.
    quality_options_set_t stereo = {{3, 0, 256000}, {3, 0, 128000}, {2, 0, 320000}};
    stereo.insert(stereo.end(), tail.begin(), tail.end());
    quality_options_set_t other = {{3, 0, 256000}, {3, 0, 128000}};
    other.insert(other.end(), tail.begin(), tail.end());

    ASSERT_TRUE(p->setBusesLayout(layout(set::stereo(), set::stereo())));
    prepare(*p, 48000, 512);
    ASSERT_TRUE(p->setBusesLayout(layout(set::discreteChannels(8), set::discreteChannels(8))));
    prepare(*p, 48000, 512);
    // One event for each of the two prepared layouts. The check is fatal because the lines below
    // index both entries.
    ASSERT_EQ(listener.qualities.size(), 2u);
    // Nothing was offered before the first prepare, so the first change starts from an empty list.
    EXPECT_TRUE(listener.qualities[0].first.empty());
    EXPECT_EQ(listener.qualities[0].second, stereo);
    EXPECT_EQ(listener.qualities[1].first, stereo);
    EXPECT_EQ(listener.qualities[1].second, other);
    EXPECT_EQ(*p->quality_set, other);
    p->remove_listener(&listener);
}

TEST_F(tr_processor, format_check_follows_the_host_and_limits_aac)
{
    auto p = make(false);
    ASSERT_TRUE(p->setBusesLayout(layout(set::stereo(), set::stereo())));
    prepare(*p, 44100, 512);
    // Chosen while the layout is stereo, where 320000 is allowed. The later switch to 8 channels
    // then has a value above the limit to bring down.
    p->change_quality({2, 0, 320000});
    EXPECT_EQ(p->audio_format().bitrate, 320000);
    EXPECT_EQ(p->audio_format().sample_rate, 44100);

    // 2 -> 8 inputs: AAC is limited to 256000 and the format takes 8 channels.
    ASSERT_TRUE(p->setBusesLayout(layout(set::discreteChannels(8), set::discreteChannels(8))));
    prepare(*p, 48000, 512);
    EXPECT_EQ(p->audio_format().bitrate, 256000);
    EXPECT_EQ(p->audio_format().num_channels, 8);
    EXPECT_EQ(p->audio_format().sample_rate, 48000);
    EXPECT_TRUE(p->format_is_dirty());
}

TEST_F(tr_processor, without_inputs_the_stream_keeps_one_channel_and_is_not_re_marked_every_block)
{
    auto p = make(true);
    ASSERT_TRUE(p->setBusesLayout(layout(set::disabled(), set::disabled())));
    prepare(*p, 48000, 256);
    // The layout has 0 inputs, yet the format holds 1 channel. A check that compared the raw 0
    // with the stored 1 would see a change in each block, and the blocks below guard against that.
    EXPECT_EQ(p->audio_format().num_channels, 1);

    // Cleared by hand, so that a mark left by the preparation is not mistaken for one set by the
    // blocks.
    p->set_format_dirty(false);
    juce::AudioBuffer<float> buffer(0, 256);
    juce::MidiBuffer midi;
    for (int i = 0; i < 3; ++i)
        p->processBlock(buffer, midi);
    EXPECT_FALSE(p->format_is_dirty());
}

TEST_F(tr_processor, no_rate_before_prepare_and_no_play_head_are_harmless)
{
    auto p = make(false);
    p->setPlayHead(nullptr);
    juce::AudioBuffer<float> buffer(2, 128);
    juce::MidiBuffer midi;
    p->processBlock(buffer, midi); // before prepareToPlay: rate 0
    EXPECT_EQ(p->audio_format().sample_rate, 48000);
    // The classic default position: second 0 at 23.976 frames.
    EXPECT_EQ(p->time_text.read(), "00:00:00:00");
}

TEST_F(tr_processor, time_text_goes_out_at_once_then_at_most_every_33_ms_within_a_second)
{
    auto p = make(false);
    counting_time_listener_t listener;
    p->add_listener(&listener);
    prepare(*p, 48000, 480);
    juce::AudioBuffer<float> buffer(2, 480);
    juce::MidiBuffer midi;

    // 3725.4 s is 1 h (3600), 2 min (120) and 5.4 s, hence 01:02:05. No frame rate has been set on
    // the play head yet, so the text has no frames field.
    play_head.samples = int64_t(3725.4 * 48000);
    p->processBlock(buffer, midi);
    // 480 samples at 48000 are 10 ms, which moves the position to about 3725.41 s, still inside
    // second 5.
    play_head.samples += 480;
    p->processBlock(buffer, midi); // same second, well within 33 ms
    ASSERT_EQ(listener.texts.size(), 1u);
    EXPECT_EQ(listener.texts[0], "01:02:05");
    EXPECT_EQ(p->time_text.read(), "01:02:05");

    play_head.frame_rate = juce::AudioPlayHead::FrameRate().withBaseRate(25);
    // 3726.0 * 48000 is exact in floating point, so the cast cannot fall back into the second
    // before. At 25 frames this is frame 0, which gives the fourth field 00.
    play_head.samples = int64_t(3726.0 * 48000); // next second: told at once
    p->processBlock(buffer, midi);
    ASSERT_EQ(listener.texts.size(), 2u);
    EXPECT_EQ(listener.texts[1], "01:02:06:00");
    p->remove_listener(&listener);
}

TEST_F(tr_processor, host_hears_the_input_surplus_outputs_silence_and_thru_mute_silences_all)
{
    auto p = make(false);
    ASSERT_TRUE(p->setBusesLayout(layout(set::stereo(), set::stereo())));
    prepare(*p, 48000, 64);
    p->channel_subset = false;
    juce::AudioBuffer<float> buffer(2, 64);
    juce::MidiBuffer midi;
    // Channel 0 gets 0.25 and channel 1 gets 0.5, so swapped or duplicated channels would show.
    // Both values are exact as floats, which allows the plain equality checks.
    auto fill = [&]
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 64; ++i)
                buffer.setSample(ch, i, 0.25f * float(ch + 1));
    };
    fill();
    p->processBlock(buffer, midi);
    EXPECT_EQ(buffer.getSample(0, 10), 0.25f);
    EXPECT_EQ(buffer.getSample(1, 10), 0.5f);

    p->thru_mute = true;
    // processBlock works in place, so the buffer is filled again. The silence below then comes
    // from the mute and not from an empty input.
    fill();
    p->processBlock(buffer, midi);
    // getMagnitude without a channel argument takes the peak over all channels, so one zero covers
    // both outputs.
    EXPECT_EQ(buffer.getMagnitude(0, 64), 0.0f);
}

// The threads an instance starts carry names that top -H and a debugger show, and the
// instances share them: two streaming instances have one sender thread, one thread that
// makes their connections and at most one that looks up names, and no thread of their own
// (not even one that a name lookup starts, which would carry the name of the thread that
// started it).
TEST_F(tr_processor, streaming_instance_threads_are_named_and_shared)
{
    auto p = make(false);
    prepare(*p, 48000, 512);
    ASSERT_TRUE(connect(*p));
    // The first instance stays connected while this one joins, so both are streaming when the
    // names are taken.
    auto second = make(false);
    prepare(*second, 48000, 512);
    ASSERT_TRUE(connect(*second));
    // Taken once, so that all the counts describe the same moment.
    const auto names = sonvia::test::thread_names();
    const auto count = [&](const char* name) { return std::count(names.begin(), names.end(), name); };
    EXPECT_GE(count("sv-http"), 1);
    // A sender thread for each instance would give 2 here.
    EXPECT_EQ(count("sv-tr-sender"), 1);
    EXPECT_EQ(count("sv-tr-ws-setup"), 1);
    EXPECT_LE(count("sv-lookup"), 1); // started only to look up a name
    // The sender thread runs the instances' network loops: no network thread of their own.
    EXPECT_EQ(count("sv-tr-ws-net"), 0);
}
