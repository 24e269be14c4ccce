#include "receiver/codec/decoder.h"

#include "common/logger.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace
{

void limit(float* samples, size_t count, float bound)
{
    // min/max rather than fmin/fmax: no libm call per sample, and the loop vectorises.
    for (size_t i = 0; i < count; ++i)
        samples[i] = std::min(std::max(samples[i], -bound), bound);
}

uint64_t checked_channels(const shared::audio_format& format)
{
    if (format.num_channels < 1 || format.num_channels > c_decoder_max_channels)
        throw std::runtime_error("Bad number of channels in audio format: " + std::to_string(format.num_channels));
    return static_cast<uint64_t>(format.num_channels);
}

/// Twice the latency at the stream rate plus 2048 frames, up to a power of
/// two, in 64 bits and capped, so an extreme format can never wrap it.
uint32_t ring_capacity(double latency, double rate)
{
    double frames = latency * rate * 2.0;
    if (!(frames >= 0.0)) // NaN too
        frames = 0.0;
    frames = std::min(frames, static_cast<double>(c_decoder_max_capacity));
    const uint64_t e = static_cast<uint64_t>(frames) + 2048;
    uint64_t capacity = 1;
    while (capacity < e)
        capacity <<= 1;
    return static_cast<uint32_t>(std::min(capacity, c_decoder_max_capacity));
}

uint64_t frames_of_latency(double latency, double rate, uint32_t capacity)
{
    const double frames = latency * rate;
    if (!(frames >= 0.0))
        return 0;
    return std::min<uint64_t>(static_cast<uint64_t>(std::min(frames, 1e18)), capacity / 2);
}

void zero(float* dst, size_t count)
{
    if (count)
        std::memset(dst, 0, count * sizeof(float));
}
} // namespace

decoder_t::decoder_t(const shared::audio_format& fmt, double host_sample_rate, double latency_sec)
    : format(fmt), host_rate(host_sample_rate), latency(latency_sec), ring_count(checked_channels(fmt)),
      capacity(ring_capacity(latency_sec, fmt.sample_rate)), mask(capacity - 1),
      latency_frames(frames_of_latency(latency_sec, fmt.sample_rate, capacity))
{
    const float ratio = static_cast<float>(host_rate) / static_cast<float>(format.sample_rate);
    if (ratio != 1.0f)
    {
        // Two converters: a reset swaps in the clean one on the audio thread,
        // the used one is cleared on the next reset's thread.
        resampler =
            std::make_unique<decoder_resampler_t>(format.sample_rate, host_rate, static_cast<unsigned>(ring_count));
        spare_resampler = std::make_unique<decoder_resampler_t>(format.sample_rate, host_rate,
                                                                static_cast<unsigned>(ring_count), resampler->lead());
        scratch.assign(ring_count, std::vector<float>(c_resampler_max_output_frames));
    }
    rings.assign(ring_count, std::vector<float>(capacity, 0.0f));
    processed_tags.reserve(c_decoder_max_processed_tags);
    drift = std::make_unique<drift_resampler_t>(static_cast<unsigned>(ring_count));
}

decoder_t::~decoder_t() = default;

uint32_t decoder_t::writable(uint64_t frames) const
{
    return static_cast<uint32_t>(std::min<uint64_t>(frames, capacity));
}

void decoder_t::take_requested_reset()
{
    if (reset_requested.load(std::memory_order_relaxed) && reset_requested.exchange(false, std::memory_order_acquire))
        reset();
}

void decoder_t::make_room(uint32_t frames)
{
    frames = std::min(frames, capacity);
    const uint64_t w = write_position.load(std::memory_order_relaxed);
    // Acquire: what the reader copied out of the slots written over next is done.
    uint64_t r = read_position.load(std::memory_order_acquire);
    if (r >= w || w + frames - r <= capacity)
        return;
    // One latency behind the end of these frames, as the reader would jump; never past what
    // is committed (a message longer than the latency plays whole).
    const uint64_t end = w + frames;
    const uint64_t target = std::min(w, end - std::min<uint64_t>(latency_frames, end));
    bool moved = false;
    while (r < target && !moved)
        moved = read_position.compare_exchange_weak(r, target, std::memory_order_seq_cst);
    if (!moved)
        return; // the reader made the room meanwhile
    // The next pull jumps on to one latency behind the newest frames then, skipping the tags
    // in between, as it does for a writer it finds more than a ring ahead.
    writer_jumped.store(true, std::memory_order_release);
    // A pull that read the old place may still be copying from slots about to be written over.
    wait_for_running_pull();
}

