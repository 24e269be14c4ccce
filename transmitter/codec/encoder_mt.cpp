/*
 * Moves an inner encoder onto a worker thread. The audio thread copies a block into the input
 * rings and posts a semaphore; the worker copies it out, encodes it and publishes the packets in
 * an output ring, from which a later encode_samples call collects them. Each direction has one
 * writer and one reader, so no mutex is needed: positions are 64-bit counters that only grow,
 * written minus read is the fill, and the data is in place before its counter is stored with
 * release order.
 */
#include "common/thread_name.h"
#include "transmitter/codec/encoder_mt.h"

#include "common/logger.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace
{
constexpr int32_t c_queue_frames = 4096;
// Queued blocks and finished packets at most; far more than the frames above
// hold in host-sized blocks.
constexpr size_t c_queue_entries = 1024;
// The output ring holds this many times the inner encoder's output of one largest block.
constexpr size_t c_out_blocks = 4;

void raise_thread_priority()
{
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    const int result = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    // A refusal, for example for lack of privilege, is only logged; the worker carries on at its
    // normal priority.
    if (result != 0)
        lgr_err(lgr_area_exception | lgr_area_posix | lgr_area_audio,
                "raise_thread_priority, pthread_setschedparam fails with result: %d", result);
}

// Copies `count` items at ring position `at` (wrapping at `capacity`) to or from `linear`.
template <typename T>
void ring_write(T* ring, uint64_t capacity, uint64_t at, const T* linear, size_t count)
{
    // With capacity 10, position 27 and 5 items, start is 7: 3 items go to the end and 2 to the
    // front. The count must not exceed the capacity, or the second copy would run past the ring.
    const size_t start = size_t(at % capacity);
    const size_t first = std::min(count, size_t(capacity) - start);
    std::memcpy(ring + start, linear, first * sizeof(T));
    std::memcpy(ring, linear + first, (count - first) * sizeof(T));
}

template <typename T>
void ring_read(const T* ring, uint64_t capacity, uint64_t at, T* linear, size_t count)
{
    const size_t start = size_t(at % capacity);
    const size_t first = std::min(count, size_t(capacity) - start);
    std::memcpy(linear, ring + start, first * sizeof(T));
    std::memcpy(linear + first, ring, (count - first) * sizeof(T));
}
} // namespace

encoder_mt_t::encoder_mt_t(std::shared_ptr<encoder> inner_encoder, int max_block_frames)
    : encoder(inner_encoder->format), inner(std::move(inner_encoder)), inner_delay(inner->delay_rule()),
      num_channels(std::max<int32_t>(inner->format.num_channels, 0)),
      max_block(max_block_frames > 0 ? max_block_frames : c_encoder_default_max_block)
{
    in_capacity = uint64_t(c_queue_frames) + 4u * uint64_t(max_block);
    in_rings.assign(size_t(num_channels), std::vector<float>(size_t(in_capacity), 0.0f));
    blocks.resize(c_queue_entries);
    scratch.assign(size_t(num_channels), std::vector<float>(size_t(max_block), 0.0f));
    scratch_ptrs.assign(size_t(num_channels), nullptr);
    for (size_t c = 0; c < scratch.size(); ++c)
        scratch_ptrs[c] = scratch[c].data();

    // Fixed from the inner encoder's buffer size at this moment, and at least 4 x 16384 = 65536
    // bytes. The ring does not follow if the inner buffer grows later.
    out_capacity = uint64_t(std::max<size_t>(inner->out_bytes.size(), 16384)) * c_out_blocks;
    out_ring.resize(size_t(out_capacity));
    packets.resize(c_queue_entries);
    // Whatever one take can hand over fits, so the audio thread never grows them.
    out_bytes.resize(size_t(out_capacity));
    packet_sizes.reserve(c_queue_entries);

    sem_init(&wake, 0, 0);
    // Started last, because run uses the semaphore, the rings and the scratch buffers at once.
    worker = std::thread(
        [this]
        {
            shared::set_current_thread_name("sv-tr-encoder");
            run();
        });
}

