// Stream format, quality, sending switch and listener latency of the
// transmitter session core.

#include "transmitter/core/base_tr_processor.h"

#include "common/av_library.h"

#include <cmath>

namespace
{
constexpr double c_latency_epsilon = 0.00001;
} // namespace

shared::audio_format base_tr_processor_t::audio_format() const
{
    std::shared_lock<std::shared_mutex> lock(format_mx);
    return stream_format;
}

void base_tr_processor_t::change_quality(const quality_options& q)
{
    const double rate = getSampleRate();
    const int inputs = getTotalNumInputChannels();
    const shared::audio_format wanted =
        tr_format_for_quality(q, rate, inputs, max_stream_channels.load(), channel_mask.load());
    // The audio thread may build the encoder: libavcodec is opened here, on the caller's thread.
    if (wanted.codec == shared::c_codec_aac)
        av_library().preload();
    bool changed;
    {
        std::shared_lock<std::shared_mutex> lock(format_mx);
        changed = !tr_same_quality(stream_format, wanted);
    }
    if (changed)
    {
        std::unique_lock<std::shared_mutex> lock(format_mx);
        stream_format = wanted;
        format_dirty.store(true);
    }
    if (meter)
    {
        mtr::set_num_channels(*meter, getTotalNumInputChannels());
        std::lock_guard<std::mutex> lock(meter->mutex);
        meter->sample_rate = getSampleRate();
    }
}

void base_tr_processor_t::commit_audio_format()
{
    if (!audio_thread_scope_t::active())
    {
        if (const std::shared_ptr<ws_client_t> c = client())
            commit_audio_format_to(*c);
        return;
    }
    // On an audio thread every lock is only tried: a busy one means "not this time".
    std::shared_ptr<ws_client_t> c;
    if (!try_get_client(c) || !c)
        return;
    bool dirty = false;
    shared::audio_format format;
    {
        std::unique_lock<std::shared_mutex> lock(format_mx, std::try_to_lock);
        if (lock.owns_lock() && format_dirty.exchange(false))
        {
            dirty = true;
            format = stream_format;
        }
    }
    if (dirty && !c->try_send_format_info(format, get_channel_names_list()))
        format_dirty.store(true); // the encoder is busy (a reconnect re-announcing it): next time
    // c is never the last reference here: a retired client is only destroyed
    // once nobody else holds it.
}

void base_tr_processor_t::commit_audio_format_to(ws_client_t& c)
{
    shared::audio_format format;
    {
        std::unique_lock<std::shared_mutex> lock(format_mx);
        if (!format_dirty.exchange(false))
            return;
        format = stream_format;
    }
    c.send_format_info(format, get_channel_names_list());
}

void base_tr_processor_t::enable_sending(bool on)
{
    sending_enabled.store(on);
    if (const std::shared_ptr<ws_client_t> c = client())
        c->send_p2s_mute(!on);
}

void base_tr_processor_t::set_latency(double seconds)
{
    const std::shared_ptr<ws_client_t> c = client();
    {
        std::lock_guard<std::mutex> lock(latency_mx);
        if (!(std::fabs(latency_s - seconds) > c_latency_epsilon))
            return;
        latency_s = seconds;
    }
    if (c)
        c->send_latency(seconds);
}
