// ws_client_recv_t on the audio thread: taking the session's audio for the
// host block, the timed tags that playback reaches, and the host's restart.

#include "receiver/client/ws_client_recv.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "common/audio_block_code.h"
#include "common/steady_clock_us.h"
#include "receiver/codec/video_tag_processor.h"

namespace
{

constexpr int64_t c_underrun_warning_interval_s = 61;
/// Most host frames the time code looks ahead of a sync tag.
constexpr double c_mtc_max_lookahead_frames = 8192.0;

void zero(float* const* channels, unsigned channel_count, unsigned from, unsigned frames)
{
    if (from >= frames)
        return;
    for (unsigned c = 0; c < channel_count; ++c)
        if (channels[c])
            std::memset(channels[c] + from, 0, sizeof(float) * (frames - from));
}

// Stream frames from `tag_position` to `position`, negative when the tag lies ahead.
double frames_since(double position, uint64_t tag_position)
{
    return position - double(tag_position);
}

} // namespace

void ws_client_recv_t::take_audio(float* const* channels, unsigned channel_count, unsigned frames,
                                  ws_client_recv_time_t time)
{
    if (time.now_us == 0)
        time.now_us = steady_clock_us();
    if (const std::shared_ptr<decoder_t> dec = std::atomic_load(&decoder_))
        take_audio(*dec, channels, channel_count, frames, time);
}

