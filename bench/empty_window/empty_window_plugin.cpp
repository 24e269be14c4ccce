// A bundle that does nothing, with a window that shows nothing: the idle benchmark's reference
// for what an open plug-in window costs in this framework before any of our content is in it
// (the window's display-rate repaint tick, its message hand-over to the host's loop). Built the
// way our bundles are, at the transmitter window's size; never installed.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
class empty_editor_t : public juce::AudioProcessorEditor
{
public:
    explicit empty_editor_t(juce::AudioProcessor& p) : juce::AudioProcessorEditor(p) { setSize(430, 620); }
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::darkgrey); }
};

class empty_processor_t : public juce::AudioProcessor
{
public:
    empty_processor_t()
        : juce::AudioProcessor(BusesProperties()
                                   .withInput("Input", juce::AudioChannelSet::stereo())
                                   .withOutput("Output", juce::AudioChannelSet::stereo()))
    {
    }
    const juce::String getName() const override { return "Empty window"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    using juce::AudioProcessor::processBlock;
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    juce::AudioProcessorEditor* createEditor() override { return new empty_editor_t(*this); }
    bool hasEditor() const override { return true; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new empty_processor_t();
}
