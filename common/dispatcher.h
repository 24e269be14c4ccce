#pragma once

#include <functional>
#include <memory>

// Where asynchronous completions run.
//
// Network code finishes its work on its own threads but hands results to the
// caller's world through a dispatcher, so that callbacks may touch window and
// session state. Plug-ins use the JUCE message thread; tests use a dispatcher
// that they pump themselves.
class dispatcher_t
{
public:
    virtual ~dispatcher_t() = default;

    // Queues `task` to run later on the dispatcher's thread; never runs it
    // inline. Returns false when the task could not be queued (for example the
    // message thread has already shut down); the task is then destroyed
    // without running.
    virtual bool post(std::function<void()> task) = 0;
};

// The dispatcher of the JUCE message thread (juce::MessageManager::callAsync).
// One shared instance per plug-in bundle.
std::shared_ptr<dispatcher_t> message_thread_dispatcher();
