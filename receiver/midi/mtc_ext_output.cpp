/*
 * Keeps at most one MIDI output open for sending and replaces it when the settings ask for
 * another. Opening tries the wanted identifier first, then the devices with the wanted name, then
 * the first device of the system's list. A shared mutex guards the output: sending and looking
 * take it shared and can run side by side, while opening and closing take it exclusively.
 */
#include "receiver/midi/mtc_ext_output.h"

#include <mutex>

#include "common/logger.h"
#include "common/wire_constants.h"

mtc_ext_output_t::mtc_ext_output_t(std::shared_ptr<midi_devices_it> devices_) : devices(std::move(devices_)) {}

juce::MidiDeviceInfo mtc_ext_output_t::create_mtc_out_ext_device(const mtc_settings_t& settings,
                                                                 const open_error_t& open_error)
{
    const juce::String wanted_name = juce::String::fromUTF8(settings.output_device_name.c_str());
    const juce::String wanted_id = juce::String::fromUTF8(settings.output_device_id.c_str());
    juce::MidiDeviceInfo result(wanted_name, wanted_id);
    {
        std::shared_lock<std::shared_mutex> lock(mx);
        if (output != nullptr)
        {
            const juce::MidiDeviceInfo open = output->device_info();
            // Both must match. After a fallback to a device with another identifier, the same
            // settings fail this test and the search runs again.
            if (open.name == wanted_name && open.identifier == wanted_id)
                return result;
        }
    }

    // A std::shared_mutex cannot turn a shared lock into an exclusive one, so the first lock has
    // to end with its block; still holding it here would block the thread on itself.
    std::unique_lock<std::shared_mutex> lock(mx);
    std::unique_ptr<midi_output_it> opened = devices->open_output(wanted_id);
    if (opened == nullptr)
    {
        const std::vector<juce::MidiDeviceInfo> outputs = devices->list_outputs();
        for (const auto& device : outputs)
        {
            if (device.name != wanted_name)
                continue;
            opened = devices->open_output(device.identifier);
            if (opened != nullptr)
            {
                result = device;
                lgr_dbg(
                    lgr_area_midi,
                    "plugin_processor_recv_t::create_mtc_out_ext_device(3), found device via weak matching: %s %s\n",
                    device.name.toRawUTF8(), device.identifier.toRawUTF8());
                break;
            }
            lgr_dbg(lgr_area_midi,
                    "plugin_processor_recv_t::create_mtc_out_ext_device failed to open device: %s, %s default will be "
                    "used\n",
                    device.name.toRawUTF8(), device.identifier.toRawUTF8());
            if (open_error)
                open_error(device.name);
        }
        if (opened == nullptr)
        {
            // Set before the attempt to open, so is_open, not the returned device, tells whether
            // an output is open.
            result = outputs.empty() ? juce::MidiDeviceInfo() : outputs.front();
            if (!outputs.empty())
                opened = devices->open_output(outputs.front().identifier);
        }
    }
    // When nothing could be opened this leaves the output empty, and send returns false.
    output = std::move(opened); // the previous output closes here
    return result;
}

void mtc_ext_output_t::delete_mtc_out_ext_device()
{
    std::unique_lock<std::shared_mutex> lock(mx);
    output.reset();
}

bool mtc_ext_output_t::send(const uint8_t* bytes, size_t length)
{
    // Held through the send, so the output cannot be closed or replaced mid-message. Several
    // senders may hold it at once, so keeping their messages apart is left to the output itself.
    std::shared_lock<std::shared_mutex> lock(mx);
    if (output == nullptr || length == 0)
        return false;
    output->send_message_now(bytes, length);
    return true;
}

bool mtc_ext_output_t::is_open() const
{
    std::shared_lock<std::shared_mutex> lock(mx);
    return output != nullptr;
}
