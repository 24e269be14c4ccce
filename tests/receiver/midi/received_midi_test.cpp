#include "receiver/midi/received_midi.h"

#include <gtest/gtest.h>

#include "tests/receiver/midi/fake_midi_devices.h"
#include "tests/support/eventually.h"

namespace
{
const std::vector<uint8_t> c_note_on = {0x90, 0x3C, 0x64};

juce::MidiDeviceInfo source(const juce::String& name)
{
    return juce::MidiDeviceInfo(name, name + "-id");
}

midi_reset_point_t reset_at(long double seconds)
{
    midi_reset_point_t r;
    r.sec = static_cast<int64_t>(seconds);
    r.nsec = static_cast<int64_t>((seconds - static_cast<long double>(r.sec)) * 1e9L);
    r.valid = true;
    return r;
}

struct frozen_fixture_t
{
    frozen_fixture_t()
    {
        clock.frozen = true;
        clock.fixed = 1000.0;
    }
    test_clock_t clock;
    std::shared_ptr<fake_midi_devices_t> devices = std::make_shared<fake_midi_devices_t>(clock.fn());
};
} // namespace

TEST(received_midi, delay_rule)
{
    struct case_t
    {
        double midi_latency;
        long double network;
        int block;
        double rate;
        long double delay;
    } const cases[] = {
        {0.1, 0.5, 512, 48000, (0.5L + 512.0L / 48000) * 1.1L}, // about 0.5617 s
        {1.0, 0.5, 512, 48000, 1.0L},                           // never below the user's latency
        {0.1, 0.0, 512, 0, 0.1L},                               // no rate yet: no block term
    };
    for (const auto& c : cases)
        EXPECT_NEAR(static_cast<double>(received_midi_t::midi_delay(c.midi_latency, c.network, c.block, c.rate)),
                    static_cast<double>(c.delay), 1e-12);

    // End to end: due = sender's reset point + message time + delay; the audio callback takes
    // it in the block it falls in at its sample offset.
    frozen_fixture_t f;
    received_midi_t rm(f.devices, f.clock.fn());
    midi_out_switches_t sw; // to the host only
    const auto r = rm.schedule(c_note_on, 0.25L, reset_at(999.5L), 0.5L, sw, 512, 48000);
    EXPECT_TRUE(r.accepted);
    EXPECT_FALSE(r.late);
    const long double due = 999.5L + 0.25L + (0.5L + 512.0L / 48000) * 1.1L; // about 1000.3117
    std::vector<std::vector<uint8_t>> block;
    std::vector<int32_t> offsets;
    block.reserve(2); // the audio callback's room: a block never takes more
    offsets.reserve(2);
    EXPECT_EQ(rm.take_due_daw_midi(due - 0.02L, due - 0.01L, 48000, block, offsets), 0u);
    ASSERT_EQ(rm.take_due_daw_midi(due - 0.0025L, due + 0.008L, 48000, block, offsets), 1u);
    EXPECT_EQ(block[0], c_note_on);
    EXPECT_EQ(offsets[0], 120); // 2.5 ms into the block at 48 kHz

    // The client passes 0 and keeps the relay's latency in the reset point: the same due time.
    midi_reset_point_t with_latency = reset_at(999.5L);
    with_latency.net_latency = 0.5;
    ASSERT_TRUE(rm.schedule(c_note_on, 0.25L, with_latency, 0, sw, 512, 48000).accepted);
    ASSERT_EQ(rm.take_due_daw_midi(due - 0.0025L, due + 0.008L, 48000, block, offsets), 1u);
    EXPECT_EQ(offsets[0], 120);

    // More due than the room: the rest waits for the next block, and nothing grows.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(rm.schedule(c_note_on, 0.25L, with_latency, 0, sw, 512, 48000).accepted);
    EXPECT_EQ(rm.take_due_daw_midi(due - 0.0025L, due + 0.008L, 48000, block, offsets), 2u);
    EXPECT_EQ(block.capacity(), 2u);
    EXPECT_EQ(rm.take_due_daw_midi(due - 0.0025L, due + 0.008L, 48000, block, offsets), 1u);
}

