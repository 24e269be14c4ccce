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
    s.midi_port_num = get_midi_port_num();
    s.midi_stream_id = midi_output_id(cur);
    s.enable_midi_out = midi_out_enabled.load();
    s.virtual_midi_out = midi_out_virtual_enabled.load();
    s.daw_midi_out = midi_out_daw_enabled.load();
    s.midi_user_latency = get_midi_latency();
    s.talkback_plugin_id = talkback_plugin_id.get();
    const mtc_settings_t mtc = mtc_generator->settings();
    rc_host_state_mtc_t m;
    m.is_on = mtc.is_on;
    m.fps = int32_t(mtc.fps);
    m.offset_frames = mtc.offset_frames;
    m.output = int32_t(mtc.output);
    m.output_device_id = mtc.output_device_id;
    m.output_device_name = mtc.output_device_name;
    s.mtc = m;

    const std::string block = rc_host_state_block(s);
    dest.replaceAll(block.data(), block.size());
}

void plugin_processor_recv_t::restore_mtc_settings(const rc_host_state_t& s)
{
    mtc_settings_t mtc = mtc_generator->settings();
    if (s.mtc)
    {
        const rc_host_state_mtc_t& m = *s.mtc;
        if (m.fps)
            mtc.fps = mtc_fps_t(*m.fps);
        if (m.output)
            mtc.output = mtc_output_t(*m.output);
        if (m.offset_frames)
            mtc.offset_frames = int32_t(*m.offset_frames);
        if (m.output_device_id)
            mtc.output_device_id = *m.output_device_id;
        if (m.output_device_name)
            mtc.output_device_name = *m.output_device_name;
        if (mtc.output == mtc_out_ext_device)
        {
            // The device may have a new identifier since: keep the one found.
            const juce::MidiDeviceInfo in_use = create_mtc_out_ext_device(mtc);
            mtc.output_device_name = in_use.name.toStdString();
            mtc.output_device_id = in_use.identifier.toStdString();
        }
        else
            delete_mtc_out_ext_device();
    }
    // A restored instance never starts sending time code by itself: the user
    // switches it on.
    mtc.is_on = false;
    mtc_generator->update_settings(mtc);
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
        // The port is made again, with the saved number when no other port uses it.
        create_midi_output_device(s.midi_port_num, true);
        restore_mtc_settings(s);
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
