#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "common/dispatcher.h"

// A dispatcher that the test thread drains itself, in place of the JUCE
// message loop: completions posted from network threads queue up until the
// test calls run_pending() or pump_until().
class pumped_dispatcher_t final : public dispatcher_t
{
public:
    bool post(std::function<void()> task) override;

    // Runs every task queued so far on the calling thread; returns how many.
    size_t run_pending();

    // Runs tasks as they arrive until done() is true (checked after each
    // task and at the start) or the timeout passes. Returns done().
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Number of tasks waiting.
    size_t pending() const;

private:
    mutable std::mutex m_mx;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
};
