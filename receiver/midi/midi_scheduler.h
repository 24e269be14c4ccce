#pragma once
// The send thread of the receiver's virtual MIDI port. Received messages wait in a queue
// ordered by their due time (wall-clock seconds; equal times keep their arrival order) and
// the thread sends each one when it falls due, sleeping until the next due time instead of
// polling. A message counts as due from 0.1 ms before its time; one that is 3 s or more late
// when the thread reaches it is dropped. Sending happens outside the queue's mutex, so a
// slow port never blocks the network thread that queues.
//
// The queue is bounded (entries and bytes): a relay that floods a session with MIDI cannot
// make the receiver grow without limit; what does not fit is refused.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "receiver/midi/midi_devices.h"
#include "receiver/midi/wall_clock.h"

class midi_scheduler_t
{
public:
    static constexpr size_t c_max_entries = 8192;
    static constexpr size_t c_max_bytes = 4u << 20;
    /// Due from this long before the due time (seconds).
    static constexpr long double c_due_ahead_s = 0.0001L;
    /// A message this late (seconds) or later is dropped instead of sent.
    static constexpr long double c_drop_late_s = 3.0L;

    /// Starts the send thread. The port must outlive the scheduler.
    explicit midi_scheduler_t(midi_output_it* port, wall_clock_t clock = wall_clock_now);
    /// Stops and joins the send thread; what is still queued is dropped.
    ~midi_scheduler_t();

    midi_scheduler_t(const midi_scheduler_t&) = delete;
    midi_scheduler_t& operator=(const midi_scheduler_t&) = delete;

    /// Queues a message after the entries with the same due time and wakes the thread.
    /// False when the queue is full or the message is empty (nothing queued).
    bool schedule(long double due, std::vector<uint8_t> bytes);

    size_t queued() const;

private:
    void processing_thread();

    midi_output_it* port;
    std::thread thread;
    mutable std::mutex mx;
    std::condition_variable cv;
    std::multimap<long double, std::vector<uint8_t>> queue;
    bool stop = false;
    size_t queued_bytes = 0;
    wall_clock_t clock;
};
