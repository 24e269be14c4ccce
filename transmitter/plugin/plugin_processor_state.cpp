// plugin_processor_t: saving and restoring the host state.
//
// A restore applies a state only once the whole block has been read and
// checked (tr_host_state_read), so a broken block changes nothing. A state
// saved by a signed-in instance at most 4 seconds earlier signs in again with
// the stored credentials, so a host that reloads a plug-in (for example on a
// layout change) keeps the stream going without the user.

#include <ctime>
#include "common/wire_constants.h"
#include <mutex>
#include <shared_mutex>
#include <typeinfo>

#include "common/av_library.h"
#include "common/logger.h"
#include "transmitter/plugin/plugin_processor.h"
#include "transmitter/core/tr_host_state.h"

void plugin_processor_t::getStateInformation(juce::MemoryBlock& dest)
{
    tr_host_state_t s;
    s.transport = transport_state();
    s.format = audio_format();
    const shared::output_t o = output();
    s.output_id = o.id;
    s.output_base_num = o.base_num;
    s.output_name = o.name;
    s.session_name = session_name();
    const auto [password, password_on] = req_password();
    s.req_password = password;
    s.req_password_on = password_on;
    s.latency = latency();
    s.has_connection_state = true;
    s.is_logged_in = auth_con_info().code == shared::c_code_signed_in;
    s.transmits = is_sending_enabled();
    s.save_time = int64_t(std::time(nullptr));
    s.channel_subset = channel_subset.load();
    s.talkback_plugin_id = talkback_plugin_id.get();

    const std::string block = tr_host_state_block(s);
    dest.replaceAll(block.data(), block.size());
    save_credentials();
}

void plugin_processor_t::setStateInformation(const void* data, int size)
{
    const tr_host_state_read_t r = tr_host_state_read(data, size);
    if (r.result == tr_host_state_read_e::wrong_version)
    {
        for_each_listener([](processor_events_t& l) { l.state_restored(); });
        return;
    }
    if (r.result != tr_host_state_read_e::ok)
        return;
    const tr_host_state_t& s = r.state;
    try
    {
        set_req_password(s.req_password, s.req_password_on);
        set_latency(s.latency.value_or(latency()));
        if (s.channel_subset)
            channel_subset.store(*s.channel_subset);

        // The host decides rate and channels; the state only the codec choice.
        const shared::audio_format f =
            tr_restored_format(audio_format(), s.format, getTotalNumOutputChannels(), getTotalNumInputChannels(),
                               getSampleRate(), channel_mask.load(), s.codec_known);
        // The audio thread may build the encoder: libavcodec is opened here, on the host's thread.
        if (f.codec == shared::c_codec_aac)
            av_library().preload();
        {
            std::unique_lock<std::shared_mutex> lock(format_mx);
            stream_format = f;
            format_dirty.store(true);
        }

        set_session_name(s.session_name, set_name_by_host_state);
        const bool resume = tr_host_state_resumes(s, credentials(), int64_t(std::time(nullptr)));

        shared::output_t o = output();
        if (s.output_id)
            o.id = *s.output_id;
        if (s.output_base_num)
            o.base_num = *s.output_base_num;
        if (s.output_name)
            o.name = *s.output_name;
        o.num_channels = getTotalNumInputChannels();
        o.flags = uint32_t(outputFlags());
        set_output(o, false);

        // Refused when another instance of this process already uses the id
        // (a state copied between instances).
        if (s.talkback_plugin_id)
            set_talkback_plugin_id(*s.talkback_plugin_id);

        for_each_listener([](processor_events_t& l) { l.state_restored(); });

        if (resume)
        {
            const shared::credentials_t cr = credentials();
            login(cr.username, cr.enc_password, cr.keep_signed_in, true, true, {});
            if (s.transmits)
            {
                enable_sending(true);
                connection_status_changed();
            }
        }
    }
    catch (const std::exception& e)
    {
        lgr_err(lgr_area_ui | lgr_area_info,
                "plugin_processor_t::setStateInformation - exception of class %s which says: %s\n", typeid(e).name(),
                e.what());
    }
}
