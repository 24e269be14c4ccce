// A one-shot headless host process: loads a built bundle, creates one
// instance, processes a few blocks, gives posted messages time to run, and
// unloads. Tests run it as a child process with the environment they want
// (HOME, DISPLAY); it exits 0 when the host survived all of that.
//
//     sonvia_bundle_probe <bundle binary or .vst3 folder> [milliseconds to run messages]

#include <cstdio>
#include <cstdlib>

#include "tests/support/headless_host.h"

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: %s <bundle> [ms]\n", argv[0]);
        return 2;
    }
    const int message_ms = argc > 2 ? std::atoi(argv[2]) : 300;
    juce::ScopedJuceInitialiser_GUI juce_runtime;
    {
        juce::String error;
        auto host = sonvia::test::headless_host_t::load(juce::File(juce::String::fromUTF8(argv[1])), error);
        if (host == nullptr)
        {
            std::fprintf(stderr, "cannot load: %s\n", error.toRawUTF8());
            return 3;
        }
        host->prepare(48000, 512);
        juce::AudioBuffer<float> buffer(2, 512);
        juce::MidiBuffer midi;
        for (int i = 0; i < 4; ++i)
        {
            buffer.clear();
            host->process(buffer, midi, {});
        }
        // Whatever the plug-in posted to a message thread runs now.
        juce::Timer::callAfterDelay(message_ms, [] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
        juce::MessageManager::getInstance()->runDispatchLoop();
    }
    std::fprintf(stderr, "probe: host survived\n");
    return 0;
}
