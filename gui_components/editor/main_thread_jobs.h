#pragma once
// main_thread_jobs_t: work that other threads hand to a window's controller.
//
// A controller hears from its session core on whatever thread an event happens (network, audio,
// host, recorder or time-code thread). Each event only copies what it needs into a job and
// queues it here; the message thread then runs the queued jobs in the order they came.
//
// A job that throws (or an empty one) is logged and skipped; the jobs behind it in the batch
// still run. Jobs still queued when the controller goes are destroyed with it and never run.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <juce_events/juce_events.h>

class main_thread_jobs_t : public juce::AsyncUpdater
{
public:
    /// owner names the controller in the log lines of failing jobs.
    explicit main_thread_jobs_t(std::string owner);

    /// Queues job and asks for an asynchronous update. Any thread; never runs it.
    void exec_on_main_thread(std::function<void()> job);
    /// Runs the queued jobs in order (message thread).
    void handleAsyncUpdate() override;

private:
    const std::string owner;
    std::vector<std::function<void()>> jobs; // jobs_mutex
    std::mutex jobs_mutex;
};