TEST(received_midi, port_numbers)
{
    struct case_t
    {
        std::vector<juce::String> names;
        int wanted;
        int expected;
    } const cases[] = {
        {{}, 1, 1},
        {{}, 0, 1}, // below 2 means 1
        {{}, 7, 7},
        {{"Sonvia MIDI Port 1", "Sonvia MIDI Port 2", "Sonvia MIDI Port 4"}, 1, 3},
        {{"Sonvia MIDI Port 2"}, 2, 1},
        {{"Sonvia MIDI Port 1", "Sonvia MIDI Port x"}, 1, 2}, // no digits reads as 0
        {{"Sonvia MIDI Port 3b"}, 3, 1},                      // leading digits only
        {{"Other MIDI Port 1", "sonvia midi port 1"}, 1, 1},  // other names do not count
    };
    for (const auto& c : cases)
    {
        std::vector<juce::MidiDeviceInfo> sources;
        for (const auto& n : c.names)
            sources.push_back(source(n));
        EXPECT_EQ(choose_midi_port_num(c.wanted, sources), c.expected) << c.wanted << " among " << c.names.size();
    }

    // Instances on one machine: 1, then 2; after the first goes, a third gets 1 again.
    auto devices = std::make_shared<fake_midi_devices_t>();
    auto first = std::make_unique<received_midi_t>(devices);
    received_midi_t second(devices);
    first->create_midi_output_device(1, false);
    second.create_midi_output_device(1, false);
    EXPECT_EQ(first->port_num(), 1);
    EXPECT_EQ(second.port_num(), 2);
    EXPECT_EQ(second.port_info().name, "Sonvia MIDI Port 2");
    first.reset();
    received_midi_t third(devices);
    third.create_midi_output_device(1, false);
    EXPECT_EQ(third.port_num(), 1);

    // A restore asks again for the saved number; its own old port no longer stands in the way.
    second.create_midi_output_device(2, true);
    EXPECT_EQ(second.port_num(), 2);
    EXPECT_EQ(devices->list_sources().size(), 2u);
}

TEST(received_midi, no_port_keeps_host_output)
{
    frozen_fixture_t f;
    f.devices->can_create = false; // no sequencer
    received_midi_t rm(f.devices, f.clock.fn());
    rm.create_midi_output_device(1, false);
    EXPECT_EQ(rm.port_num(), -1);
    EXPECT_EQ(rm.port_info().name, "");
    const uint8_t clock_byte = 0xF8;
    EXPECT_FALSE(rm.send_on_port(&clock_byte, 1));

    midi_out_switches_t sw;
    sw.virtual_enabled = true;
    EXPECT_TRUE(rm.schedule(c_note_on, 0, reset_at(1000), 0, sw, 512, 48000).accepted);
    EXPECT_EQ(rm.daw_queued(), 1u);
}

