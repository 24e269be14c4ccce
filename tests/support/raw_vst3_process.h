#pragma once
// A built bundle's blocks through its own VST3 IAudioProcessor, with event lists of the test's
// own: what a host hands the plug-in and reads back, unconverted. JUCE's hosting turns events
// into MIDI messages by its own reading, which can hide what the plug-in really put into the list
// (or make up what it never sent). The bundle is loaded and prepared by the headless host as
// usual, or by a host of the test's own through the plug-in API (raw_bundle_cycle.h); only its
// process() calls come from here, so the headless host's process() must not be used for the same
// bundle alongside. Header-only; message thread, as the headless host (or the audio thread of a
// host of the test's own).

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstevents.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include "tests/support/message_pump.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace sonvia::test
{
/// An event list as a host keeps one: every event added, and the bytes of data (SysEx) events,
/// read as a host reads them, once the plug-in's call has returned (`read_data`): they point into
/// the plug-in's memory until its next call.
class raw_event_list_t : public Steinberg::Vst::IEventList
{
public:
    std::vector<Steinberg::Vst::Event> events;
    std::vector<std::vector<uint8_t>> data_bytes; // one entry per data event, in order

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override
    {
        if (same(iid, Steinberg::FUnknown_iid) || same(iid, Steinberg::Vst::IEventList_iid))
        {
            *obj = this;
            return Steinberg::kResultOk;
        }
        *obj = nullptr;
        return Steinberg::kNoInterface;
    }
    // Owned by the test, which outlives every call the plug-in makes with it.
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

    Steinberg::int32 PLUGIN_API getEventCount() override { return Steinberg::int32(events.size()); }
    Steinberg::tresult PLUGIN_API getEvent(Steinberg::int32 index, Steinberg::Vst::Event& e) override
    {
        if (index < 0 || size_t(index) >= events.size())
            return Steinberg::kInvalidArgument;
        e = events[size_t(index)];
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API addEvent(Steinberg::Vst::Event& e) override
    {
        events.push_back(e);
        return Steinberg::kResultOk;
    }

    /// The bytes of the data events added since the last read, after the call that added them.
    void read_data()
    {
        for (; read_up_to < events.size(); ++read_up_to)
        {
            const auto& e = events[read_up_to];
            if (e.type == Steinberg::Vst::Event::kDataEvent)
                data_bytes.emplace_back(e.data.bytes, e.data.bytes + e.data.size);
        }
    }

private:
    static bool same(const Steinberg::TUID a, const Steinberg::TUID b)
    {
        return std::memcmp(a, b, sizeof(Steinberg::TUID)) == 0;
    }

    size_t read_up_to = 0;
};

/// The context a host passes for a block at `position` samples; with `bpm`, the tempo and the
/// musical position at that tempo too.
inline Steinberg::Vst::ProcessContext raw_context(double rate, int64_t position, bool playing = true, double bpm = 0.0)
{
    namespace vst = Steinberg::Vst;
    vst::ProcessContext context{};
    context.state = playing ? vst::ProcessContext::kPlaying : 0;
    context.sampleRate = rate;
    context.projectTimeSamples = position;
    if (bpm > 0.0)
    {
        context.state |= vst::ProcessContext::kTempoValid | vst::ProcessContext::kProjectTimeMusicValid;
        context.tempo = bpm;
        context.projectTimeMusic = double(position) / rate * bpm / 60.0;
    }
    return context;
}

/// The IAudioProcessor of a bundle the headless host has loaded and prepared, with buffers for
/// every audio bus the component has.
class raw_vst3_processor_t
{
public:
    raw_vst3_processor_t(juce::AudioPluginInstance& instance, double sample_rate, int block_size)
        : raw_vst3_processor_t(static_cast<Steinberg::Vst::IComponent*>(instance.getPlatformSpecificData()),
                               sample_rate, block_size)
    {
    }
    /// The component itself, which its host has set up for `block_size` frames at `sample_rate`.
    raw_vst3_processor_t(Steinberg::Vst::IComponent* component, double sample_rate, int block_size)
        : rate(sample_rate), block(block_size)
    {
        namespace vst = Steinberg::Vst;
        if (component == nullptr)
            return;
        component->queryInterface(vst::IAudioProcessor_iid, reinterpret_cast<void**>(&processor));
        for (const auto dir : {vst::kInput, vst::kOutput})
        {
            auto& buses = dir == vst::kInput ? inputs : outputs;
            buses.resize(size_t(component->getBusCount(vst::kAudio, dir)));
            for (size_t b = 0; b < buses.size(); ++b)
            {
                vst::BusInfo info{};
                component->getBusInfo(vst::kAudio, dir, Steinberg::int32(b), info);
                buses[b].numChannels = info.channelCount;
                for (Steinberg::int32 c = 0; c < info.channelCount; ++c)
                    channels.emplace_back(size_t(block), 0.0f);
            }
        }
        pointers.resize(channels.size());
        point_buses();
    }
    ~raw_vst3_processor_t()
    {
        if (processor)
            processor->release();
    }
    raw_vst3_processor_t(const raw_vst3_processor_t&) = delete;
    raw_vst3_processor_t& operator=(const raw_vst3_processor_t&) = delete;

    bool ok() const { return processor != nullptr; }

    /// One block of silence at project position `position`, the transport playing; `in` and
    /// `out` may be null.
    void process(int64_t position, raw_event_list_t* in, raw_event_list_t* out)
    {
        for (auto& c : channels)
            std::fill(c.begin(), c.end(), 0.0f);
        const auto context = raw_context(rate, position);
        process_raw(&context, block, in, out);
    }

    /// One block of `frames` frames exactly as given: `context` may be null (a host that passes
    /// no process context) and `frames` may exceed the prepared maximum. The buffers keep what
    /// the test wrote into the inputs (see `input`); they grow to `frames` first. Returns what
    /// the plug-in's process() returned.
    Steinberg::tresult process_raw(const Steinberg::Vst::ProcessContext* context, int frames, raw_event_list_t* in,
                                   raw_event_list_t* out)
    {
        namespace vst = Steinberg::Vst;
        grow(frames);
        vst::ProcessContext copy{};
        if (context)
            copy = *context;
        vst::ProcessData data;
        data.processMode = vst::kRealtime;
        data.symbolicSampleSize = vst::kSample32;
        data.numSamples = frames;
        data.numInputs = Steinberg::int32(inputs.size());
        data.numOutputs = Steinberg::int32(outputs.size());
        data.inputs = inputs.data();
        data.outputs = outputs.data();
        data.inputEvents = in;
        data.outputEvents = out;
        data.processContext = context ? &copy : nullptr;
        const Steinberg::tresult result = processor->process(data);
        if (out)
            out->read_data();
        return result;
    }

    /// process_raw at a real-time host's pace: the message loop runs, then the block's length
    /// passes, so the bundle's own threads keep up as they do in a host.
    Steinberg::tresult process_in_time(const Steinberg::Vst::ProcessContext* context, int frames,
                                       raw_event_list_t* in = nullptr, raw_event_list_t* out = nullptr)
    {
        const Steinberg::tresult result = process_raw(context, frames, in, out);
        sonvia_test::pump_messages(0);
        std::this_thread::sleep_for(std::chrono::microseconds(int64_t(1e6 * frames / rate)));
        return result;
    }

    /// A block the test built itself, buffers and all: what no well-behaved host sends (buffers
    /// missing, buses the plug-in does not have, a negative length).
    Steinberg::tresult process_data(Steinberg::Vst::ProcessData& data) { return processor->process(data); }

    /// Makes every buffer at least `frames` long, as process_raw does first, so that the test can
    /// write a longer block's input before the block runs.
    void grow(int frames)
    {
        if (frames <= 0 || channels.empty() || channels[0].size() >= size_t(frames))
            return;
        for (auto& c : channels)
            c.resize(size_t(frames), 0.0f);
        point_buses();
    }

    /// Channel `ch` of input bus `bus` (of output bus `bus`), as long as the longest block so far.
    float* input(int bus, int ch) { return inputs.at(size_t(bus)).channelBuffers32[ch]; }
    float* output(int bus, int ch) { return outputs.at(size_t(bus)).channelBuffers32[ch]; }
    int input_channels(int bus) const { return inputs.at(size_t(bus)).numChannels; }
    int output_channels(int bus) const { return outputs.at(size_t(bus)).numChannels; }
    size_t input_buses() const { return inputs.size(); }
    size_t output_buses() const { return outputs.size(); }

private:
    void point_buses()
    {
        size_t k = 0;
        for (auto* buses : {&inputs, &outputs})
            for (auto& bus : *buses)
            {
                bus.channelBuffers32 = pointers.data() + k;
                for (Steinberg::int32 c = 0; c < bus.numChannels; ++c, ++k)
                    pointers[k] = channels[k].data();
            }
    }
    double rate;
    Steinberg::int32 block;
    Steinberg::Vst::IAudioProcessor* processor = nullptr;
    std::vector<Steinberg::Vst::AudioBusBuffers> inputs, outputs;
    std::vector<std::vector<float>> channels;
    std::vector<float*> pointers;
};
} // namespace sonvia::test
