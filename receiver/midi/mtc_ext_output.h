#pragma once
// The external MIDI output the time code can go to: an existing output of the machine, found
// by its identifier, else by its name (identifiers can change between sessions while names
// stay), else the machine's first output.
//
// Threads: create and delete on the message thread; send on the time-code thread under the
// shared lock, so sending never waits for another send.

#include <functional>
#include <memory>
#include <shared_mutex>

#include "receiver/midi/midi_devices.h"
#include "receiver/midi/mtc_settings.h"

class mtc_ext_output_t
{
public:
    /// Told the name of every output of the wanted name that fails to open (the windows'
    /// mtc_open_midi_device_error).
    using open_error_t = std::function<void(const juce::String& name)>;

    explicit mtc_ext_output_t(std::shared_ptr<midi_devices_it> devices);

    /// Opens the output the settings name, unless it is open already, and returns the device
    /// now in use (empty when the machine has no output at all).
    juce::MidiDeviceInfo create_mtc_out_ext_device(const mtc_settings_t& settings, const open_error_t& open_error = {});
    /// Closes and forgets the output.
    void delete_mtc_out_ext_device();

    /// Sends at once; false when no output is open.
    bool send(const uint8_t* bytes, size_t length);
    bool is_open() const;

private:
    std::shared_ptr<midi_devices_it> devices;
    mutable std::shared_mutex mx;
    std::unique_ptr<midi_output_it> output;
};