encoder_mt_t::~encoder_mt_t()
{
    // The flag is set before the post, so a sleeping worker wakes and sees it. Blocks still queued
    // are given up. The semaphore may go only after the join, as the worker waits on it.
    stop.store(true);
    sem_post(&wake);
    worker.join();
    sem_destroy(&wake);
}

encoder_delay_t encoder_mt_t::delay_rule() const
{
    // Uses the copy taken at construction, so the inner encoder is not touched while the worker
    // runs it. For 512-frame blocks the extra block adds 512 frames.
    encoder_delay_t d = inner_delay;
    d.blocks += 1;
    return d;
}

void encoder_mt_t::encode_samples(float const* const* channels, int frames)
{
    // Advances even for an empty or dropped block, so finished packets of earlier blocks are still
    // collected by this call.
    const uint32_t current = ++seq;
    if (frames > 0)
    {
        if (queue_block(channels, frames, current))
            sem_post(&wake);
        else
            dropped.fetch_add(1, std::memory_order_relaxed);
    }
    take_packets(current);
}

bool encoder_mt_t::queue_block(float const* const* channels, int frames, uint32_t block_seq) noexcept
{
    const uint64_t written = frames_written.load(std::memory_order_relaxed);
    const uint64_t queued_blocks = blocks_written.load(std::memory_order_relaxed);
    // Rounded up: 10000 frames with a max_block of 4096 make 3 pieces of 4096, 4096 and 1808. Both
    // queues are checked before anything is written, so a block goes in whole or not at all.
    const uint64_t pieces = (uint64_t(frames) + uint64_t(max_block) - 1) / uint64_t(max_block);
    if (in_capacity - (written - frames_read.load(std::memory_order_acquire)) < uint64_t(frames) ||
        blocks.size() - (queued_blocks - blocks_read.load(std::memory_order_acquire)) < pieces)
        return false;

    for (int32_t c = 0; c < num_channels; ++c)
    {
        float* ring = in_rings[size_t(c)].data();
        const float* src = channels ? channels[c] : nullptr;
        if (src)
            ring_write(ring, in_capacity, written, src, size_t(frames));
        else
            for (int i = 0; i < frames; ++i)
                ring[size_t((written + uint64_t(i)) % in_capacity)] = 0.0f;
    }
    uint64_t at = written;
    uint64_t b = queued_blocks;
    for (int32_t left = frames; left > 0; ++b)
    {
        const int32_t piece = std::min(left, max_block);
        blocks[size_t(b % blocks.size())] = block_t{at, piece, block_seq};
        at += uint64_t(piece);
        left -= piece;
    }
    // The worker goes by blocks_written, so that counter comes last: once it sees the new value,
    // the samples and the block entries are visible to it.
    frames_written.store(at, std::memory_order_release);
    blocks_written.store(b, std::memory_order_release);
    return true;
}

void encoder_mt_t::take_packets(uint32_t before_seq) noexcept
{
    packet_sizes.clear();
    uint64_t read = packets_read.load(std::memory_order_relaxed);
    const uint64_t finished = packets_written.load(std::memory_order_acquire);
    size_t used = 0;
    uint64_t bytes_end = bytes_read.load(std::memory_order_relaxed);
    for (; read < finished; ++read)
    {
        // The signed difference below survives the wrap of the 32-bit counter: packet 4294967295
        // against call 2 gives -3, so it counts as earlier and is taken.
        const packet_t& p = packets[size_t(read % packets.size())];
        // The current block's own packets wait for the next block (see the header).
        if (int32_t(p.seq - before_seq) >= 0)
            break;
        ring_read(out_ring.data(), out_capacity, p.first_byte, out_bytes.data() + used, size_t(p.size));
        used += size_t(p.size);
        packet_sizes.push_back(p.size);
        bytes_end = p.first_byte + uint64_t(p.size);
    }
    // Stored only after the copying, because the worker may overwrite the bytes and entries as
    // soon as it sees these counters move.
    bytes_read.store(bytes_end, std::memory_order_release);
    packets_read.store(read, std::memory_order_release);
}

