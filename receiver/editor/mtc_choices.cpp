/*
 * Converts between the MIDI time code settings and what the panel shows: text for an output kind,
 * a number from the offset field, a rate from an item id, and the output drop-down. The functions
 * keep no state; everything goes in by argument and comes back as a result. make_mtc_device_list
 * numbers the outputs present and fills the visible items and the id map together, and
 * find_mtc_device_id later searches that same map.
 */
#include "receiver/editor/mtc_choices.h"

#include <cctype>
#include <limits>
#include <stdexcept>

const char* mtc_string_from_output(mtc_output_t output)
{
    switch (output)
    {
    case mtc_out_daw:
        return "mtc_out_daw";
    case mtc_out_int_device:
        return "mtc_out_int_device";
    case mtc_out_ext_device:
        return "mtc_out_ext_device";
    }
    // The switch has no default, so a value outside the three kinds, such as a bad cast, ends up
    // here.
    throw std::invalid_argument("mtc_string_from_output, invalid mtc_output value");
}

// "  -12x" gives -12, while "-" or "abc" gives 0.
int32_t frame_offset_from_text(const std::string& text)
{
    size_t i = 0;
    // The cast matters: isspace and isdigit are undefined for negative char values, which
    // non-ASCII bytes can be.
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    // Accumulated as a magnitude in 64 bits and held at the limit once it passes it, so any
    // number of digits reads without overflow.
    const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                   : static_cast<int64_t>(std::numeric_limits<int32_t>::max());
    int64_t magnitude = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    {
        // magnitude is at most 2147483648 before this step, so the product stays far inside 64
        // bits. "-3000000000" is held at 2147483648 and comes out as -2147483648.
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > limit)
            magnitude = limit;
    }
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

bool mtc_fps_from_item_id(int id, mtc_fps_t& fps)
{
    // Id 3 gives rate code 2; on a bad id fps is left untouched.
    if (id < 1 || id > 4)
        return false;
    fps = static_cast<mtc_fps_t>(id - 1);
    return true;
}

// Ids run on without gaps, so the own port is 2 with daw_out and 1 without it. An id is therefore
// meaningful only with the list it came from.
mtc_device_list_t make_mtc_device_list(bool daw_out, const juce::MidiDeviceInfo& own_port,
                                       const juce::Array<juce::MidiDeviceInfo>& outputs, mtc_output_t selected_kind,
                                       const juce::MidiDeviceInfo& selected_device)
{
    mtc_device_list_t list;
    int next_id = 1;
    if (daw_out)
    {
        list.map[next_id] = {mtc_out_daw, {}};
        list.items.push_back({next_id, "Output to DAW", false});
        if (selected_kind == mtc_out_daw)
            list.selected_id = next_id;
        ++next_id;
    }
    if (own_port.name.isNotEmpty() || own_port.identifier.isNotEmpty())
    {
        list.map[next_id] = {mtc_out_int_device, own_port};
        list.items.push_back({next_id, own_port.name.toStdString(), true});
        // The kind alone decides, as there is only one own port; selected_device is not compared.
        if (selected_kind == mtc_out_int_device)
            list.selected_id = next_id;
        ++next_id;
    }
    for (const juce::MidiDeviceInfo& d : outputs)
    {
        // The system may list the plug-in's own port too; skipping it avoids a second entry.
        if (d.name == own_port.name && d.identifier == own_port.identifier)
            continue;
        list.map[next_id] = {mtc_out_ext_device, d};
        list.items.push_back({next_id, d.name.toStdString(), false});
        if (selected_kind == mtc_out_ext_device && d.name == selected_device.name &&
            d.identifier == selected_device.identifier)
            list.selected_id = next_id;
        ++next_id;
    }
    return list;
}

int find_mtc_device_id(const mtc_device_list_t& list, const juce::MidiDeviceInfo& device)
{
    for (const auto& [id, entry] : list.map)
        if (entry.kind == mtc_out_ext_device && entry.device.name == device.name &&
            entry.device.identifier == device.identifier)
            return id;
    // 0 is free to mean "none" because list ids start at 1.
    return 0;
}
