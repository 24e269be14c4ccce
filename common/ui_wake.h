#pragma once
// ui_wake_t: lets any thread, the audio thread included, wake a window whose
// timers have stopped because nothing it shows was changing.
//
// A window stops a timer when its content stands still and arms the wake; the
// thread that changes the content (a block with signal, a MIDI event, a new
// play-head text) calls notify(), which wakes the window once: the message
// thread then runs the handler, which starts what has to run again. notify()
// costs one relaxed load while the wake is not armed, and one non-blocking
// write when it is; it never locks or allocates. So a still window costs no
// timer wake-ups, and a busy one no more than before.
//
// Threads: construction, set_handler(), arm() and destruction on the message
// thread; the handler runs there too. notify() from any thread.

#include <atomic>
#include <functional>
#include <memory>

class ui_wake_t
{
public:
    ui_wake_t();
    ~ui_wake_t();
    ui_wake_t(const ui_wake_t&) = delete;
    ui_wake_t& operator=(const ui_wake_t&) = delete;

    /// What a wake runs (an empty function: nothing, and no descriptor watched).
    void set_handler(std::function<void()> handler);

    /// The next notify() wakes the handler (once).
    void arm() noexcept;

    /// Any thread: wakes the handler when armed.
    void notify() noexcept;

private:
    struct state_t;
    // Shared with the message loop's callback, which may still be queued when this dies.
    std::shared_ptr<state_t> m_state;
};