void encoder_mt_t::wait_idle() const
{
    // Compares with blocks_done, which moves after a block's packets are published; blocks_read
    // moves earlier, when the samples have merely been copied out.
    while (blocks_done.load(std::memory_order_acquire) < blocks_written.load(std::memory_order_acquire))
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

void encoder_mt_t::run()
{
    pthread_setname_np(pthread_self(), "encoder_mt");
    raise_thread_priority();

    for (;;)
    {
        while (sem_wait(&wake) != 0 && errno == EINTR)
        {
        }
        if (stop.load())
            return;

        // Logging is left to the worker to keep it off the audio thread. A dropped block posts no
        // wake-up, so its count shows up with the next block that is queued.
        const uint32_t drops = dropped.load(std::memory_order_relaxed);
        if (drops != logged_drops)
        {
            lgr_err(lgr_area_audio, "encoder_mt_t::encode_samples - encoder behind, %u blocks dropped\n",
                    drops - logged_drops);
            logged_drops = drops;
        }

        uint64_t b = blocks_read.load(std::memory_order_relaxed);
        // One wake-up works through whatever is queued, so later posts for the same blocks find
        // nothing to do and the outer loop just waits again.
        while (b < blocks_written.load(std::memory_order_acquire) && !stop.load(std::memory_order_relaxed))
        {
            // A copy, because encode_block hands the entry back to the audio thread before it is
            // done with the block.
            const block_t block = blocks[size_t(b % blocks.size())];
            encode_block(block);
            blocks_done.store(++b, std::memory_order_release);
        }
    }
}

void encoder_mt_t::encode_block(const block_t& block)
{
    // queue_block split the input into pieces of at most max_block frames, which is what the
    // scratch buffers hold.
    for (size_t c = 0; c < in_rings.size(); ++c)
        ring_read(in_rings[c].data(), in_capacity, block.first_frame, scratch[c].data(), size_t(block.frames));
    // The frames are copied out: the audio thread may queue over them now.
    frames_read.store(block.first_frame + uint64_t(block.frames), std::memory_order_release);
    blocks_read.store(blocks_read.load(std::memory_order_relaxed) + 1, std::memory_order_release);

    inner->encode_samples(scratch_ptrs.data(), block.frames);
    if (inner->has_data_to_send())
    {
        inner->data_lock();
        publish_packets(block.seq);
        inner->data_was_sent();
    }
}

void encoder_mt_t::publish_packets(uint32_t block_seq)
{
    uint64_t written = bytes_written.load(std::memory_order_relaxed);
    uint64_t count = packets_written.load(std::memory_order_relaxed);
    size_t offset = 0;
    for (const int32_t size : inner->packet_sizes)
    {
        const size_t bytes = size_t(std::max(size, 0));
        if (offset + bytes > inner->out_bytes.size())
            break;
        if (bytes > out_capacity)
        {
            offset += bytes; // cannot ever fit; never happens with the sizes above
            continue;
        }
        // The audio thread empties the output with every block; wait for it
        // rather than lose a packet (only while it is not calling at all).
        while (!stop.load(std::memory_order_relaxed) &&
               (out_capacity - (written - bytes_read.load(std::memory_order_acquire)) < bytes ||
                packets.size() - (count - packets_read.load(std::memory_order_acquire)) < 1))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        // A stop also ends the wait above, possibly with no room free, so nothing may be written
        // then.
        if (stop.load(std::memory_order_relaxed))
            return;
        ring_write(out_ring.data(), out_capacity, written, inner->out_bytes.data() + offset, bytes);
        packets[size_t(count % packets.size())] = packet_t{written, size, block_seq};
        written += bytes;
        ++count;
        offset += bytes;
        // The audio thread learns of a packet through packets_written, so only that store needs
        // release order; it makes the bytes and the entry visible.
        bytes_written.store(written, std::memory_order_relaxed);
        packets_written.store(count, std::memory_order_release);
    }
}
