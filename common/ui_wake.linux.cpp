// ui_wake_t on Linux: an eventfd that JUCE's message loop watches.

#include "common/ui_wake.h"

#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

#include <juce_events/juce_events.h>

// Owned jointly by the ui_wake_t and the registered callback, so the descriptor is closed only
// after both have let go of it.
struct ui_wake_t::state_t
{
    ~state_t()
    {
        if (fd >= 0)
            close(fd);
    }

    // Non-blocking, so neither the write in notify() nor the read in the callback can wait.
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atomic<bool> armed{false};
    std::function<void()> handler; // message thread
    bool watched = false;          // message thread
};

ui_wake_t::ui_wake_t() : m_state(std::make_shared<state_t>()) {}

ui_wake_t::~ui_wake_t()
{
    // Ends the watch and empties the handler, so a callback still queued finds nothing to run.
    set_handler({});
}

void ui_wake_t::set_handler(std::function<void()> handler)
{
    state_t& s = *m_state;
    s.handler = std::move(handler);
    // Swapping one handler for another needs no new registration, because the callback looks up
    // state->handler on each run.
    if (s.fd < 0 || s.watched == bool(s.handler))
        return;
    s.watched = bool(s.handler);
    if (!s.watched)
    {
        juce::LinuxEventLoop::unregisterFdCallback(s.fd);
        return;
    }
    // Watched only while a window wants it: the message loop exists by then.
    juce::LinuxEventLoop::registerFdCallback(s.fd,
                                             [state = m_state](int fd)
                                             {
                                                 uint64_t count = 0;
                                                 // Reading resets the eventfd's counter; left unread,
                                                 // the descriptor would stay readable and the loop
                                                 // would keep calling back.
                                                 [[maybe_unused]] const ssize_t r = read(fd, &count, sizeof count);
                                                 if (state->handler)
                                                     state->handler();
                                             });
}

void ui_wake_t::arm() noexcept
{
    m_state->armed.store(true);
}

void ui_wake_t::notify() noexcept
{
    state_t& s = *m_state;
    // The exchange lets just one of several concurrent callers through, so one arm() leads to at
    // most one write.
    if (!s.armed.load(std::memory_order_relaxed) || !s.armed.exchange(false))
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = write(s.fd, &one, sizeof one);
}
