#pragma once
// The machine's MIDI as the receiver uses it, behind one narrow interface: list the MIDI
// sources and outputs other applications see, create a virtual output of our own and open
// an existing output. The system form (midi_devices.linux.cpp) uses JUCE's ALSA sequencer
// support; where there is no sequencer (a container, a CI machine) it lists nothing and
// creates nothing, which callers log and survive. Tests use a fake.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <juce_audio_devices/juce_audio_devices.h>

/// One open MIDI output: the receiver's virtual port or an existing output of the machine.
/// Destroying it closes the output (a virtual port disappears from the system).
class midi_output_it
{
public:
    virtual ~midi_output_it() = default;

    /// Sends one MIDI message at once; length is at least 1.
    virtual void send_message_now(const uint8_t* bytes, size_t length) = 0;
    virtual juce::MidiDeviceInfo device_info() const = 0;
};

class midi_devices_it
{
public:
    virtual ~midi_devices_it() = default;

    /// The system's MIDI sources: what other applications can read from, virtual outputs of
    /// every receiver instance among them.
    virtual std::vector<juce::MidiDeviceInfo> list_sources() = 0;
    /// The system's MIDI outputs (destinations), in the system's order.
    virtual std::vector<juce::MidiDeviceInfo> list_outputs() = 0;
    /// A new virtual output that other applications see as a source; empty on failure.
    virtual std::unique_ptr<midi_output_it> create_virtual_output(const juce::String& name) = 0;
    /// Opens the output with this identifier; empty when it is gone or cannot be opened.
    virtual std::unique_ptr<midi_output_it> open_output(const juce::String& identifier) = 0;
};

/// The machine's MIDI (JUCE on the ALSA sequencer). One per process is enough; it holds no state.
std::shared_ptr<midi_devices_it> make_system_midi_devices();