void decoder_t::wait_for_running_pull() const
{
    // Pairs with pull's seq_cst store: either the pull saw the positions moved first, or its
    // odd count is seen here and waited out.
    const uint64_t seq = pull_seq.load(std::memory_order_seq_cst);
    if ((seq & 1) == 0)
        return;
    while (pull_seq.load(std::memory_order_acquire) == seq)
        std::this_thread::yield();
}

decoder_t::span_t decoder_t::write_span(size_t channel, uint32_t frames)
{
    frames = std::min(frames, capacity);
    make_room(frames);
    const uint32_t at = static_cast<uint32_t>(write_position.load(std::memory_order_relaxed) & mask);
    const uint32_t first = std::min(frames, capacity - at);
    float* ring = rings[channel].data();
    return {ring + at, first, ring, frames - first};
}

void decoder_t::write_channel(size_t channel, const float* src, uint32_t frames)
{
    const span_t s = write_span(channel, frames);
    std::memcpy(s.a, src, s.first * sizeof(float));
    if (s.second)
        std::memcpy(s.b, src + s.first, s.second * sizeof(float));
}

void decoder_t::zero_channel(size_t channel, uint32_t frames)
{
    const span_t s = write_span(channel, frames);
    zero(s.a, s.first);
    zero(s.b, s.second);
}

void decoder_t::commit(uint32_t frames)
{
    {
        std::lock_guard<std::mutex> commit_lock(commit_mutex);
        std::lock_guard<std::mutex> stamp_lock(stamp_mutex);
        const uint64_t end = write_position.fetch_add(frames, std::memory_order_release) + frames;
        if (frames > largest_commit.load(std::memory_order_relaxed))
            largest_commit.store(frames, std::memory_order_relaxed);
        committed_position = end;
        const double since_stamp = end >= stamp_position ? static_cast<double>(end - stamp_position) : 0.0;
        const double t = static_cast<double>(stamp_time_us) + since_stamp * 1000000.0 / format.sample_rate;
        committed_time_us = t >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(t);
        if (next_arrival_us != 0)
        {
            const uint32_t seq = arrival_seq.load(std::memory_order_relaxed);
            arrival_seq.store(seq + 1, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_release);
            arrival_us.store(next_arrival_us, std::memory_order_relaxed);
            arrival_end.store(end, std::memory_order_relaxed);
            arrival_generation.store(reset_generation.load(std::memory_order_relaxed), std::memory_order_relaxed);
            arrival_seq.store(seq + 2, std::memory_order_release);
        }
    }
    log_dropped_tags();
}

namespace
{
/// Marks a pull as running for its length (see wait_for_running_pull).
class pull_mark_t
{
public:
    explicit pull_mark_t(std::atomic<uint64_t>& counter) : seq(counter), value(counter.load(std::memory_order_relaxed))
    {
        seq.store(value + 1, std::memory_order_seq_cst);
    }
    ~pull_mark_t() { seq.store(value + 2, std::memory_order_release); }

private:
    std::atomic<uint64_t>& seq;
    const uint64_t value;
};
} // namespace

