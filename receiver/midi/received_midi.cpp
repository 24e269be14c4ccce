/*
 * Plays received MIDI at a computed time over two routes: a virtual port with its own send
 * scheduler, and a queue ordered by due time that audio blocks empty for the host. schedule turns
 * a message's time, counted from a reset point, into a clock time and feeds the routes switched
 * on. midi_port_mx guards the port and its scheduler, daw_midi_mx the host queue, its byte count
 * and spare_nodes; no method here holds both. Queue entries are recycled through spare_nodes.
 */
#include "receiver/midi/received_midi.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <set>

#include "common/logger.h"
#include "common/wire_constants.h"

namespace
{
// Leading decimal digits of text, 0 when there are none; absurdly long numbers saturate.
int leading_number(const juce::String& text)
{
    long long value = 0;
    // Capping each step at 1,000,000,000 keeps the next multiplication within long long and the
    // result within int.
    for (auto p = text.getCharPointer(); !p.isEmpty() && juce::CharacterFunctions::isDigit(*p); ++p)
        value = std::min<long long>(value * 10 + (*p - '0'), 1'000'000'000LL);
    return static_cast<int>(value);
}
} // namespace

// A taken number falls back to the lowest free one, not the next above: wanted 3 with 1 and 3
// taken gives 2. A port name without a number counts as 0, which is never chosen.
int choose_midi_port_num(int wanted, const std::vector<juce::MidiDeviceInfo>& sources)
{
    int n = wanted < 2 ? 1 : wanted;
    std::set<int> taken;
    for (const auto& source : sources)
        if (source.name.startsWith(received_midi_t::c_port_prefix))
            taken.insert(leading_number(source.name.substring(juce::String(received_midi_t::c_port_prefix).length())));
    if (taken.count(n) != 0)
    {
        n = 1;
        while (taken.count(n) != 0)
            ++n;
    }
    return n;
}

received_midi_t::received_midi_t(std::shared_ptr<midi_devices_it> devices_, wall_clock_t clock_)
    : devices(std::move(devices_)), clock(std::move(clock_))
{
    // New nodes are made only when no spare is left, so this capacity covers them and handing one
    // back needs no allocation.
    spare_nodes.reserve(midi_scheduler_t::c_max_entries);
}

received_midi_t::~received_midi_t()
{
    close_midi_output_device();
}

// Caller holds midi_port_mx. A number of -1 means no port.
void received_midi_t::release_port_locked()
{
    midi_scheduler.reset(); // joins the send thread, which uses the port
    midi_port.reset();
    midi_port_num = -1;
}

void received_midi_t::close_midi_output_device()
{
    std::lock_guard<std::mutex> lock(midi_port_mx);
    release_port_locked();
}

void received_midi_t::create_midi_output_device(int wanted, bool recreate)
{
    std::lock_guard<std::mutex> lock(midi_port_mx);
    // A port still open is always released first, recreate or not: the old send thread must
    // never outlive the port it sends through.
    (void)recreate;
    release_port_locked();

    const int n = choose_midi_port_num(wanted, devices->list_sources());
    const juce::String name = juce::String(c_port_prefix) + juce::String(n);
    midi_port = devices->create_virtual_output(name);
    // Without a port the scheduler stays empty too, so schedule skips this route and send_on_port
    // returns false.
    if (midi_port == nullptr)
    {
        std::cerr << "plugin_processor_recv_t::create_midi_output_device - failed to create MIDI output device!";
        lgr_err(lgr_area_midi, "create_midi_output_device: no MIDI port \"%s\" (no MIDI sequencer?)\n",
                name.toRawUTF8());
        return;
    }
    midi_port_num = n;
    midi_scheduler = std::make_unique<midi_scheduler_t>(midi_port.get(), clock);
    lgr_msg(lgr_area_midi, "create_midi_output_device: MIDI port \"%s\" made\n", name.toRawUTF8());
}

juce::MidiDeviceInfo received_midi_t::port_info() const
{
    std::lock_guard<std::mutex> lock(midi_port_mx);
    return midi_port != nullptr ? midi_port->device_info() : juce::MidiDeviceInfo();
}

// Bypasses midi_scheduler: the bytes go out at once, ahead of messages still waiting there.
bool received_midi_t::send_on_port(const uint8_t* bytes, size_t length)
{
    std::lock_guard<std::mutex> lock(midi_port_mx);
    if (midi_port == nullptr || length == 0)
        return false;
    midi_port->send_message_now(bytes, length);
    return true;
}

// The larger, in seconds, of midi_latency and 110 % of the network latency plus one block. Network
// latency 0.02 with 480 samples at 48000 Hz gives (0.02 + 0.01) * 1.1 = 0.033, so a midi_latency
// of 0.01 is raised to that while 0.05 stands.
long double received_midi_t::midi_delay(double midi_latency, long double network_latency, int block_size,
                                        double sample_rate)
{
    const long double block_s = sample_rate > 0 ? static_cast<long double>(block_size) / sample_rate : 0.0L;
    return std::max<long double>(midi_latency, (network_latency + block_s) * 1.1L);
}

// In the result, accepted means the message passed the checks; a full queue is only logged. A
// message past its due time is still handed on, with late set.
midi_schedule_result_t received_midi_t::schedule(const std::vector<uint8_t>& bytes, long double time,
                                                 const midi_reset_point_t& reset, long double network_latency,
                                                 const midi_out_switches_t& switches, int block_size,
                                                 double sample_rate)
{
    midi_schedule_result_t result;
    if (!reset.valid || !switches.enabled || bytes.empty())
        return result;

    const long double latency = std::max<long double>(network_latency, reset.net_latency);
    const long double delay = midi_delay(switches.midi_latency, latency, block_size, sample_rate);
    // A reset point of 1000 s and 500,000,000 ns, a time of 2.25 and a delay of 0.033 give
    // 1002.783.
    const long double due =
        static_cast<long double>(reset.sec) + static_cast<long double>(reset.nsec) / 1e9L + time + delay;
    const long double now = clock();
    // A due time too far ahead would hold queue space until then, so it is refused.
    if (!std::isfinite(due) || due > now + c_horizon_s)
        return result;

    if (switches.virtual_enabled)
    {
        std::lock_guard<std::mutex> lock(midi_port_mx);
        if (midi_scheduler != nullptr && !midi_scheduler->schedule(due, bytes))
            lgr_dbg(lgr_area_midi, "received MIDI: port queue full, message dropped\n");
    }
    if (switches.daw_enabled)
    {
        std::lock_guard<std::mutex> lock(daw_midi_mx);
        if (!insert_daw_locked(due, bytes.data(), bytes.size()))
            lgr_dbg(lgr_area_midi, "received MIDI: host queue full, message dropped\n");
        sanitize_midi_queue(now);
    }
    last_midi_ms_ = juce::Time::getMillisecondCounter();
    result.accepted = true;
    result.late = due - now <= 0;
    return result;
}

// Caller holds daw_midi_mx. Entries and total bytes are both limited, so neither many short
// messages nor a few long ones grow the queue without bound.
bool received_midi_t::insert_daw_locked(long double due, const uint8_t* bytes, size_t length)
{
    if (length == 0 || daw_midi_queue.size() >= midi_scheduler_t::c_max_entries ||
        daw_queued_bytes + length > midi_scheduler_t::c_max_bytes)
        return false;
    daw_queued_bytes += length;
    if (spare_nodes.empty())
        daw_midi_queue.emplace(due, std::vector<uint8_t>(bytes, bytes + length));
    else
    {
        // An entry the audio thread handed back: its storage is reused (and grown, here) rather
        // than freed there and allocated again here.
        queue_t::node_type node = std::move(spare_nodes.back());
        spare_nodes.pop_back();
        // A key may be changed only while its node is outside the container.
        node.key() = due;
        node.mapped().assign(bytes, bytes + length);
        daw_midi_queue.insert(std::move(node));
    }
    daw_has_entries.store(true, std::memory_order_release);
    return true;
}

bool received_midi_t::add_daw_midi(long double due, const uint8_t* bytes, size_t length)
{
    std::lock_guard<std::mutex> lock(daw_midi_mx);
    // While the host plays nothing the time code would pile up; what is long past goes here too.
    sanitize_midi_queue(clock());
    return insert_daw_locked(due, bytes, length);
}

// Caller holds daw_midi_mx. The queue is ordered by due time, so the first entry young enough ends
// the search.
void received_midi_t::sanitize_midi_queue(long double now)
{
    while (!daw_midi_queue.empty() && now > daw_midi_queue.begin()->first + c_daw_keep_s)
    {
        const auto first = daw_midi_queue.begin();
        lgr(lgr_area_midi | lgr_area_sync, lgr_lod_dbg, "dropping old MIDI notes, time diff: %g\n",
            static_cast<double>(first->first - now));
        daw_queued_bytes -= first->second.size();
        spare_nodes.push_back(daw_midi_queue.extract(first));
    }
    daw_has_entries.store(!daw_midi_queue.empty(), std::memory_order_release);
}

size_t received_midi_t::take_due_daw_midi(long double now, long double end, double sample_rate,
                                          std::vector<std::vector<uint8_t>>& block_midi,
                                          std::vector<int32_t>& block_midi_offsets)
{
    block_midi.clear();
    block_midi_offsets.clear();
    // The caller must reserve both outer vectors beforehand: clear keeps their capacity, and the
    // smaller one is the room for messages, so that neither has to grow here.
    const size_t room = std::min(block_midi.capacity(), block_midi_offsets.capacity());
    return take_due_daw_midi(now, end, sample_rate, room,
                             [&](const uint8_t* bytes, size_t length, int32_t offset)
                             {
                                 block_midi.emplace_back(bytes, bytes + length);
                                 block_midi_offsets.push_back(offset);
                             });
}

size_t received_midi_t::daw_queued() const
{
    std::lock_guard<std::mutex> lock(daw_midi_mx);
    return daw_midi_queue.size();
}