TEST(received_midi, checks_and_horizons)
{
    frozen_fixture_t f;
    received_midi_t rm(f.devices, f.clock.fn());
    rm.create_midi_output_device(1, false);
    midi_out_switches_t both;
    both.virtual_enabled = true;
    midi_out_switches_t off = both;
    off.enabled = false;

    struct case_t
    {
        const char* what;
        midi_reset_point_t reset;
        long double time;
        midi_out_switches_t sw;
        std::vector<uint8_t> bytes;
        bool accepted;
        bool late;
    } const cases[] = {
        {"no reset point yet", midi_reset_point_t{}, 0, both, c_note_on, false, false},
        {"global switch off", reset_at(1000), 0, off, c_note_on, false, false},
        {"empty message", reset_at(1000), 0, both, {}, false, false},
        {"sender 40 s ahead", reset_at(1040), 0, both, c_note_on, false, false},
        {"just inside the horizon", reset_at(1029.8L), 0, both, c_note_on, true, false},
        {"late on arrival", reset_at(998), 0, both, c_note_on, true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const size_t daw_before = rm.daw_queued();
        const auto r = rm.schedule(c.bytes, c.time, c.reset, 0.1L, c.sw, 512, 48000);
        EXPECT_EQ(r.accepted, c.accepted);
        EXPECT_EQ(r.late, c.late);
        EXPECT_EQ(rm.daw_queued(), daw_before + (c.accepted ? 1u : 0u));
    }
}

TEST(received_midi, host_entries_expire_five_seconds_after_due)
{
    frozen_fixture_t f;
    received_midi_t rm(f.devices, f.clock.fn());
    midi_out_switches_t sw;
    ASSERT_TRUE(rm.schedule(c_note_on, 0, reset_at(1000), 0, sw, 0, 0).accepted); // due 1000.1
    f.clock.fixed = 1005.0;
    ASSERT_TRUE(rm.schedule(c_note_on, 0, reset_at(1005), 0, sw, 0, 0).accepted);
    EXPECT_EQ(rm.daw_queued(), 2u); // 4.9 s past due: kept
    f.clock.fixed = 1005.2;
    ASSERT_TRUE(rm.schedule(c_note_on, 0, reset_at(1005), 0, sw, 0, 0).accepted);
    EXPECT_EQ(rm.daw_queued(), 2u); // the first is now 5.1 s past due

    // The host queue is bounded.
    size_t refused = 0;
    for (size_t i = 0; i < midi_scheduler_t::c_max_entries + 10; ++i)
        refused += rm.add_daw_midi(1010, c_note_on.data(), c_note_on.size()) ? 0u : 1u;
    EXPECT_EQ(rm.daw_queued(), midi_scheduler_t::c_max_entries);
    EXPECT_EQ(refused, 12u);
}

TEST(received_midi, port_sends_at_due_time_in_order)
{
    test_clock_t clock;
    auto devices = std::make_shared<fake_midi_devices_t>(clock.fn());
    received_midi_t rm(devices, clock.fn());
    rm.create_midi_output_device(1, false);
    const juce::String port = rm.port_info().identifier;
    midi_out_switches_t sw;
    sw.virtual_enabled = true;
    sw.daw_enabled = false;
    sw.midi_latency = 0;

    const long double now = clock.now();
    const auto send = [&](long double due, uint8_t note) {
        rm.schedule({0x90, note, 1}, 0, reset_at(due), 0, sw, 0, 0);
    };
    send(now + 0.08L, 4);
    send(now + 0.04L, 2);
    send(now + 0.04L, 3); // equal due times keep arrival order
    send(now - 4.0L, 9);  // 3 s late or more: dropped
    send(now - 1.0L, 1);  // late but less than 3 s: sent at once
    ASSERT_TRUE(eventually([&] { return devices->sent_on(port).size() == 4; }));
    const auto sent = devices->sent_on(port);
    const long double due[] = {now, now + 0.04L, now + 0.04L, now + 0.08L};
    for (size_t i = 0; i < sent.size(); ++i)
    {
        EXPECT_EQ(sent[i].bytes[1], i + 1);
        EXPECT_GE(sent[i].at, due[i] - 0.0002L);
        EXPECT_LT(sent[i].at, due[i] + 0.5L); // a loaded machine may wake late, never early
    }
    EXPECT_TRUE(rm.schedule({0x80, 1, 0}, 0, reset_at(now + 20), 0, sw, 0, 0).accepted);

    // A restore replaces the port with messages still queued for the old one: nothing is lost
    // in a crash, nothing goes out on a closed port.
    rm.create_midi_output_device(1, true);
    EXPECT_EQ(rm.port_num(), 1);
    EXPECT_EQ(devices->sent_on(port).size(), 4u);
}

TEST(midi_scheduler, queue_is_bounded)
{
    auto devices = std::make_shared<fake_midi_devices_t>();
    auto port = devices->create_virtual_output("p");
    midi_scheduler_t scheduler(port.get());
    const long double later = wall_clock_now() + 60;
    size_t accepted = 0;
    for (size_t i = 0; i < midi_scheduler_t::c_max_entries + 5; ++i)
        accepted += scheduler.schedule(later, {0xF8}) ? 1u : 0u;
    EXPECT_EQ(accepted, midi_scheduler_t::c_max_entries);
    EXPECT_FALSE(scheduler.schedule(later, std::vector<uint8_t>(midi_scheduler_t::c_max_bytes, 0)));
}