unsigned decoder_t::pull(float* const* out, int channels, unsigned frames, uint64_t now_us, bool burst_start)
{
    const pull_mark_t running(pull_seq);
    const unsigned outs = (out && channels > 0) ? static_cast<unsigned>(channels) : 0;
    const bool following = follow_clock.load(std::memory_order_relaxed);
    const uint64_t generation = reset_generation.load(std::memory_order_acquire);
    bool broke = false; // the stream does not go on from where the last pull left it
    if (generation != seen_generation)
    {
        seen_generation = generation;
        tags_pending = false;
        pending_skip_end = 0;
        swap_in_clean_resampler();
        drift->clear();
        broke = true;
    }
    if (reset_requested.load(std::memory_order_acquire))
    {
        // What waits is about to be thrown away: none of it plays, and the positions and the
        // converter stay as they are for the writer's reset.
        for (unsigned c = 0; c < outs; ++c)
            zero(out[c], frames);
        if (following)
            follower.restart();
        return 0;
    }
    // Frames taken but still in the converter, or in the drift stage, are not played yet.
    const double drift_to_stream = resampler ? format.sample_rate / host_rate : 1.0;
    const auto played = [this, drift_to_stream](uint64_t taken)
    { return static_cast<double>(taken) - (resampler ? resampler->held() : 0.0) - drift->held() * drift_to_stream; };

    // Before the positions: a jump seen here has moved read_position already.
    bool jumped =
        writer_jumped.load(std::memory_order_relaxed) && writer_jumped.exchange(false, std::memory_order_acquire);
    const uint64_t snapshot = write_position.load(std::memory_order_acquire);
    const uint64_t start = read_position.load(std::memory_order_seq_cst);
    uint64_t position = std::min(start, snapshot); // ahead only when a reset raced with the last pull
    uint64_t skip_end = 0;                         // tags below it were jumped over
    // A clean burst has at most a latency, the block the pull came in and a message waiting at
    // its first pull. More is a backlog: played, it would leave the listener late by all of it
    // until the follower pulled it back (at its limit, most of an hour for half a second). The
    // burst plays instead as if its newest message had been its first, one latency after that
    // message arrived: where a clean burst plays, to within a block.
    uint64_t message = 0, block = 0;
    if (burst_start)
    {
        message = std::min<uint64_t>(largest_commit.load(std::memory_order_relaxed), capacity - latency_frames);
        block = static_cast<uint64_t>(static_cast<double>(frames) * format.sample_rate / host_rate);
    }
    if (burst_start && snapshot - position > latency_frames + message + block)
    {
        position = snapshot - (latency_frames + message);
        skip_end = position;
        jumped = true;
    }
    else if (snapshot - position > capacity || (jumped && snapshot - position > latency_frames))
    {
        position = snapshot - latency_frames; // overflow: one latency behind the writer
        skip_end = position;
        jumped = true;
    }
    // A burst is buffered anew: its delay settles anew, and the silence before it is no
    // correction of the delay.
    if (burst_start)
        broke = true;
    if (jumped)
    {
        drift->clear(); // what it held came before the jump
        broke = true;
    }
    const double block_start = played(position);

    const unsigned used = static_cast<unsigned>(std::min<uint64_t>(outs, ring_count));
    const bool drifting = following && follower.following();
    const unsigned delivered =
        drifting ? take_drifting(out, used, frames, snapshot, position) : take(out, used, frames, snapshot, position);
    if (following && !drifting)
        drift->restart_after(out, used, delivered); // ready to take over without a seam
    for (unsigned c = 0; c < used; ++c)
        zero(out[c] + delivered, frames - delivered);
    for (unsigned c = used; c < outs; ++c)
        zero(out[c], frames);

    // A reset between the snapshot and here has restarted the positions: keep its 0.
    uint64_t expected = start;
    if (!read_position.compare_exchange_strong(expected, position, std::memory_order_acq_rel))
        return delivered;
    block_start_position = block_start;
    play_position = played(position);
    if (following)
        follow(now_us, block_start, frames, delivered, broke);
    // The hand-back's locks are skipped while no tag is queued (nor left over from a busy pull).
    // A tag at frame p has played once the play position is past it: p < ceil(play_position).
    if (tags_pending || tags_queued.load(std::memory_order_acquire))
        hand_back(skip_end, static_cast<uint64_t>(std::max(0.0, std::ceil(play_position))), block_start);
    return delivered;
}

unsigned decoder_t::take(float* const* out, unsigned channels, unsigned frames, uint64_t snapshot, uint64_t& position)
{
    if (resampler)
        return pull_resampling(out, channels, frames, snapshot, position);
    // Positions are unwrapped, so a ring holding exactly `capacity` frames
    // delivers them rather than comparing as empty.
    const auto delivered = static_cast<unsigned>(std::min<uint64_t>(snapshot - position, frames));
    const uint32_t at = static_cast<uint32_t>(position & mask);
    const uint32_t first = std::min<uint32_t>(delivered, capacity - at);
    for (unsigned c = 0; c < channels; ++c)
    {
        std::memcpy(out[c], rings[c].data() + at, first * sizeof(float));
        std::memcpy(out[c] + first, rings[c].data(), (delivered - first) * sizeof(float));
    }
    position += delivered;
    return delivered;
}

