// ws_net_driver_t: the driving and set-up threads' sleep between polls, on epoll.

#include "transmitter/client/ws_net_driver.h"

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace
{
// epoll data of a wake-up descriptor; the loops carry 1.
constexpr uint64_t c_wake_tag = 0;
constexpr uint64_t c_loop_tag = 1;

// An epoll set holding an eventfd; false (nothing left open) when either cannot be made.
bool open_wait(int& epoll, int& wake_fd)
{
    epoll = epoll_create1(EPOLL_CLOEXEC);
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c_wake_tag;
    if (epoll >= 0 && wake_fd >= 0 && epoll_ctl(epoll, EPOLL_CTL_ADD, wake_fd, &ev) == 0)
        return true;
    if (epoll >= 0)
        close(epoll);
    if (wake_fd >= 0)
        close(wake_fd);
    epoll = wake_fd = -1;
    return false;
}
} // namespace

void ws_net_driver_t::open_waits()
{
    if (!open_wait(m_epoll, m_wake_fd))
        throw std::runtime_error("ws_net_driver_t: cannot make the network wait descriptors");
    if (!open_wait(m_setup_epoll, m_setup_wake_fd))
    {
        close_waits();
        throw std::runtime_error("ws_net_driver_t: cannot make the network wait descriptors");
    }
}

void ws_net_driver_t::close_waits() noexcept
{
    for (int* fd : {&m_wake_fd, &m_epoll, &m_setup_wake_fd, &m_setup_epoll})
    {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void ws_net_driver_t::watch_loop(int epoll, int fd)
{
    // Edge-triggered: each piece of work a loop gets wakes the thread once. A
    // loop that cannot run it (stopped, its client retiring) then costs one
    // poll, not a busy wait on a descriptor that stays ready.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = c_loop_tag;
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
}

void ws_net_driver_t::unwatch_loop(int epoll, int fd)
{
    epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
}

void ws_net_driver_t::signal(int wake_fd) noexcept
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = write(wake_fd, &one, sizeof one);
}

void ws_net_driver_t::wait_on(int epoll, int wake_fd, clock::time_point deadline)
{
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
    const int n = epoll_wait(epoll, events, 8, timeout_ms);
    for (int i = 0; i < n; ++i)
    {
        if (events[i].data.u64 == c_wake_tag)
        {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t r = read(wake_fd, &count, sizeof count);
        }
    }
}
