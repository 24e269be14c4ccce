// plugin_processor_t: prepareToPlay and the audio callback.
//
// processBlock runs on the host's audio thread. It takes every lock with
// try_lock (a busy lock skips that piece of work for one block), allocates
// nothing and never calls the WebSocket library: messages and audio go into
// the outbox as plain records, in the order the receivers expect them.

#include "transmitter/plugin/plugin_processor.h"
#include "common/wire_constants.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include "common/logger.h"
#include "common/meter_info.h"
#include "common/no_denormals.h"
#include "transmitter/plugin/tr_host_position.h"
#include "transmitter/plugin/tr_outbox_records.h"
#include "transmitter/plugin/tr_time_text.h"

namespace
{
// Channel pointers handed to an encoder live on the stack.
constexpr int c_max_block_channels = 64;
// "p2s_sync" goes out once per this many host samples.
constexpr int64_t c_sync_step = 2048;
// The windows hear of the play position at least this often.
constexpr auto c_time_text_interval = std::chrono::milliseconds(33);
// Seconds between two congestion warnings of one client.
constexpr int64_t c_slow_warning_interval_s = 61;

template <typename T>
bool push_value(tr_outbox_t& box, uint32_t kind, uint32_t seq, const void* tag, const T& value,
                const void* extra = nullptr, size_t extra_size = 0) noexcept
{
    return box.push(kind, seq, tag, &value, sizeof value, extra, extra_size);
}
} // namespace

// The play-head's answer for one block, with the defaults the stream uses for
// what the host leaves out.
struct plugin_processor_t::position_t
{
    juce::AudioPlayHead::PositionInfo info;
    double seconds = 0.0; // time in seconds (or samples / rate) plus the edit origin
    int64_t samples = 0;  // host sample position, 0 when not given
    bool playing = false;
};

// ---- prepareToPlay --------------------------------------------------------------------

void plugin_processor_t::prepareToPlay(double sample_rate, int samples_per_block)
{
    lgr_dbg(lgr_area_audio, ">>>>>>>>>>plugin_processor_t::prepareToPlay - sample rate: %f, sample per block: %d\n",
            sample_rate, samples_per_block);

    const int inputs = getTotalNumInputChannels();
    {
        std::lock_guard<std::mutex> lock(output_mx);
        cur_output.num_channels = inputs;
    }
    channel_mask.store(get_channel_mask());

    {
        std::unique_lock<std::shared_mutex> lock(format_mx);
        if (format_check_locked(sample_rate))
            format_dirty.store(true);
    }
    commit_audio_format();

    if (meter)
    {
        mtr::set_num_channels(*meter, inputs);
        std::lock_guard<std::mutex> lock(meter->mutex);
        meter->sample_rate = sample_rate;
    }

    last_sync_position = 0;
    stream_counter.prepare(samples_per_block);

    const quality_options_set_t previous = quality_set ? *quality_set : quality_options_set_t();
    quality_options_set_t list = {{3, 0, 256000}, {3, 0, 128000}};
    if (inputs == 2)
        list.push_back({2, 0, 320000});
    for (double rate : {256000.0, 192000.0, 128000.0, 96000.0})
        list.push_back({2, 0, rate});
    for (int32_t depth : {32, 24, 16})
        list.push_back({0, depth, 0});
    if (!quality_set)
        quality_set = std::make_shared<quality_options_set_t>();
    *quality_set = list;
    for_each_listener([&](processor_events_t& l) { l.quality_options_changed(previous, list); });

    lgr_dbg(lgr_area_audio, "<<<<<<<<<<plugin_processor_t::prepareToPlay\n");
}

// Brings the stream format in step with the host. Caller holds format_mx exclusively.
bool plugin_processor_t::format_check_locked(double rate)
{
    bool changed = false;
    const int c = std::min(getTotalNumInputChannels(), int(max_stream_channels.load()));
    // No rate before prepareToPlay: the format keeps the one it has.
    if (rate > 0 && std::isfinite(rate) && rate != stream_format.sample_rate)
    {
        stream_format.sample_rate = rate;
        changed = true;
    }
    // Without any input the stream still carries one (silent) channel. It is
    // marked changed only when it differs; announcing it again on every block
    // would rebuild the encoder and resend the format each time.
    const int32_t channels = std::max(c, 1);
    if (channels != stream_format.num_channels)
    {
        stream_format.num_channels = channels;
        changed = true;
    }
    if (c != 2 && stream_format.codec == shared::c_codec_aac && stream_format.bitrate > c_aac_max_bitrate_not_stereo)
    {
        stream_format.bitrate = c_aac_max_bitrate_not_stereo;
        changed = true;
    }
    const uint64_t mask = channel_mask.load();
    if (mask != stream_format.channel_mask)
    {
        stream_format.channel_mask = mask;
        changed = true;
    }
    format_channels = stream_format.num_channels;
    return changed;
}

