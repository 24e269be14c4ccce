/*
 * Checks the conversions between stream or MTC settings and the labels, ids and numbers that stand
 * for them, using outputs and MIDI devices described in memory. Tables pair an input with its
 * expected result, and list builders are compared entry by entry. Ids and positions are different
 * things here: item ids start at 1, while stream list positions start at 0 and use -1 for no
 * selection. The MTC list reports its selection as an id, with 0 for none. Malformed or
 * out-of-range input must still give a defined result, or an exception for an unknown output kind.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "receiver/editor/mtc_choices.h"
#include "receiver/editor/rc_stream_choices.h"

namespace
{
// Bit 2 of flags decides whether an output gets a MIDI entry: flags 3 and 2 do, flags 1 does not.
// The stream list takes all three.
std::shared_ptr<shared::output_t> out(const char* id, const char* name, uint32_t flags)
{
    auto o = std::make_shared<shared::output_t>();
    o->id = id;
    o->name = name;
    o->flags = flags;
    return o;
}
using items_t = std::vector<std::pair<int, std::string>>;
} // namespace

TEST(rc_stream_items, lists_and_positions)
{
    const auto a = out("oa", "Main", 3), b = out("ob", "Alt", 1), c = out("oc", "Keys", 2);
    struct row_t
    {
        std::vector<std::shared_ptr<shared::output_t>> outputs;
        std::string output_id, midi_id;
        items_t stream, midi;
        // Positions index the built lists, not the outputs. A MIDI id keeps its output's place, so
        // the third output gives id 3 even as the first MIDI entry.
        int stream_pos, midi_pos;
    } rows[] = {
        {{a, b}, "ob", "oa", {{1, "Main"}, {2, "Alt"}}, {{1, "MIDI Stream 1"}, {-2, "None"}}, 1, 0},
        {{b, b, c}, "oc", "", {{1, "Alt"}, {2, "Alt"}, {3, "Keys"}}, {{3, "MIDI Stream 3"}, {-2, "None"}}, 2, -1},
        // the session's output is not offered; the MIDI id names an output without MIDI
        {{a, b}, "gone", "ob", {{1, "Main"}, {2, "Alt"}}, {{1, "MIDI Stream 1"}, {-2, "None"}}, -1, 1},
        // a later match replaces an earlier one
        {{b, b}, "ob", "", {{1, "Alt"}, {2, "Alt"}}, {{-2, "None"}}, 1, -1},
        {{}, "oa", "oa", {}, {{-2, "None"}}, -1, -1},
    };
    for (const auto& r : rows)
    {
        const rc_stream_items_t items = make_stream_items(r.outputs, r.output_id, r.midi_id);
        EXPECT_EQ(items.stream, r.stream);
        EXPECT_EQ(items.midi_stream, r.midi);
        EXPECT_EQ(items.stream_pos, r.stream_pos);
        EXPECT_EQ(items.midi_pos, r.midi_pos);
    }
}

TEST(rc_stream_items, description_lines)
{
    // Bit depth and bitrate are separate arguments because PCM text shows the depth, while the
    // other codecs show the bitrate in thousands, cut down: 127999 gives 127.
    auto fmt = [](int codec, int bits, double rate)
    {
        shared::audio_format f;
        f.codec = codec;
        f.bit_depth = bits;
        f.bitrate = rate;
        return f;
    };
    EXPECT_EQ(stream_quality_text(fmt(0, 24, 2304000)), "streaming quality PCM 24");
    EXPECT_EQ(stream_quality_text(fmt(3, 0, 256000)), "streaming quality OPUS 256");
    EXPECT_EQ(stream_quality_text(fmt(2, 0, 127999)), "streaming quality AAC 127");
    // An infinite rate has no integer value, so the text falls back to 0.
    EXPECT_EQ(stream_quality_text(fmt(1, 0, std::numeric_limits<double>::infinity())), "streaming quality MP3 0");
    EXPECT_EQ(stream_quality_text(shared::audio_format{}), "streaming quality PCM 0");

    // Rates are divided by 1000 without trailing zeros, so 22050 reads 22.05; NaN reads as 0.
    const std::pair<double, const char*> rates[] = {
        {48000, "stream sample rate 48 kHz"},    {44100, "stream sample rate 44.1 kHz"},
        {96000, "stream sample rate 96 kHz"},    {0, "stream sample rate 0 kHz"},
        {22050, "stream sample rate 22.05 kHz"}, {std::numeric_limits<double>::quiet_NaN(), "stream sample rate 0 kHz"},
    };
    for (const auto& [rate, text] : rates)
        EXPECT_EQ(stream_rate_text(rate), text);
    // The fraction is dropped, not rounded, and a negative rate is shown as 0.
    EXPECT_EQ(host_rate_text(48000.9), "48000 Hz");
    EXPECT_EQ(host_rate_text(-1), "0 Hz");
}

TEST(rc_stream_items, midi_latency_texts_round_trip)
{
    const char* items[] = {"0 sec",   "0.05 sec", "0.1 sec", "0.2 sec", "0.3 sec", "0.4 sec", "0.5 sec", "0.6 sec",
                           "0.7 sec", "0.8 sec",  "0.9 sec", "1 sec",   "1.2 sec", "1.5 sec", "2 sec"};
    for (const char* text : items)
        EXPECT_EQ(midi_latency_item_text(midi_latency_from_text(text)), text);
    // A value outside the list above still gets a text of its own instead of snapping to a
    // neighbour.
    EXPECT_EQ(midi_latency_item_text(0.25), "0.25 sec");
    EXPECT_EQ(midi_latency_from_text("soon"), 0.0);
}

TEST(mtc_choices, output_kinds_rates_and_offsets)
{
    EXPECT_STREQ(mtc_string_from_output(mtc_out_daw), "mtc_out_daw");
    EXPECT_STREQ(mtc_string_from_output(mtc_out_ext_device), "mtc_out_ext_device");
    EXPECT_THROW(mtc_string_from_output(static_cast<mtc_output_t>(3)), std::invalid_argument);

    mtc_fps_t fps = mtc_fps_24;
    EXPECT_TRUE(mtc_fps_from_item_id(3, fps));
    EXPECT_EQ(fps, mtc_fps_30_drop);
    EXPECT_FALSE(mtc_fps_from_item_id(0, fps));
    EXPECT_FALSE(mtc_fps_from_item_id(5, fps));
    // Both rejected ids, just outside 1 to 4, must leave the caller's value as the earlier success
    // set it.
    EXPECT_EQ(fps, mtc_fps_30_drop);

    // Leading spaces are skipped and reading stops at the first character that cannot continue the
    // number, so "7-3" gives 7. Values beyond 32 bits clamp to the nearest limit.
    const std::pair<const char*, int32_t> offsets[] = {
        {"-12", -12},
        {"", 0},
        {"-", 0},
        {"  42x7", 42},
        {"7-3", 7},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"-2147483648", std::numeric_limits<int32_t>::min()},
        {"99999999999999999999999999", 2147483647},
        {"-99999999999999999999999999", std::numeric_limits<int32_t>::min()},
    };
    for (const auto& [text, value] : offsets)
        EXPECT_EQ(frame_offset_from_text(text), value) << text;
}

TEST(mtc_choices, device_list)
{
    const juce::MidiDeviceInfo own{"Sonvia Receiver", "own-1"};
    // Equal names with different identifiers show that devices are not told apart by name alone.
    const juce::MidiDeviceInfo synth{"Synth", "s-1"}, synth2{"Synth", "s-2"}, clone{"Sonvia Receiver", "own-2"};
    const juce::Array<juce::MidiDeviceInfo> outputs{own, synth, synth2, clone};
    using items_t = std::vector<std::pair<int, std::string>>;
    auto items = [](const mtc_device_list_t& l)
    {
        items_t r;
        for (const auto& i : l.items)
            r.emplace_back(i.id, i.text);
        return r;
    };

    // The own port is listed once, as id 2, and its entry in outputs is skipped; clone stays as id
    // 5.
    const auto with_daw = make_mtc_device_list(true, own, outputs, mtc_out_int_device, {});
    EXPECT_EQ(
        items(with_daw),
        (items_t{{1, "Output to DAW"}, {2, "Sonvia Receiver"}, {3, "Synth"}, {4, "Synth"}, {5, "Sonvia Receiver"}}));
    EXPECT_EQ(with_daw.selected_id, 2);
    EXPECT_TRUE(with_daw.items[1].separator_after);
    EXPECT_EQ(with_daw.map.at(4).kind, mtc_out_ext_device);
    // Both Synth entries look alike, so the map from id to device is what separates them.
    EXPECT_EQ(with_daw.map.at(4).device.identifier, "s-2");
    EXPECT_EQ(find_mtc_device_id(with_daw, synth2), 4);
    // The search covers external devices only: own is listed under id 2 but yields 0.
    EXPECT_EQ(find_mtc_device_id(with_daw, own), 0);

    const auto no_daw = make_mtc_device_list(false, own, outputs, mtc_out_ext_device, synth2);
    EXPECT_EQ(no_daw.items.front().id, 1);
    EXPECT_EQ(no_daw.map.at(1).kind, mtc_out_int_device);
    // Without the DAW entry each id moves down by one: own is 1, synth 2 and synth2 3.
    EXPECT_EQ(no_daw.selected_id, 3);

    // the chosen device is gone, and the host output is not offered: nothing selected
    EXPECT_EQ(make_mtc_device_list(false, own, outputs, mtc_out_ext_device, {"Gone", "g"}).selected_id, 0);
    EXPECT_EQ(make_mtc_device_list(false, own, outputs, mtc_out_daw, {}).selected_id, 0);
    // without a virtual port the external outputs start at id 1
    EXPECT_EQ(items(make_mtc_device_list(false, {}, {synth}, mtc_out_daw, {})), (items_t{{1, "Synth"}}));
}
