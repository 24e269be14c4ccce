#pragma once
// The rules behind the MIDI time code panel: the output kinds' text forms, reading the frame
// offset field, and the list of outputs the panel offers.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <juce_audio_devices/juce_audio_devices.h>

#include "receiver/midi/mtc_settings.h"

/// "mtc_out_daw", "mtc_out_int_device", "mtc_out_ext_device"; any other value throws
/// std::invalid_argument("mtc_string_from_output, invalid mtc_output value").
const char* mtc_string_from_output(mtc_output_t output);

/// The frame offset typed into the panel: an optional sign and the digits that follow, after
/// leading blanks; anything after them is ignored and 0 is read when there is no number. A
/// number beyond the 32-bit range is held at the nearest limit instead of wrapping.
int32_t frame_offset_from_text(const std::string& text);

/// The panel's frame rate item id for a rate code (code + 1) and back; an id outside 1..4 gives
/// no rate (false).
bool mtc_fps_from_item_id(int id, mtc_fps_t& fps);

/// One entry of the output drop-down.
struct mtc_device_entry_t
{
    mtc_output_t kind = mtc_out_daw;
    juce::MidiDeviceInfo device;
};

/// The output drop-down for the current machine, in the order it is shown: "Output to DAW"
/// (only when the host output is allowed), the plug-in's own virtual port (when it has a name
/// or an identifier; a separator follows it), then every other MIDI output.
struct mtc_device_list_t
{
    struct item_t
    {
        int id = 0;
        std::string text;
        bool separator_after = false;
    };
    std::vector<item_t> items;
    std::map<int, mtc_device_entry_t> map; ///< item id -> what choosing it selects
    int selected_id = 0;                   ///< 0: nothing matches the current settings
};

mtc_device_list_t make_mtc_device_list(bool daw_out, const juce::MidiDeviceInfo& own_port,
                                       const juce::Array<juce::MidiDeviceInfo>& outputs, mtc_output_t selected_kind,
                                       const juce::MidiDeviceInfo& selected_device);

/// The map entry naming exactly device (name and identifier) among external outputs; 0 when none.
int find_mtc_device_id(const mtc_device_list_t& list, const juce::MidiDeviceInfo& device);
