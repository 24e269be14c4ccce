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
    // Building an encoder allocates and may start a thread: never in a block. The block
    // queues a changed format for the sender thread instead; the mark stays for it.
    if (audio_thread_scope_t::active())
        return;
    if (const std::shared_ptr<ws_client_t> c = client())
        commit_audio_format_to(*c);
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
        latency_now.store(seconds);
    }
    if (c)
        c->send_latency(seconds);
}
