/*
 * Tasks posted from other threads wait in one mutex-guarded queue until the draining thread takes
 * them out and runs them unlocked, so a task may itself post.
 */
#include "tests/support/pumped_dispatcher.h"

bool pumped_dispatcher_t::post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(m_mx);
        m_tasks.push_back(std::move(task));
    }
    m_cv.notify_all();
    return true;
}

size_t pumped_dispatcher_t::run_pending()
{
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(m_mx);
        // Takes the whole batch at once; what these tasks post waits for the next call.
        tasks.swap(m_tasks);
    }
    for (auto& task : tasks)
        task();
    return tasks.size();
}

bool pumped_dispatcher_t::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(m_mx);
            if (!m_cv.wait_until(lock, deadline, [this] { return !m_tasks.empty(); }))
                return done();
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
    }
    return true;
}

size_t pumped_dispatcher_t::pending() const
{
    std::lock_guard<std::mutex> lock(m_mx);
    return m_tasks.size();
}
