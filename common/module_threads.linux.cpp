// The framework's threads are joined before the bundle is unmapped.
//
// JUCE detaches every thread it starts, and its Thread::stopThread returns as soon as the
// thread has cleared its handle: the thread then still runs a few steps of the bundle's
// code (the end of its entry function, its thread-local clean-up) on its way out. A host
// that unloads the bundle right after the last instance has gone could unmap that code
// under it. So each bundle is linked with the framework's pthread_detach calls routed here
// (-Wl,--wrap=pthread_detach): such a thread is kept joinable instead, and joined once it
// has ended; when the bundle is unloaded, what is left is joined before the code goes.
//
// Only calls made from the bundle's own objects are routed here (the framework's and
// ours; the C++ library's std::thread::detach is not, and our own threads are joined where
// they are stopped).

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <vector>

extern "C" int __real_pthread_detach(pthread_t thread);

namespace
{
class module_threads_t
{
public:
    module_threads_t() = default;
    module_threads_t(const module_threads_t&) = delete;
    module_threads_t& operator=(const module_threads_t&) = delete;

    // Unloading: each thread left was stopped with the instance that used it, and ends
    // within moments; one that does not (a thread nobody stopped) is waited for a bounded
    // time rather than holding up the host for ever.
    ~module_threads_t()
    {
        std::lock_guard<std::mutex> lock(m_mx);
        for (const pthread_t thread : m_threads)
        {
            timespec until{};
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_sec += 2;
            if (pthread_timedjoin_np(thread, nullptr, &until) != 0)
                __real_pthread_detach(thread);
        }
        m_threads.clear();
    }

    void keep(pthread_t thread)
    {
        std::lock_guard<std::mutex> lock(m_mx);
        // Threads that have ended since the last look are joined, so none piles up.
        m_threads.erase(std::remove_if(m_threads.begin(), m_threads.end(),
                                       [](pthread_t t) { return pthread_tryjoin_np(t, nullptr) == 0; }),
                        m_threads.end());
        m_threads.push_back(thread);
    }

private:
    std::mutex m_mx;
    std::vector<pthread_t> m_threads; // guarded by m_mx
};

// Made before, and so destroyed after, every other static object of the bundle: the
// framework's shut-down (which stops its threads) comes first.
__attribute__((init_priority(101))) module_threads_t g_module_threads;
} // namespace

extern "C" int __wrap_pthread_detach(pthread_t thread)
{
    if (pthread_equal(thread, pthread_self()))
        return __real_pthread_detach(thread); // a thread cannot join itself
    g_module_threads.keep(thread);
    return 0;
}
