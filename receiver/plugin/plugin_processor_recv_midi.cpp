// plugin_processor_recv_t: received MIDI and the MIDI time code's sink.
//
// Received messages are scheduled on the session client's network thread for
// the virtual port's send thread and for the host's queue, which the audio
// callback empties (plugin_processor_recv_block.cpp). The time code arrives on
// the generator's real-time thread and is only copied into the host's queue or
// sent at once on the chosen port.

#include "receiver/midi/wall_clock.h"
#include "receiver/plugin/plugin_processor_recv.h"

void plugin_processor_recv_t::received_midi_data(uint32_t /*index*/, const shared::midi_bytes_timed_t& midi,
                                                 const clock_rst_t& clock, long double network_latency)
{
    // Every session of the instance is played out, whichever sent it.
    midi_reset_point_t reset;
    reset.sec = clock.sec;
    reset.nsec = clock.nsec;
    reset.valid = clock.valid;
    reset.net_latency = clock.net_latency;
    midi_out_switches_t switches;
    switches.enabled = midi_out_enabled.load();
    switches.virtual_enabled = midi_out_virtual_enabled.load();
    switches.daw_enabled = midi_out_daw_enabled.load();
    switches.midi_latency = get_midi_latency();
    const midi_schedule_result_t r = received_midi->schedule(midi.bytes, midi.time, reset, network_latency, switches,
                                                             getBlockSize(), getSampleRate());
    if (r.accepted)
        midi_wake.notify();
    // Once per latency change: set_midi_latency clears the flag again.
    if (r.late && !midi_late.exchange(true))
        for_each_listener([](processor_recv_events_t& l) { l.midi_error_state_changed(); });
}

void plugin_processor_recv_t::create_midi_output_device(int wanted, bool recreate)
{
    received_midi->create_midi_output_device(wanted, recreate);
}

bool plugin_processor_recv_t::mtc_sink_open()
{
    const std::shared_ptr<ws_client_recv_t> client = get_ws(cur_session_id.load());
    if (!client || (client->state_bits.load() & rc_state_connected) != rc_state_connected || isSuspended())
        return false;
    reanchor.store(double(wall_clock_now()) - played_until_s.load() > c_reanchor_gap_s);
    return client->decoder() != nullptr;
}

void plugin_processor_recv_t::on_mtc_frame(const shared::timecode_t& time)
{
    if (!mtc_sink_open())
        return;
    last_mtc_frame_ms.store(juce::Time::currentTimeMillis());
    for_each_listener([&](processor_recv_events_t& l) { l.mtc_frame_changed(time); });
}

void plugin_processor_recv_t::on_mtc_event(const unsigned char* bytes, int length)
{
    if (bytes == nullptr || length <= 0 || !mtc_sink_open())
        return;
    switch (mtc_generator->output())
    {
    case mtc_out_daw:
        // Due now: it goes out at the start of the next block.
        received_midi->add_daw_midi(midi_clock(), bytes, size_t(length));
        break;
    case mtc_out_int_device:
        received_midi->send_on_port(bytes, size_t(length));
        break;
    case mtc_out_ext_device:
        mtc_ext_output->send(bytes, size_t(length));
        break;
    default:
        break;
    }
}