SONVIA_AUDIO_BLOCK_CODE void ws_client_recv_t::take_audio(decoder_t& decoder, float* const* channels,
                                                          unsigned channel_count, unsigned frames,
                                                          ws_client_recv_time_t time)
{
    decoder_t* const dec = &decoder;

    // A handler may hold the state lock while it builds a decoder: this block
    // is silence rather than a wait.
    std::shared_lock<std::shared_mutex> lock(state_lock, std::try_to_lock);
    if (SONVIA_RARELY(!lock.owns_lock()))
    {
        zero(channels, channel_count, 0, frames);
        return;
    }
    const double rate = dec->host_rate;

    unsigned k = 0;
    bool pulled = false;
    const int64_t now = int64_t(time.now_us);
    const int64_t start = int64_t(burst_start_us.load());
    if (double(now - start) >= 1000000.0 * latency.load())
    {
        const uint64_t burst = uint64_t(start);
        const uint64_t played = played_burst_us.load(std::memory_order_relaxed);
        // Until a burst plays, its pull is its first: the decoder plays it from one latency
        // behind its newest frames when what came after the pause holds more (a backlog).
        k = dec->pull(channels, int(channel_count), frames, time.now_us, burst != 0 && played != burst);
        pulled = true;
        // Only a burst that has begun to play can run short: in this block or an earlier one,
        // a pull delivered some of it. Before that the decoder holds nothing of it to run out
        // of (no burst yet after a new format, latency, output or host rate; or the decoder
        // emptied as the pre-roll ended): that is still pre-roll, not a slow link, and must
        // not spend the warning's interval on a real underrun that follows.
        const bool burst_played = burst != 0 && (k > 0 || played == burst);
        if (burst_played && played != burst)
            played_burst_us.store(burst, std::memory_order_relaxed);
        if (SONVIA_RARELY(k < frames && burst_played))
        {
            // Reported from the network thread: no text, log line or lock here.
            const int64_t wall = int64_t(std::time(nullptr));
            if (wall - last_underrun_warning.load() >= c_underrun_warning_interval_s)
            {
                last_underrun_warning.store(wall);
                underrun_warning_pending.store(true);
            }
        }
    }
    else
    {
        zero(channels, channel_count, 0, frames); // pre-roll of a new burst
    }
    if (SONVIA_RARELY(muted.load()))
        zero(channels, channel_count, 0, k);

    if (dec->processed_ready.load(std::memory_order_acquire))
    {
        std::unique_lock<std::mutex> tags_lock(dec->processed_mutex, std::try_to_lock);
        if (tags_lock.owns_lock())
        {
            tags.swap(dec->processed_tags); // the decoder gets back our empty vector with its capacity
            dec->processed_ready.store(false, std::memory_order_release);
        }
    }
    std::shared_lock<std::shared_mutex> video_lock(tag_lock, std::defer_lock);
    const bool video = video_capable && video_lock.try_lock() && video_tags;
    for (const decoder_tag_t& tag : tags)
    {
        switch (tag.tag_class)
        {
        case decoder_tag_reset:
            transport_playing = true;
            sync_pending.store(false);
            clock_reset_pending = false;
            break;
        case decoder_tag_sync:
            if (!tag.skipped())
            {
                std::memcpy(&sync_value, &tag.value, sizeof sync_value);
                sync_position = tag.position;
                sync_pending.store(true);
            }
            break;
        case decoder_tag_clock_reset:
            if (!tag.skipped())
            {
                clock_reset_pending = clock_reset_pending || (tag.value & 1u) != 0;
                clock_reset_position = tag.position;
                clock_reset_decoder = dec;
                clock_reset_retry = false;
                transport_playing = (tag.value & 256u) != 0;
            }
            break;
        case decoder_tag_video_message:
        case decoder_tag_video_packet:
            if (video)
                video_tags->process_tags(tag);
            break;
        default:
            break;
        }
    }
    tags.clear();

    // Tag positions and the play position count stream frames, as played (what the converter
    // holds is not heard yet): the block's first frame lies `frames_since` a tag's position.
    const double stream_rate = dec->format.sample_rate;
    const double t_s = double(time.play_time_us) / 1000000.0;
    const double first = pulled ? dec->block_start_position : dec->play_position;
    const bool mtc_due = sync_pending.load();
    double mtc = 0;
    if (mtc_due)
    {
        // Negative when the sync tag lies inside this block: its first frame is before the tag's time.
        double x = transport_playing ? frames_since(first, sync_position) / stream_rate : 0.0;
        if (rate * x > c_mtc_max_lookahead_frames)
            x = c_mtc_max_lookahead_frames / rate;
        mtc = sync_value + x;
    }
    // A reset kept for another try counts positions of a decoder since replaced: it is void.
    if (SONVIA_RARELY(clock_reset_pending && clock_reset_decoder != dec))
        clock_reset_pending = false;
    const bool reset_due = clock_reset_pending;
    double y = 0;
    const bool playing = transport_playing;
    if (SONVIA_RARELY(reset_due))
    {
        clock_reset_pending = false;
        // Retried, the reset keeps its offset: the block time it goes with moved on by a block,
        // and so did a playing position, so the jump stays where it was; a stopped code
        // freezes where it would have.
        y = clock_reset_retry ? clock_reset_offset_s : frames_since(first, clock_reset_position) / stream_rate;
        clock_reset_retry = false;
    }
    lock.unlock();

    if (mtc_due)
        events->set_mtc_time_for_next_audio_buffer(session_index, mtc, t_s);
    // A reset the time code could not take just then is reported again with the next block
    // (these are this thread's own).
    if (SONVIA_RARELY(reset_due) && !events->schedule_mtc_event(session_index, true, playing, mtc, t_s, y))
    {
        clock_reset_pending = true;
        clock_reset_retry = true;
        clock_reset_offset_s = y;
    }

    if (SONVIA_RARELY(video))
    {
        while (video_tag_processor_t::record_t* record = video_tags->take_ready())
        {
            const uint64_t at = uint64_t(double(record->offset) / rate) + time.video_time_base;
            if (record->kind == decoder_tag_video_packet)
                events->play_video_packet(session_index, record->payload, at);
            else if (record->kind == decoder_tag_video_message)
                events->apply_video_message(session_index, record->message, at);
            const bool known = record->kind == decoder_tag_video_packet || record->kind == decoder_tag_video_message;
            video_tags->make_record_free_again(record);
            if (!known)
                break;
        }
    }
}

void ws_client_recv_t::prepare_to_play()
{
    if (const std::shared_ptr<decoder_t> dec = std::atomic_load(&decoder_))
        dec->request_reset();
}
