// ws_net_driver_t: the driving thread's sleep between polls, on epoll.

#include "transmitter/client/ws_net_driver.h"

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace
{
// epoll data of the wake-up descriptor; the loops carry 1.
constexpr uint64_t c_wake_tag = 0;
constexpr uint64_t c_loop_tag = 1;
} // namespace

ws_net_driver_t::ws_net_driver_t()
    : m_epoll(epoll_create1(EPOLL_CLOEXEC)), m_wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_epoll < 0 || m_wake_fd < 0)
    {
        if (m_epoll >= 0)
            close(m_epoll);
        if (m_wake_fd >= 0)
            close(m_wake_fd);
        throw std::runtime_error("ws_net_driver_t: cannot make the network wait descriptors");
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c_wake_tag;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake_fd, &ev);
}

ws_net_driver_t::~ws_net_driver_t()
{
    close(m_wake_fd);
    close(m_epoll);
}

void ws_net_driver_t::watch_loop(int fd)
{
    // Edge-triggered: each piece of work a loop gets wakes the thread once. A
    // loop that cannot run it (stopped, its client retiring) then costs one
    // poll, not a busy wait on a descriptor that stays ready.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = c_loop_tag;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
}

void ws_net_driver_t::unwatch_loop(int fd)
{
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
}

void ws_net_driver_t::wait_until(clock::time_point deadline)
{
    m_driving_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    int timeout_ms = -1;
    if (deadline != clock::time_point::max())
    {
        const auto left = deadline - clock::now();
        if (left <= clock::duration::zero())
            timeout_ms = 0;
        else // rounded up: a deadline is never woken early
            timeout_ms = int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    epoll_event events[8];
    const int n = epoll_wait(m_epoll, events, 8, timeout_ms);
    for (int i = 0; i < n; ++i)
    {
        if (events[i].data.u64 == c_wake_tag)
        {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t r = read(m_wake_fd, &count, sizeof count);
        }
    }
}

void ws_net_driver_t::wake() noexcept
{
    if (m_driving_thread.load(std::memory_order_relaxed) == std::this_thread::get_id())
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = write(m_wake_fd, &one, sizeof one);
}