// ---- processBlock -----------------------------------------------------------------------

void plugin_processor_t::read_position(position_t& pos) const
{
    bool given = false;
    if (juce::AudioPlayHead* ph = getPlayHead())
        if (const auto p = ph->getPosition())
        {
            pos.info = finite_host_position(*p);
            given = true;
        }
    if (!given)
    {
        // A host without a position gets the framework's classic default: 4/4 at 23.976 frames.
        pos.info = {};
        pos.info.setTimeSignature(juce::AudioPlayHead::TimeSignature{});
        pos.info.setFrameRate(juce::AudioPlayHead::FrameRate(juce::AudioPlayHead::fps23976));
    }
    const double rate = getSampleRate();
    double seconds = 0.0;
    if (const auto t = pos.info.getTimeInSeconds())
        seconds = *t;
    else if (const auto s = pos.info.getTimeInSamples(); s && rate > 0)
        seconds = double(*s) / rate;
    if (const auto eo = pos.info.getEditOriginTime())
        seconds += *eo;
    pos.seconds = std::isfinite(seconds) ? seconds : 0.0;
    pos.samples = pos.info.getTimeInSamples().orFallback(0);
    pos.playing = pos.info.getIsPlaying();
}

void plugin_processor_t::notify_time_text(const position_t& pos)
{
    const double limited = std::clamp(pos.seconds, double(std::numeric_limits<int32_t>::min()),
                                      double(std::numeric_limits<int32_t>::max()));
    const auto whole = int32_t(limited);
    const auto now = std::chrono::steady_clock::now();
    const bool due = now - last_time_text_at >= c_time_text_interval;
    if (!due && whole == last_time_second)
        return;
    if (due)
        last_time_text_at = now;
    last_time_second = whole;

    std::optional<shared::timecode_frame_rate_t> rate;
    if (const auto fr = pos.info.getFrameRate(); fr && fr->getBaseRate() > 0)
        rate = shared::timecode_frame_rate_t{double(fr->getBaseRate()), fr->isDrop(), fr->isPullDown()};
    char text[tr_time_text_slot_t::c_max_length + 1];
    const size_t length = tr_time_text(limited, rate, text, sizeof text);
    if (time_text.write(text, length))
        window_wake.notify();
    // At most 15 characters: the string keeps them in its own buffer.
    const std::string copy(text, length);
    for_each_listener([&copy](processor_events_t& l) { l.time_changed(copy); });
}

