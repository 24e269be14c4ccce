#pragma once
// Runs the JUCE message loop of a test's message thread for a while (modal loops are compiled
// out of the plug-ins, so MessageManager::runDispatchLoopUntil is not there).

#include <juce_events/juce_events.h>

#include <chrono>
#include <thread>

namespace juce
{
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace sonvia_test
{
/// Dispatches pending messages until none is left and at least ms milliseconds have passed.
inline void pump_messages(int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do
    {
        while (juce::dispatchNextMessageOnSystemQueue(true))
        {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < end);
}
} // namespace sonvia_test