unsigned decoder_t::take_drifting(float* const* out, unsigned channels, unsigned frames, uint64_t snapshot,
                                  uint64_t& position)
{
    float* in[c_decoder_max_channels];
    float* at[c_decoder_max_channels];
    const double ratio = follower.ratio();
    unsigned done = 0;
    while (done < frames)
    {
        const unsigned block = std::min(frames - done, drift_resampler_t::c_max_block);
        const unsigned wanted = drift->needed(block, ratio);
        for (unsigned c = 0; c < channels; ++c)
        {
            in[c] = drift->input(c);
            at[c] = out[c] + done;
        }
        const unsigned got = take(in, channels, wanted, snapshot, position);
        // Channels the caller does not take this time move on with silence, so that none
        // keeps frames from before when it is taken again.
        for (size_t c = channels; c < ring_count; ++c)
            zero(drift->input(static_cast<unsigned>(c)), wanted);
        const unsigned made = drift->produce(at, channels, block, ratio, got);
        // The filter can ring above its input's level: a decoder that bounds its samples
        // bounds these too.
        if (output_limit > 0.0f)
            for (unsigned c = 0; c < channels; ++c)
                limit(at[c], made, output_limit);
        done += made;
        if (made < block)
            break; // the stream ran dry
    }
    return done;
}

void decoder_t::follow(uint64_t now_us, double block_start, unsigned frames, unsigned delivered, bool broke)
{
    // A break, or a long pause between pulls (a host that stopped), leaves the delay somewhere
    // new. A late block does not: the stream goes on where it was, only this block's
    // measurement is off, and it is not taken.
    const double block_s = static_cast<double>(frames) / host_rate;
    const double gap_s = now_us != 0 && last_pull_us != 0 ? static_cast<double>(now_us - last_pull_us) * 1e-6 : 0.0;
    if (gap_s > 1.0)
        broke = true;
    // How fast the host pulls against real time, over the last second or so: a host that
    // renders faster (an offline bounce) drains the stream at a pace no clock has.
    if (now_us != 0 && last_pull_us != 0 && !broke)
    {
        if (block_s != pace_fade_block_s)
        {
            pace_fade_block_s = block_s;
            pace_fade = std::exp(-block_s / c_pace_memory_s);
        }
        pace_pulled_s = pace_fade * pace_pulled_s + block_s;
        pace_elapsed_s = pace_fade * pace_elapsed_s + gap_s;
    }
    const bool racing = pace_pulled_s > c_racing_pace * pace_elapsed_s;
    // A block that came short at the host's real pace is the cushion running out: the delay
    // goes on from there and the follower plays slower until it is back. Short while the host
    // races, it starts anew once the host plays in real time.
    if (broke || (delivered < frames && racing))
        follower.restart();
    const bool late = gap_s > 2.0 * block_s + 0.02;
    if (now_us != 0)
        last_pull_us = now_us;
    const uint32_t seq = arrival_seq.load(std::memory_order_acquire);
    if (now_us != 0 && !late && !racing && delivered == frames && seq != seen_arrival_seq && (seq & 1u) == 0)
    {
        const uint64_t t = arrival_us.load(std::memory_order_relaxed);
        const uint64_t end = arrival_end.load(std::memory_order_relaxed);
        const uint64_t gen = arrival_generation.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (arrival_seq.load(std::memory_order_relaxed) == seq && gen == seen_generation)
        {
            seen_arrival_seq = seq;
            // The block's first frame plays now; the message's last one that many frames on.
            const double ahead = (static_cast<double>(end) - block_start) / format.sample_rate;
            const double delay = (static_cast<double>(now_us) - static_cast<double>(t)) * 1e-6 + ahead;
            follower.observe(static_cast<double>(t) * 1e-6, delay, ahead);
        }
    }
    follower.played(block_s, delivered < frames && !broke ? static_cast<double>(frames - delivered) / host_rate : 0.0);
}

