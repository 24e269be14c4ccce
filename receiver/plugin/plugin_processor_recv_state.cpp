// plugin_processor_recv_t: saving and restoring the host state.
//
// A restore applies a state only once the whole block has been read and
// checked (rc_host_state_read), so a broken block changes nothing. A state
// saved by an instance that was connecting or connected at most 4 seconds
// earlier connects again at once, so a host that reloads the plug-in (for
// example on a layout change) keeps playing without the user.

#include "common/credentials.h"
#include "common/logger.h"
#include "receiver/client/rc_messages.h"
#include "receiver/core/rc_host_state.h"
#include "receiver/plugin/plugin_processor_recv.h"

void plugin_processor_recv_t::getStateInformation(juce::MemoryBlock& dest)
{
    const uint32_t cur = cur_session_id.load();
    rc_host_state_t s;
    s.link = session_link(cur);
    s.enc_password = shared::credentials_t::encode_password(session_password(cur));
    if (const std::shared_ptr<ws_client_recv_t> client = get_ws(cur))
    {
        s.connected = (client->state_bits.load() & rc_state_connected) == rc_state_connected;
        s.connecting = !s.connected;
    }
    s.save_time = wall_clock_s();
    s.sync = is_sync_used();
    // The virtual MIDI port is not made by this processor yet: no port number.
    s.midi_port_num = -1;
    s.midi_stream_id = midi_output_id(cur);
    s.enable_midi_out = midi_out_enabled.load();
    s.virtual_midi_out = midi_out_virtual_enabled.load();
    s.daw_midi_out = midi_out_daw_enabled.load();
    s.midi_user_latency = get_midi_latency();
    s.talkback_plugin_id = talkback_plugin_id.get();

    const std::string block = rc_host_state_block(s);
    dest.replaceAll(block.data(), block.size());
}

void plugin_processor_recv_t::setStateInformation(const void* data, int size)
{
    const rc_host_state_read_t r = rc_host_state_read(data, size);
    if (r.result != rc_host_state_read_e::ok)
        return;
    const rc_host_state_t& s = r.state;
    try
    {
        const std::string password = shared::credentials_t::decode_password(s.enc_password);
        const int64_t now = wall_clock_s();
        if (s.sync)
            set_use_sync(*s.sync);
        if (s.enable_midi_out)
            set_midi_out_global_enable(*s.enable_midi_out);
        if (s.virtual_midi_out)
            set_midi_out_type_enable(0, *s.virtual_midi_out);
        if (s.daw_midi_out)
            set_midi_out_type_enable(1, *s.daw_midi_out);
        if (s.midi_user_latency)
            set_midi_latency(*s.midi_user_latency);
        if (!s.link.empty())
            accept_session_link(s.link, s.midi_stream_id); // replaces the current session
        // The password belongs to the session of the link: stored on the one
        // made above, so a protected session reconnects with it.
        set_sess_password(cur_session_id.load(), password);
        if (s.talkback_plugin_id)
            set_talkback_plugin_id(*s.talkback_plugin_id);
        if (rc_host_state_reconnects(s, now))
            start_connection(cur_session_id.load());
        const uint32_t cur = cur_session_id.load();
        for_each_listener([cur](processor_recv_events_t& l) { l.state_restored(cur); });
    }
    catch (const std::exception& e)
    {
        lgr_err(lgr_area_ui | lgr_area_info, "processor_recv_t::setStateInformation - the restore stopped: %s\n",
                e.what());
    }
}
