/*
 * Keeps timed MIDI messages sorted by due time and sends them from a thread that lives as long as
 * the object. Callers and the thread share the queue, its byte count and the stop flag under one
 * mutex, and a new message or a stop wakes the thread to look again.
 */
#include "receiver/midi/midi_scheduler.h"

#include <chrono>

#include "common/thread_name.h"

midi_scheduler_t::midi_scheduler_t(midi_output_it* port_, wall_clock_t clock_) : port(port_), clock(std::move(clock_))
{
    // Started in the body, when the members declared after the thread, such as the mutex, queue
    // and clock, are already constructed.
    thread = std::thread([this] { processing_thread(); });
}

midi_scheduler_t::~midi_scheduler_t()
{
    {
        // Set under the mutex, so the change cannot fall between the thread's check of stop and
        // its wait, where the notification would be lost.
        std::lock_guard<std::mutex> lock(mx);
        stop = true;
    }
    cv.notify_all();
    if (thread.joinable())
        thread.join();
}

bool midi_scheduler_t::schedule(long double due, std::vector<uint8_t> bytes)
{
    if (bytes.empty())
        return false;
    {
        std::lock_guard<std::mutex> lock(mx);
        if (queue.size() >= c_max_entries || queued_bytes + bytes.size() > c_max_bytes)
            return false;
        queued_bytes += bytes.size();
        queue.emplace(due, std::move(bytes)); // a multimap inserts after equal keys
    }
    cv.notify_all();
    return true;
}

size_t midi_scheduler_t::queued() const
{
    std::lock_guard<std::mutex> lock(mx);
    return queue.size();
}

void midi_scheduler_t::processing_thread()
{
    shared::set_current_thread_name("midi scheduler");
    std::unique_lock<std::mutex> lock(mx);
    while (!stop)
    {
        if (queue.empty())
        {
            cv.wait(lock, [this] { return stop || !queue.empty(); });
            continue;
        }
        const auto first = queue.begin();
        const long double wait = first->first - clock();
        if (wait < c_due_ahead_s)
        {
            // Moved out and erased before unlocking, so nothing in the queue is touched during the
            // send.
            std::vector<uint8_t> bytes = std::move(first->second);
            queued_bytes -= bytes.size();
            queue.erase(first);
            lock.unlock();
            if (wait > -c_drop_late_s && port != nullptr)
                port->send_message_now(bytes.data(), bytes.size());
            lock.lock();
            continue;
        }
        // Woken early by a new message (it may be due sooner) or by stop.
        cv.wait_for(lock, std::chrono::duration<double>(static_cast<double>(wait)));
    }
}
