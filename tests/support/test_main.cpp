#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

// Every test binary runs its tests on a thread that is JUCE's message thread, so code that
// posts to the message thread (or hosts a plug-in) behaves as it does inside a DAW.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce_runtime;
    return RUN_ALL_TESTS();
}
