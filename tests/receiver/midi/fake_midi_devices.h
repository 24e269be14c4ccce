#pragma once
// A machine's MIDI for tests: sources and outputs the test lists, virtual outputs that appear
// among the sources while they live, outputs that refuse to open, and a record of every
// message sent with the injected clock's time.

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "receiver/midi/midi_devices.h"
#include "receiver/midi/wall_clock.h"

class fake_midi_devices_t : public midi_devices_it
{
public:
    struct sent_t
    {
        std::vector<uint8_t> bytes;
        long double at = 0;
    };

    explicit fake_midi_devices_t(wall_clock_t clock_ = wall_clock_now) : clock(std::move(clock_)) {}

    std::vector<juce::MidiDeviceInfo> list_sources() override
    {
        std::lock_guard<std::mutex> lock(mx);
        return sources;
    }
    std::vector<juce::MidiDeviceInfo> list_outputs() override
    {
        std::lock_guard<std::mutex> lock(mx);
        return outputs;
    }
    std::unique_ptr<midi_output_it> create_virtual_output(const juce::String& name) override
    {
        std::lock_guard<std::mutex> lock(mx);
        if (!can_create)
            return nullptr;
        const juce::MidiDeviceInfo info(name, "virtual-" + juce::String(++created));
        sources.push_back(info);
        return std::make_unique<output_t>(*this, info, true);
    }
    std::unique_ptr<midi_output_it> open_output(const juce::String& identifier) override
    {
        std::lock_guard<std::mutex> lock(mx);
        ++opens;
        if (unopenable.count(identifier) != 0)
            return nullptr;
        for (const auto& o : outputs)
            if (o.identifier == identifier)
                return std::make_unique<output_t>(*this, o, false);
        return nullptr;
    }

    std::vector<sent_t> sent_on(const juce::String& identifier)
    {
        std::lock_guard<std::mutex> lock(mx);
        return sent[identifier];
    }

    std::mutex mx;
    std::vector<juce::MidiDeviceInfo> sources;
    std::vector<juce::MidiDeviceInfo> outputs;
    std::set<juce::String> unopenable;
    bool can_create = true;
    int created = 0;
    int opens = 0;
    std::map<juce::String, std::vector<sent_t>> sent;
    wall_clock_t clock;

private:
    class output_t : public midi_output_it
    {
    public:
        output_t(fake_midi_devices_t& owner_, juce::MidiDeviceInfo info_, bool is_virtual_)
            : owner(owner_), info(std::move(info_)), is_virtual(is_virtual_)
        {
        }
        ~output_t() override
        {
            if (!is_virtual)
                return;
            std::lock_guard<std::mutex> lock(owner.mx);
            auto& s = owner.sources;
            for (auto it = s.begin(); it != s.end(); ++it)
                if (it->identifier == info.identifier)
                {
                    s.erase(it);
                    break;
                }
        }
        void send_message_now(const uint8_t* bytes, size_t length) override
        {
            const long double at = owner.clock();
            std::lock_guard<std::mutex> lock(owner.mx);
            owner.sent[info.identifier].push_back({std::vector<uint8_t>(bytes, bytes + length), at});
        }
        juce::MidiDeviceInfo device_info() const override { return info; }

    private:
        fake_midi_devices_t& owner;
        juce::MidiDeviceInfo info;
        bool is_virtual;
    };
};

/// The real wall clock moved by a settable offset (tests jump it forwards or set the sender far
/// away), or frozen at a set time for tests that involve no waiting.
struct test_clock_t
{
    std::atomic<bool> frozen{false};
    std::atomic<double> offset{0};
    std::atomic<double> fixed{0};

    long double now() const
    {
        if (frozen)
            return fixed.load();
        return wall_clock_now() + offset.load();
    }
    wall_clock_t fn()
    {
        return [this] { return now(); };
    }
};
