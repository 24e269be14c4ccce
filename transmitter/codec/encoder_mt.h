#pragma once
// encoder_mt_t: runs another encoder on a worker thread ("encoder_mt"), so the
// audio thread only copies its block. encoder_create puts every AAC stream of
// more than two channels here (and any compressed format wider than 16
// channels): libavcodec's AAC encoder costs several percent of a block per
// channel, all of it in the block that completes a 1024-frame cycle.
//
// The audio thread never waits for the worker and takes no lock:
//   encode_samples(block k)  copies the block into the input rings (a
//                            single-producer/single-consumer queue of blocks),
//                            wakes the worker, then takes the packets of the
//                            blocks before k that the worker has finished out
//                            of the output queue into out_bytes/packet_sizes;
//   has_data_to_send, data_lock, data_was_sent are the base's.
// The worker gives the inner encoder exactly the host's blocks, in order, so
// the bytes on the wire are those of the inner encoder run inline.
//
// Timing: a block's packets go out with the next block, never with their own
// (even when the worker is quick), so the stream lags the inline encoder by
// exactly one block and delay_rule() is the inner rule plus one block: the
// clock stamps stay in step with the audio they precede. Packets the worker
// finishes later than that go out with the first block after they are done.
//
// The queues hold 4096 frames plus four largest blocks; a block larger than
// the largest block is queued in pieces. When the worker has fallen that far
// behind, a block is dropped whole; the worker logs the drops (once per run
// of drops), the audio thread never does.

#include "transmitter/codec/encoder.h"

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

class encoder_mt_t : public encoder
{
public:
    encoder_mt_t(std::shared_ptr<encoder> inner, int max_block_frames = c_encoder_default_max_block);
    /// Stops and joins the worker (it finishes the block it is encoding).
    ~encoder_mt_t() override;

    void encode_samples(float const* const* channels, int frames) override;
    /// The inner encoder's rule plus one block.
    encoder_delay_t delay_rule() const override;

    /// Waits until the worker has encoded every queued block (tests and benchmarks; never
    /// on the audio thread).
    void wait_idle() const;
    /// The worker thread (benchmarks read its CPU time).
    std::thread::native_handle_type worker_handle() { return worker.native_handle(); }

private:
    struct block_t
    {
        uint64_t first_frame = 0; ///< position of its first frame in the input rings
        int32_t frames = 0;
        uint32_t seq = 0; ///< the encode_samples call it came from
    };
    struct packet_t
    {
        uint64_t first_byte = 0; ///< position of its first byte in the output ring
        int32_t size = 0;
        uint32_t seq = 0; ///< the encode_samples call whose block produced it
    };

    bool queue_block(float const* const* channels, int frames, uint32_t seq) noexcept;
    void take_packets(uint32_t before_seq) noexcept;
    void run();
    void encode_block(const block_t& block);
    void publish_packets(uint32_t seq);

    std::shared_ptr<encoder> inner;
    const encoder_delay_t inner_delay;
    int32_t num_channels = 0;
    int32_t max_block = 0;
    uint32_t seq = 0; ///< audio thread: encode_samples calls so far

    // Input: audio thread -> worker.
    uint64_t in_capacity = 0;                 ///< frames per input ring
    std::vector<std::vector<float>> in_rings; ///< one per channel
    std::vector<block_t> blocks;              ///< ring of queued blocks
    alignas(64) std::atomic<uint64_t> frames_written{0};
    std::atomic<uint64_t> blocks_written{0};
    std::atomic<uint32_t> dropped{0};
    alignas(64) std::atomic<uint64_t> frames_read{0};
    std::atomic<uint64_t> blocks_read{0};
    std::atomic<uint64_t> blocks_done{0}; ///< encoded and their packets published

    // Output: worker -> audio thread.
    uint64_t out_capacity = 0; ///< bytes of the output ring
    std::vector<uint8_t> out_ring;
    std::vector<packet_t> packets; ///< ring of finished packets
    alignas(64) std::atomic<uint64_t> bytes_written{0};
    std::atomic<uint64_t> packets_written{0};
    alignas(64) std::atomic<uint64_t> bytes_read{0};
    std::atomic<uint64_t> packets_read{0};

    // Worker only.
    std::vector<std::vector<float>> scratch; ///< one block per channel, contiguous
    std::vector<float const*> scratch_ptrs;
    uint32_t logged_drops = 0;

    std::atomic<bool> stop{false};
    sem_t wake;
    std::thread worker;
};
