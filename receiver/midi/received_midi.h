#pragma once
// Received MIDI output of a receiver instance: its virtual MIDI port ("Sonvia MIDI Port "
// and a number no other port of the machine uses) with the port's send thread, and the queue
// the audio callback empties into the host's MIDI buffer.
//
// Each received message is played a delay after the time the sender's clock gave it. The
// delay covers the network latency the relay reports plus one host block, with a 10 % margin,
// and is never less than the user's MIDI latency:
//     delay = max(midi_latency, (network latency + block / rate) * 1.1)
//     due   = sender's wall clock at its MIDI clock reset point + message time + delay
// A message due more than 30 s ahead of our wall clock is dropped (clocks far apart or a bad
// reset point); host-queue entries nobody collects are dropped 5 s after their due time.
//
// Threads: create_midi_output_device and close_midi_output_device on the message thread;
// schedule on a session client's network thread; take_due_daw_midi on the audio thread (it
// only try-locks); add_daw_midi and send_on_port on the time-code thread. The port and its
// scheduler are replaced together under midi_port_mx, the scheduler first, and queuing for the
// port holds that mutex, so no thread uses a scheduler that is being replaced.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "receiver/midi/midi_devices.h"
#include "receiver/midi/midi_scheduler.h"
#include "receiver/midi/wall_clock.h"

/// The session core's MIDI switches as one snapshot.
struct midi_out_switches_t
{
    bool enabled = true;          ///< the global switch
    bool virtual_enabled = false; ///< queue for the virtual port
    bool daw_enabled = true;      ///< queue for the host
    double midi_latency = 0.1;    ///< the user's minimum delay, seconds
};

/// The sender's MIDI clock reset point as the scheduling reads it.
struct midi_reset_point_t
{
    int64_t sec = 0; ///< the sender's wall clock at the reset point
    int64_t nsec = 0;
    bool valid = false;
    double net_latency = 0; ///< seconds, the relay's figure
};

/// What became of one received message.
struct midi_schedule_result_t
{
    bool accepted = false; ///< passed the checks (the activity stamp moved), queued where switched on
    bool late = false;     ///< already due on arrival: the caller raises the MIDI error state once
};

class received_midi_t
{
public:
    static constexpr const char* c_port_prefix = "Sonvia MIDI Port ";
    static constexpr long double c_horizon_s = 30.0L;
    static constexpr long double c_daw_keep_s = 5.0L;

    explicit received_midi_t(std::shared_ptr<midi_devices_it> devices, wall_clock_t clock = wall_clock_now);
    /// Closes the port, its send thread first.
    ~received_midi_t();

    received_midi_t(const received_midi_t&) = delete;
    received_midi_t& operator=(const received_midi_t&) = delete;

    /// Makes the virtual port and its send thread, replacing any existing pair (scheduler
    /// first). The number is `wanted` (1 when below 2) unless a MIDI source of the machine
    /// already carries it; then the lowest positive number none carries. No sequencer or any
    /// other failure leaves no port and port_num() -1, written to stderr and the log.
    void create_midi_output_device(int wanted, bool recreate);
    /// Closes the port, its send thread first (the instance's shut-down).
    void close_midi_output_device();

    int port_num() const { return midi_port_num.load(); }
    /// Name and identifier of the virtual port; empty without one.
    juce::MidiDeviceInfo port_info() const;
    /// Sends at once on the virtual port (time code); false without a port.
    bool send_on_port(const uint8_t* bytes, size_t length);

    /// Schedules one received message (bytes, time in seconds from the sender's reset point).
    /// block_size and sample_rate are the host's as the processor holds them. The network
    /// latency used is the larger of network_latency and the reset point's: the session client
    /// passes 0 and keeps the relay's figure in the reset point, and without it the delay would
    /// not cover the network at all.
    midi_schedule_result_t schedule(const std::vector<uint8_t>& bytes, long double time,
                                    const midi_reset_point_t& reset, long double network_latency,
                                    const midi_out_switches_t& switches, int block_size, double sample_rate);

