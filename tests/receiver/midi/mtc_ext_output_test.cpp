/*
 * Checks which device the external time code output opens for the wanted settings. One output
 * object goes through a table of cases against one fake device list, so each case after the first
 * starts with the previous device still open. The choice is read twice: from the returned info and
 * from which fake device received a probe message. The same object is then asked again for the
 * device it has, closed, and asked once more when the list is empty.
 */
#include "receiver/midi/mtc_ext_output.h"

#include <gtest/gtest.h>

#include "tests/receiver/midi/fake_midi_devices.h"

namespace
{
mtc_settings_t wanting(const char* name, const char* id)
{
    mtc_settings_t s;
    s.output = mtc_out_ext_device;
    s.output_device_name = name;
    s.output_device_id = id;
    return s;
}
} // namespace

TEST(mtc_ext_output, finds_by_identifier_then_name_then_first)
{
    auto devices = std::make_shared<fake_midi_devices_t>();
    devices->outputs = {{"Synth", "id-synth"}, {"Clock", "id-clock-2"}, {"Clock", "id-clock-3"}};
    mtc_ext_output_t ext(devices);
    std::vector<juce::String> errors;
    const auto on_error = [&](const juce::String& name) { errors.push_back(name); };

    struct case_t
    {
        const char* what;
        mtc_settings_t wanted;
        std::set<juce::String> unopenable;
        juce::String expected_id;
        size_t errors;
    } const cases[] = {
        {"by identifier", wanting("Synth", "id-synth"), {}, "id-synth", 0},
        {"identifier gone, name found", wanting("Clock", "id-clock-1"), {}, "id-clock-2", 0},
        {"first of the name fails", wanting("Clock", "id-clock-1"), {"id-clock-2"}, "id-clock-3", 1},
        {"nothing of the name", wanting("Gone", "id-gone"), {}, "id-synth", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // In the third case id-clock-2 refuses to open: one error is reported and the search goes
        // on to id-clock-3.
        devices->unopenable = c.unopenable;
        errors.clear();
        const auto info = ext.create_mtc_out_ext_device(c.wanted, on_error);
        EXPECT_EQ(info.identifier, c.expected_id);
        EXPECT_EQ(errors.size(), c.errors);
        const uint8_t qf[2] = {0xF1, 0x00};
        EXPECT_TRUE(ext.send(qf, 2));
        EXPECT_EQ(devices->sent_on(c.expected_id).size(), 1u);
        // Two cases expect id-synth, so a record left over from the first would make the last one
        // count two messages.
        devices->sent.clear();
    }

    // The device already open is kept as it is.
    devices->unopenable.clear();
    ext.create_mtc_out_ext_device(wanting("Synth", "id-synth"));
    // Read after the first request, so only opening the same device again would raise the count.
    const int opens = devices->opens;
    ext.create_mtc_out_ext_device(wanting("Synth", "id-synth"));
    EXPECT_EQ(devices->opens, opens);

    ext.delete_mtc_out_ext_device();
    EXPECT_FALSE(ext.is_open());

    // A machine without outputs: nothing opens, time code for it goes nowhere.
    devices->outputs.clear();
    const auto none = ext.create_mtc_out_ext_device(wanting("Synth", "id-synth"));
    EXPECT_TRUE(none.identifier.isEmpty());
    const uint8_t qf[2] = {0xF1, 0x00};
    EXPECT_FALSE(ext.send(qf, 2));
}
