#pragma once
// The one polling wait of the tests: looks at a condition until it holds or the time is up,
// running the queued completions of a pumped dispatcher before every look (completions of
// HTTP requests and other message-thread work only run when a test pumps them).

#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/pumped_dispatcher.h"

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       pumped_dispatcher_t* dispatcher = nullptr,
                       std::chrono::milliseconds step = std::chrono::milliseconds(2))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (dispatcher != nullptr)
            dispatcher->run_pending();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(step);
    }
}
