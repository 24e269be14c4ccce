/*
 * Loads one VST3 bundle and drives its plug-in through layout, prepare, process and state calls. A
 * host exists for callers only once load has succeeded, so the other methods use the plug-in
 * without a null check. The prepared flag ties the calls together: layout changes and new prepares
 * first release what an earlier prepare set up. Each processed block carries its own transport
 * state, which the plug-in reads back through the play head.
 */
#include "tests/support/headless_host.h"

namespace sonvia::test
{

juce::File headless_host_t::bundle_of(const juce::File& binary)
{
    // Stops at the root, which is its own parent. From /a/X.vst3/Contents/so/X.so it climbs three
    // levels to /a/X.vst3; the directory test passes over a plain file with that extension.
    for (auto f = binary; f != f.getParentDirectory(); f = f.getParentDirectory())
        if (f.hasFileExtension(".vst3") && f.isDirectory())
            return f;
    return binary;
}

std::unique_ptr<headless_host_t> headless_host_t::load(const juce::File& binary, juce::String& error)
{
    std::unique_ptr<headless_host_t> host(new headless_host_t());
    host->formats.addFormat(new juce::VST3PluginFormat());

    const auto bundle = bundle_of(binary);
    juce::OwnedArray<juce::PluginDescription> found;
    host->formats.getFormat(0)->findAllTypesForFile(found, bundle.getFullPathName());
    if (found.isEmpty())
    {
        error = "no VST3 plug-in class found in " + bundle.getFullPathName();
        return nullptr;
    }
    host->desc = *found[0];
    host->plugin = host->formats.createPluginInstance(host->desc, 48000.0, 512, error);
    if (host->plugin == nullptr)
        return nullptr;
    host->plugin->setPlayHead(&host->play_head);
    return host;
}

headless_host_t::~headless_host_t()
{
    // Null when load failed halfway.
    if (plugin != nullptr)
    {
        release();
        // Members die in reverse order, play_head before plugin, so the plug-in is detached and
        // destroyed here first.
        plugin->setPlayHead(nullptr);
        plugin.reset();
    }
}

bool headless_host_t::set_layout(const juce::AudioProcessor::BusesLayout& layout)
{
    // Leaves the plug-in unprepared, even if the layout is refused: call prepare again before
    // process.
    release();
    return plugin->setBusesLayout(layout);
}

bool headless_host_t::supports_layout(const juce::AudioProcessor::BusesLayout& layout) const
{
    return plugin->checkBusesLayoutSupported(layout);
}

void headless_host_t::prepare(double sample_rate, int block_size)
{
    release();
    plugin->setRateAndBufferSizeDetails(sample_rate, block_size);
    plugin->prepareToPlay(sample_rate, block_size);
    prepared = true;
}

void headless_host_t::release()
{
    if (prepared)
    {
        plugin->releaseResources();
        prepared = false;
    }
}

void headless_host_t::process(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, const play_head_state_t& ph)
{
    // Set first, because the plug-in may ask for the position during processBlock.
    play_head.state = ph;
    plugin->processBlock(buffer, midi);
}

juce::MemoryBlock headless_host_t::get_state()
{
    juce::MemoryBlock block;
    plugin->getStateInformation(block);
    return block;
}

void headless_host_t::set_state(const juce::MemoryBlock& state)
{
    plugin->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
}

juce::Optional<juce::AudioPlayHead::PositionInfo> headless_host_t::scripted_play_head_t::getPosition() const
{
    if (!state.has_position)
        return {};
    PositionInfo info;
    info.setTimeInSamples(state.time_in_samples);
    info.setTimeInSeconds(state.time_in_seconds);
    info.setPpqPosition(state.ppq_position);
    info.setBpm(state.bpm);
    info.setIsPlaying(state.is_playing);
    info.setIsLooping(state.is_looping);
    info.setLoopPoints(LoopPoints{state.loop_start_ppq, state.loop_end_ppq});
    if (state.frame_rate)
        info.setFrameRate(*state.frame_rate);
    return info;
}

} // namespace sonvia::test