void plugin_processor_t::clear_meters_to_floor()
{
    // Only a window draws the meters; the first one to open starts them from the floor anyway.
    if (!meter || !mtr::is_read(*meter))
        return;
    std::unique_lock<std::mutex> lock(meter->mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    for (auto& ch : meter->channels)
    {
        ch.level_db = mtr::c_floor_db;
        ch.hold_db = mtr::c_floor_db;
        ch.peak_db = mtr::c_floor_db;
        ch.block_max = 0.0f;
        ch.block_min = 0.0f;
    }
    meter->above_floor.store(false, std::memory_order_relaxed);
}

void plugin_processor_t::send_audio(ws_client_t& c, const float* const* channels, int available, int bs, uint32_t seq,
                                    bool congested)
{
    if (congested)
    {
        // The encoder sees none of a dropped block; the owner hears of it at most
        // once a minute per client (the sender thread does the talking).
        const int64_t now = int64_t(std::time(nullptr));
        const int64_t last = c.last_slow_warning.load();
        if (last == 0 || now - last >= c_slow_warning_interval_s)
        {
            c.last_slow_warning.store(now);
            outbox.push(tr_rec::k_slow_warning, seq, &c, nullptr, 0);
        }
        return;
    }

    std::shared_lock<std::shared_mutex> lock(c.encoder_lock, std::try_to_lock);
    if (!lock.owns_lock())
        return; // the encoder is being replaced: this block is skipped
    encoder* enc = c.current_encoder.get();
    if (enc)
    {
        const int wanted = enc->format.num_channels;
        if (wanted > c_max_block_channels)
            return;
        // Channels the host did not supply are read as silence.
        const float* ptrs[c_max_block_channels];
        for (int i = 0; i < wanted; ++i)
            ptrs[i] = i < available ? channels[i] : nullptr;
        enc->encode_samples(ptrs, bs);
        if (!enc->has_data_to_send())
            return;
        enc->data_lock();
        size_t offset = 0;
        const size_t count = enc->packet_sizes.size();
        for (size_t i = 0; i < count; ++i)
        {
            const size_t size = size_t(std::max(enc->packet_sizes[i], 0));
            if (offset + size > enc->out_bytes.size())
                break;
            outbox.push(i + 1 == count ? tr_rec::k_last_packet : tr_rec::k_packet, seq, &c,
                        enc->out_bytes.data() + offset, size);
            offset += size;
        }
        enc->data_was_sent();
        return;
    }
    // Raw float: one message per channel of the format, the floats as they are in memory.
    for (int ch = 0; ch < format_channels; ++ch)
        outbox.push(tr_rec::k_raw_channel, seq, &c, ch < available ? channels[ch] : nullptr,
                    size_t(bs) * sizeof(float));
}

void plugin_processor_t::send_midi(const juce::MidiBuffer& midi, int64_t counter, double rate, uint32_t seq,
                                   const void* tag)
{
    if (midi.isEmpty() || !(rate > 0))
        return;
    const uint32_t now_ms = juce::Time::getMillisecondCounter();
    window_wake.notify(); // the MIDI light
    for (const auto event : midi)
    {
        last_midi_ms.store(now_ms);
        const double t = double(counter - clock_ref_counter) / rate + double(event.samplePosition) / rate;
        tr_rec::midi_t m;
        m.sec = int64_t(t);
        m.nsec = int64_t((t - double(m.sec)) * 1e9);
        push_value(outbox, tr_rec::k_midi, seq, tag, m, event.data, size_t(std::max(event.numBytes, 0)));
    }
}

void plugin_processor_t::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const audio_thread_scope_t audio_scope;
    const no_denormals_t no_denormals;
    const int n = getTotalNumInputChannels();
    const int o = juce::AudioProcessor::getTotalNumOutputChannels();
    const int bs = buffer.getNumSamples();
    // Never read past the host's channel array, whatever the bus layout says.
    const int available = std::min({n, buffer.getNumChannels(), c_max_block_channels});
    const double rate = getSampleRate();
    const uint32_t seq = ++block_seq;

    // 1. Retired clients count down.
    block_done();

    // 2. Stream format. A changed format is committed by the sender thread (it
    // builds the encoder) when it reaches the record queued for it in step 6,
    // after the previous format's audio: no receiver decodes old packets with
    // the new format. Until it is done the block's audio is held back.
    {
        std::unique_lock<std::shared_mutex> lock(format_mx, std::try_to_lock);
        if (lock.owns_lock() && format_check_locked(rate))
            format_dirty.store(true);
    }
    const bool format_waiting = format_dirty.load() || format_commit_pending.load(std::memory_order_acquire);

    // 3. Outputs without a streamed input are silent.
    if (o > n && !buffer.hasBeenCleared())
        for (int ch = std::max(n, 0); ch < std::min(o, buffer.getNumChannels()); ++ch)
            buffer.clear(ch, 0, bs);

    // 4, 5. Position and the time text.
    position_t pos;
    read_position(pos);
    notify_time_text(pos);

    // 6. Transport.
    std::shared_ptr<ws_client_t> c;
    try_get_client(c); // busy: the client is being replaced, the block counts as unconnected
    if (c && format_dirty.load() && !format_commit_pending.exchange(true))
        if (!outbox.push(tr_rec::k_format, seq, c.get(), nullptr, 0))
            format_commit_pending.store(false); // no room: the next block asks again
    const double transport_pos = pos.info.getTimeInSeconds().orFallback(0.0);
    {
        std::unique_lock<std::mutex> lock(transport_mx, std::try_to_lock);
        if (lock.owns_lock())
        {
            transport.transport_pos = transport_pos;
            transport.is_transport_started = pos.playing;
        }
    }
    if (pos.playing != stream_counter.was_playing() && c)
        push_value(outbox, tr_rec::k_transport, seq, c.get(), tr_rec::transport_t{transport_pos, uint8_t(pos.playing)});

    // 7. Stream sample counter and loop check.
    tr_stream_counter_t::loop_info_t loop;
    loop.looping = pos.info.getIsLooping();
    if (const auto lp = pos.info.getLoopPoints())
    {
        loop.loop_start_ppq = lp->ppqStart;
        loop.loop_end_ppq = lp->ppqEnd;
    }
    loop.ppq_position = pos.info.getPpqPosition().orFallback(0.0);
    loop.bpm = pos.info.getBpm().orFallback(120.0);
    const tr_stream_counter_t::step_t step = stream_counter.advance(pos.playing, pos.samples, bs, rate, loop);

    // 8. Clock. Clocks, sync and audio belong to the announced format: none
    // goes out on a connection that has not announced it yet.
    //
    // Whether the block goes out is decided once, for its clock, its sync and its
    // audio alike (send_gate): behind a relay that does not read, clocks and syncs
    // of blocks whose audio is dropped would pile up without bound and reach the
    // receivers in one stale burst. A new reference still goes out inside a spell
    // (one message per transport change): the instrument's notes are timed against
    // it. The first block let through after a spell takes a new reference, so the
    // receivers can place the audio that follows the gap.
    bool connected = false;
    bool congested = false;
    bool resumed = false;
    timespec now{};
    if (c || step.reset)
    {
        connected = c && c->connected.load() && c->format_sent.load(std::memory_order_acquire);
        if (connected)
        {
            tr_send_gate_t::backlog_t waiting;
            waiting.bytes = queued_send_bytes();
            waiting.delay = std::chrono::microseconds(backlog_delay_us.load(std::memory_order_relaxed));
            waiting.link_queue = std::chrono::microseconds(link_queue_us.load(std::memory_order_relaxed));
            waiting.window_growing = window_growing.load(std::memory_order_relaxed);
            waiting.taken = link_taken.load(std::memory_order_relaxed);
            waiting.acked = link_acked.load(std::memory_order_relaxed);
            waiting.least_round_trip = std::chrono::microseconds(least_round_trip_us.load(std::memory_order_relaxed));
            const auto gate = send_gate.decide(steady_now(), waiting, latency_now.load(std::memory_order_relaxed));
            congested = !gate.send;
            resumed = gate.resumed;
        }
        clock_gettime(CLOCK_REALTIME, &now);
        if (step.reset || resumed || (connected && !clock_ref_set.load()))
        {
            clock_ref_counter = step.counter;
            clock_ref_sec = now.tv_sec;
            clock_ref_nsec = now.tv_nsec;
            clock_rst_sent = false;
            clock_ref_set.store(true);
        }
        if (connected)
        {
            // Read without the encoder lock: a rebuild in progress must not
            // make a clock go out without the delay.
            const int delay = c->encoder_delay(bs);
            if (!clock_rst_sent)
            {
                clock_rst_sent = true;
                push_value(outbox, tr_rec::k_clock_rst, seq, c.get(),
                           tr_rec::clock_rst_t{clock_ref_counter - delay, clock_ref_sec, clock_ref_nsec, rate,
                                               uint8_t(pos.playing)});
            }
            if (!congested)
                push_value(outbox, tr_rec::k_clock, seq, c.get(),
                           tr_rec::clock_t{step.counter - delay, bs, int64_t(now.tv_sec), int64_t(now.tv_nsec)});
        }
    }

    // 9. Sync, audio and meters.
    const float* const* channels = buffer.getArrayOfReadPointers();
    const bool sending = connected && sending_enabled.load();
    if (sending)
    {
        // After a spell of congestion the receivers' decoders start again: they get
        // a sync point at once, not up to a step later.
        if (!congested && (resumed || pos.samples / c_sync_step != last_sync_position / c_sync_step))
        {
            tr_rec::sync_t s;
            s.seconds = transport_pos;
            if (const auto ppq = pos.info.getPpqPosition())
            {
                s.has_ppq = 1;
                s.ppq = *ppq;
            }
            if (const auto eo = pos.info.getEditOriginTime())
            {
                s.has_edit_origin = 1;
                s.edit_origin = *eo;
            }
            if (const auto fr = pos.info.getFrameRate())
            {
                s.has_frame_rate = 1;
                s.frame_base = fr->getBaseRate();
                s.drop_frame = fr->isDrop();
                s.pull_down = fr->isPullDown();
            }
            push_value(outbox, tr_rec::k_sync, seq, c.get(), s);
        }
        last_sync_position = pos.samples;

        // The meters before the audio: taking their lock after the audio's copy
        // into the outbox would wait for those bytes to reach memory. They read
        // the meters' own clock (the windows' decay steps read it too), not the wire's.
        // Only while a window draws them.
        if (meter && available > 0 && mtr::is_read(*meter))
        {
            mtr::update_meters(*meter, channels, available, 0, bs);
            if (meter->above_floor.load(std::memory_order_relaxed))
                meter_wake.notify();
        }
        if (bs > 0 && !format_waiting)
            send_audio(*c, channels, available, bs, seq, congested);
    }
    else
        clear_meters_to_floor();

    // 10. MIDI (instrument only).
    if (instrument && sending)
        send_midi(midi, step.counter, rate, seq, c.get());

    // 11. Thru-mute: the host hears silence while the stream carries the audio.
    if (n > 0 && thru_mute.load())
        for (int ch = 0; ch < std::min(n, buffer.getNumChannels()); ++ch)
            buffer.clear(ch, 0, bs);

    // The sender takes this block's records at the block's end, which it
    // expects from the rhythm of the previous ones.
    sender->block_ended(send_source);
    // c is never the last reference: a retired client is destroyed only once unshared.
}