unsigned decoder_t::pull_resampling(float* const* out, unsigned channels, unsigned frames, uint64_t snapshot,
                                    uint64_t& position)
{
    float const* in_ptrs[c_decoder_max_channels];
    float* out_ptrs[c_decoder_max_channels];
    const unsigned used = static_cast<unsigned>(std::min<uint64_t>(channels, ring_count));
    unsigned produced_total = 0;
    for (;;)
    {
        const uint32_t at = static_cast<uint32_t>(position & mask);
        // Up to the ring's end. The converter takes only what the output needs,
        // and with the ring empty still gives what it holds.
        const size_t run = static_cast<size_t>(std::min<uint64_t>(snapshot - position, capacity - at));
        const size_t room = std::min<size_t>(frames - produced_total, c_resampler_max_output_frames);
        // libsoxr always gets every channel; those the caller lacks go to scratch.
        for (size_t c = 0; c < ring_count; ++c)
        {
            in_ptrs[c] = rings[c].data() + at;
            out_ptrs[c] = c < used ? out[c] + produced_total : scratch[c].data();
        }
        size_t consumed = 0;
        size_t produced = 0;
        resampler->predictable_soxr_process(in_ptrs, run, out_ptrs, room, consumed, produced);
        if (output_limit > 0.0f)
            for (unsigned c = 0; c < used; ++c)
                limit(out_ptrs[c], produced, output_limit);
        position += consumed;
        produced_total += static_cast<unsigned>(produced);
        // Stopped at the ring's end with more waiting at its start: go on there, if only to
        // top the converter's hold up to its lead (room 0), so that the hold stays put.
        const bool at_ring_end = consumed == run && position != snapshot && (position & mask) == 0;
        if ((produced_total == frames || produced < room) && !at_ring_end)
            break;
        if (consumed == 0 && produced == 0)
            break;
    }
    return produced_total;
}

void decoder_t::swap_in_clean_resampler()
{
    if (!resampler || spare_dirty.load(std::memory_order_acquire))
        return; // not cleared yet: carry on with the history rather than clear it here
    std::swap(resampler, spare_resampler);
    spare_dirty.store(true, std::memory_order_release);
}

void decoder_t::timestamp_next_push(uint64_t time_us)
{
    std::lock_guard<std::mutex> lock(stamp_mutex);
    if (static_cast<double>(time_us - stamp_time_us) > latency * 1000000.0)
        reset_locked();
    stamp_position = write_position.load(std::memory_order_acquire);
    stamp_time_us = time_us;
}

void decoder_t::reset()
{
    std::lock_guard<std::mutex> lock(stamp_mutex);
    reset_locked();
}

void decoder_t::reset_locked()
{
    reset_requested.store(false, std::memory_order_relaxed);
    push_tag(decoder_tag_reset, 0);
    if (spare_dirty.load(std::memory_order_acquire))
    {
        spare_resampler->clear();
        spare_dirty.store(false, std::memory_order_release);
    }
    committed_position = 0;
    committed_time_us = 0;
    stamp_position = 0;
    stamp_time_us = 0;
    read_position.exchange(0);
    write_position.exchange(0);
    writer_jumped.store(false, std::memory_order_relaxed);
    wait_for_running_pull();
    for (auto& ring : rings)
        std::fill(ring.begin(), ring.end(), 0.0f);
    discard_tags();
    reset_generation.fetch_add(1, std::memory_order_acq_rel);
}

void decoder_t::push_tag(decoder_tag_class_t tag_class, uint64_t value)
{
    if (tag_class >= 32 || !(enabled_tags.load(std::memory_order_relaxed) & (1u << tag_class)))
        return;
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        decoder_tag_t tag;
        tag.tag_class = tag_class;
        tag.value = value;
        tag.position = write_position.load(std::memory_order_acquire);
        if (!tag_queue.push_back(tag))
            tags_dropped.store(true, std::memory_order_relaxed);
        tags_queued.store(true, std::memory_order_release);
    }
    log_dropped_tags();
}

namespace
{
/// Keeps the newest c_decoder_max_processed_tags; true when some were dropped.
bool cap_processed(std::vector<decoder_tag_t>& tags)
{
    if (tags.size() <= c_decoder_max_processed_tags)
        return false;
    tags.erase(tags.begin(), tags.begin() + static_cast<std::ptrdiff_t>(tags.size() - c_decoder_max_processed_tags));
    return true;
}

/// Moves the queued tags below play_end to `processed`, keeping at most
/// c_decoder_max_processed_tags there (the newest) so that it never grows past
/// the capacity reserved for it. True when some were dropped.
bool hand_back_front(tag_fifo_t& queue, std::vector<decoder_tag_t>& processed, uint64_t skip_end, uint64_t play_end,
                     double block_start, double host_per_stream)
{
    size_t due = 0;
    while (due < queue.size() && queue.at(due).position < play_end)
        ++due;
    if (due == 0)
        return false;
    bool dropped = false;
    // Room first, by dropping the oldest: those already waiting, then the oldest due.
    if (processed.size() + due > c_decoder_max_processed_tags)
    {
        const size_t excess = processed.size() + due - c_decoder_max_processed_tags;
        const size_t from_processed = std::min(excess, processed.size());
        processed.erase(processed.begin(), processed.begin() + static_cast<std::ptrdiff_t>(from_processed));
        for (size_t i = from_processed; i < excess; ++i, --due)
            queue.pop_front();
        dropped = true;
    }
    for (; due > 0; --due)
    {
        decoder_tag_t tag = queue.front();
        queue.pop_front();
        if (tag.position < skip_end)
        {
            tag.flags |= c_decoder_tag_skipped;
            tag.offset = 0;
        }
        else // the first host frame at or after the tag
            tag.offset = static_cast<uint32_t>(
                std::min(std::max(0.0, std::ceil((static_cast<double>(tag.position) - block_start) * host_per_stream)),
                         static_cast<double>(UINT32_MAX)));
        processed.push_back(tag);
    }
    return dropped;
}
} // namespace