    /// The delay rule alone.
    static long double midi_delay(double midi_latency, long double network_latency, int block_size, double sample_rate);

    /// Queues bytes for the host at a due time (the time code's host output). False when full.
    bool add_daw_midi(long double due, const uint8_t* bytes, size_t length);

    /// Audio thread: hands every host entry due at or before `end`, at most `most`, to
    /// deliver(bytes, length, offset) in due order (equal due times in arrival order), with
    /// offset = (due - now) * rate truncated, 0 when negative; what does not fit stays queued
    /// for the next block. The entries' storage goes back to the queue for the threads that
    /// queue messages to reuse: nothing is allocated or freed here. When another thread holds
    /// the queue at that moment, nothing is taken: the entries go out with the next block.
    /// deliver runs with the queue locked and must not call back into this object.
    template <typename F>
    size_t take_due_daw_midi(long double now, long double end, double sample_rate, size_t most, F&& deliver)
    {
        std::unique_lock<std::mutex> lock(daw_midi_mx, std::try_to_lock);
        if (!lock.owns_lock())
            return 0;
        size_t taken = 0;
        while (taken < most && !daw_midi_queue.empty() && daw_midi_queue.begin()->first <= end &&
               spare_nodes.size() < spare_nodes.capacity())
        {
            queue_t::node_type node = daw_midi_queue.extract(daw_midi_queue.begin());
            const long double offset = (node.key() - now) * sample_rate;
            deliver(node.mapped().data(), node.mapped().size(),
                    offset > 0 ? static_cast<int32_t>(std::min<long double>(offset, INT32_MAX)) : 0);
            daw_queued_bytes -= node.mapped().size();
            spare_nodes.push_back(std::move(node));
            ++taken;
        }
        daw_has_entries.store(!daw_midi_queue.empty(), std::memory_order_release);
        return taken;
    }
    /// The same into two vectors, cleared first and filled up to the smaller capacity (tests).
    size_t take_due_daw_midi(long double now, long double end, double sample_rate,
                             std::vector<std::vector<uint8_t>>& block_midi, std::vector<int32_t>& block_midi_offsets);
    /// Whether the host queue may hold anything (read without its lock: a block skips the
    /// queue while it is empty).
    bool has_daw_midi() const { return daw_has_entries.load(std::memory_order_acquire); }
    size_t daw_queued() const;
    /// JUCE millisecond counter of the last accepted message (the window's activity light).
    uint32_t last_midi_ms() const { return last_midi_ms_.load(); }

private:
    void release_port_locked();
    bool insert_daw_locked(long double due, const uint8_t* bytes, size_t length);
    /// With daw_midi_mx held: drops entries more than 5 s past their due time.
    void sanitize_midi_queue(long double now);

    std::shared_ptr<midi_devices_it> devices;
    wall_clock_t clock;

    mutable std::mutex midi_port_mx;
    std::unique_ptr<midi_output_it> midi_port;
    std::unique_ptr<midi_scheduler_t> midi_scheduler;
    std::atomic<int> midi_port_num{-1};

    mutable std::mutex daw_midi_mx;
    using queue_t = std::multimap<long double, std::vector<uint8_t>>;
    queue_t daw_midi_queue;
    size_t daw_queued_bytes = 0;
    /// Entries taken out of the queue, kept for reuse. A node is made only when none is spare,
    /// so there are never more than c_max_entries and this capacity (reserved at
    /// construction) always takes them back.
    std::vector<queue_t::node_type> spare_nodes;
    std::atomic<bool> daw_has_entries{false};

    std::atomic<uint32_t> last_midi_ms_{0};
};

/// The number a port needs: `wanted` (1 when below 2) unless taken, else the lowest positive
/// number not taken, where taken are the numbers after the prefix of the sources' names
/// (leading digits, none reads as 0).
int choose_midi_port_num(int wanted, const std::vector<juce::MidiDeviceInfo>& sources);
