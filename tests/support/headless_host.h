#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <optional>

namespace sonvia::test
{

// What the host tells the plug-in about the transport for the next blocks.
struct play_head_state_t
{
    int64_t time_in_samples = 0;
    double time_in_seconds = 0.0;
    double ppq_position = 0.0;
    double bpm = 120.0;
    bool is_playing = false;
    bool is_looping = false;
    double loop_start_ppq = 0.0;
    double loop_end_ppq = 0.0;
    std::optional<juce::AudioPlayHead::FrameRate> frame_rate;
    bool has_position = true; // false: the play-head answers with no position at all
};

// A small VST3 host without windows: loads one built bundle through JUCE's VST3 hosting and
// drives it the way a DAW does (layout, prepare, blocks with audio, MIDI and a play-head,
// state save and restore). Every call belongs on the message thread (the test's main thread).
// JUCE's hosting reads MIDI time code quarter frames from the plug-in with the event's channel as
// the piece number; the bundles hand them over as VST3 defines them (cmake/patches), so a test
// that reads quarter frames a bundle puts out uses raw_vst3_process.h instead.
class headless_host_t
{
public:
    // Loads the first plug-in class of the bundle. `binary` may be the bundle folder
    // (".vst3") or the shared object inside it. Returns null and sets `error` on failure.
    static std::unique_ptr<headless_host_t> load(const juce::File& binary, juce::String& error);

    ~headless_host_t();

    const juce::PluginDescription& description() const { return desc; }
    juce::AudioPluginInstance& instance() { return *plugin; }

    bool set_layout(const juce::AudioProcessor::BusesLayout& layout);
    bool supports_layout(const juce::AudioProcessor::BusesLayout& layout) const;

    void prepare(double sample_rate, int block_size);
    void release();

    // Processes one block in place. The play-head state holds for this block; the host advances
    // nothing by itself, so tests script the transport exactly.
    void process(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, const play_head_state_t& ph);

    juce::MemoryBlock get_state();
    void set_state(const juce::MemoryBlock& state);

    // The bundle folder that holds a given shared object (walks up to the ".vst3" folder).
    static juce::File bundle_of(const juce::File& binary);

private:
    struct scripted_play_head_t : juce::AudioPlayHead
    {
        play_head_state_t state;
        juce::Optional<PositionInfo> getPosition() const override;
    };

    headless_host_t() = default;

    juce::AudioPluginFormatManager formats;
    juce::PluginDescription desc;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    scripted_play_head_t play_head;
    bool prepared = false;
};

} // namespace sonvia::test