void decoder_t::process_tags(uint64_t start, uint64_t count, bool skipped)
{
    if (static_cast<int64_t>(count) < 0)
        return;
    {
        std::lock_guard<std::mutex> queue_lock(queue_mutex);
        std::lock_guard<std::mutex> processed_lock(processed_mutex);
        if (hand_back_front(tag_queue, processed_tags, skipped ? start + count : 0, start + count,
                            static_cast<double>(start), 1.0))
            tags_dropped.store(true, std::memory_order_relaxed);
        tags_queued.store(!tag_queue.empty(), std::memory_order_release);
        processed_ready.store(!processed_tags.empty(), std::memory_order_release);
    }
    log_dropped_tags();
}

bool decoder_t::hand_back(uint64_t skip_end, uint64_t play_end, double block_start)
{
    std::unique_lock<std::mutex> queue_lock(queue_mutex, std::defer_lock);
    std::unique_lock<std::mutex> processed_lock(processed_mutex, std::defer_lock);
    if (!queue_lock.try_lock() || !processed_lock.try_lock())
    {
        // Busy on the network thread: these tags come back with the next pull.
        pending_skip_end = tags_pending ? std::max(pending_skip_end, skip_end) : skip_end;
        tags_pending = true;
        return false;
    }
    const uint64_t skip = tags_pending ? std::max(pending_skip_end, skip_end) : skip_end;
    tags_pending = false;
    if (hand_back_front(tag_queue, processed_tags, skip, play_end, block_start,
                        resampler ? host_rate / static_cast<double>(format.sample_rate) : 1.0))
        tags_dropped.store(true, std::memory_order_relaxed); // logged by the network thread, never here
    tags_queued.store(!tag_queue.empty(), std::memory_order_release);
    processed_ready.store(!processed_tags.empty(), std::memory_order_release);
    return true;
}

void decoder_t::discard_tags()
{
    {
        std::lock_guard<std::mutex> queue_lock(queue_mutex);
        std::lock_guard<std::mutex> processed_lock(processed_mutex);
        for (size_t i = 0; i < tag_queue.size(); ++i)
        {
            decoder_tag_t tag = tag_queue.at(i);
            tag.flags = c_decoder_tag_skipped;
            tag.offset = 0;
            processed_tags.push_back(tag);
        }
        tag_queue.clear();
        if (cap_processed(processed_tags))
            tags_dropped.store(true, std::memory_order_relaxed);
        tags_queued.store(false, std::memory_order_release);
        processed_ready.store(!processed_tags.empty(), std::memory_order_release);
    }
}

void decoder_t::migrate_tags_from(const std::shared_ptr<decoder_t>& old)
{
    if (!old || old.get() == this)
        return;
    old->discard_tags();
    {
        std::lock_guard<std::mutex> mine(processed_mutex);
        std::lock_guard<std::mutex> theirs(old->processed_mutex);
        processed_tags.insert(processed_tags.end(), old->processed_tags.begin(), old->processed_tags.end());
        old->processed_tags.clear();
        old->processed_ready.store(false, std::memory_order_release);
        if (cap_processed(processed_tags))
            tags_dropped.store(true, std::memory_order_relaxed);
        processed_ready.store(!processed_tags.empty(), std::memory_order_release);
    }
    log_dropped_tags();
}

void decoder_t::log_dropped_tags()
{
    if (tags_dropped.exchange(false, std::memory_order_relaxed))
        lgr_err(lgr_area_audio | lgr_area_video,
                "decoder_t::process_tags tags are put but not fetched back, as an emergency - old ones will be lost");
}
