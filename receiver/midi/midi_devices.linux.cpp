#include "receiver/midi/midi_devices.h"

#include <mutex>

namespace
{
class juce_midi_output_t : public midi_output_it
{
public:
    explicit juce_midi_output_t(std::unique_ptr<juce::MidiOutput> output) : output_(std::move(output)) {}

    void send_message_now(const uint8_t* bytes, size_t length) override
    {
        if (length == 0)
            return;
        // The send thread and the time-code thread may both send on the virtual port; JUCE's
        // ALSA port keeps one event encoder per port, which must not be shared mid-message.
        const std::lock_guard<std::mutex> lock(send_mx_);
        output_->sendMessageNow(juce::MidiMessage(bytes, static_cast<int>(length)));
    }

    juce::MidiDeviceInfo device_info() const override { return output_->getDeviceInfo(); }

private:
    std::mutex send_mx_;
    std::unique_ptr<juce::MidiOutput> output_;
};

std::vector<juce::MidiDeviceInfo> to_vector(const juce::Array<juce::MidiDeviceInfo>& devices)
{
    return std::vector<juce::MidiDeviceInfo>(devices.begin(), devices.end());
}

std::unique_ptr<midi_output_it> wrap(std::unique_ptr<juce::MidiOutput> output)
{
    if (output == nullptr)
        return nullptr;
    return std::make_unique<juce_midi_output_t>(std::move(output));
}

class juce_midi_devices_t : public midi_devices_it
{
public:
    // A virtual output of another application is readable, so JUCE lists it among its inputs.
    std::vector<juce::MidiDeviceInfo> list_sources() override
    {
        return to_vector(juce::MidiInput::getAvailableDevices());
    }

    std::vector<juce::MidiDeviceInfo> list_outputs() override
    {
        return to_vector(juce::MidiOutput::getAvailableDevices());
    }

    std::unique_ptr<midi_output_it> create_virtual_output(const juce::String& name) override
    {
        return wrap(juce::MidiOutput::createNewDevice(name));
    }

    std::unique_ptr<midi_output_it> open_output(const juce::String& identifier) override
    {
        if (identifier.isEmpty())
            return nullptr;
        return wrap(juce::MidiOutput::openDevice(identifier));
    }
};
} // namespace

std::shared_ptr<midi_devices_it> make_system_midi_devices()
{
    return std::make_shared<juce_midi_devices_t>();
}
