#pragma once
// encoder_mt_t: runs another encoder on a worker thread ("encoder_mt"), for
// compressed formats wider than the audio thread should encode inline (more
// than 16 channels; the transmitter never offers that many, so this is a
// safety net).
//
// encode_samples only copies the block into per-channel queues and wakes the
// worker; the worker encodes everything queued and appends the packets to
// this wrapper's out_bytes/packet_sizes under the output lock, which
// data_lock takes and data_was_sent releases. sample_delay is 0.
//
// The queues hold 4096 frames plus one largest block. The audio thread never
// waits for the worker: when the worker has fallen that far behind, the block
// is dropped and the drop logged (once per run of drops).

#include "transmitter/codec/encoder.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class encoder_mt_t : public encoder
{
public:
    encoder_mt_t(std::shared_ptr<encoder> inner, int max_block_frames = c_encoder_default_max_block);
    ~encoder_mt_t() override;

    void encode_samples(float const* const* channels, int frames) override;
    bool has_data_to_send() const override;
    void data_lock() override;
    void data_was_sent() override;

    /// One channel's queued samples; capacity fixed at construction.
    struct sample_buffer_t
    {
        std::vector<float> samples;
    };

private:
    void run();

    std::shared_ptr<encoder> inner;
    int32_t num_channels = 0;
    int32_t capacity_frames = 0;

    std::mutex queue_mx;
    std::condition_variable queue_cv;
    std::vector<sample_buffer_t> queues; ///< filled by the audio thread
    int32_t queued_frames = 0;
    bool stop = false;
    bool dropping = false;

    std::vector<sample_buffer_t> taken; ///< the worker's copy while it encodes
    std::vector<float const*> taken_ptrs;

    mutable std::mutex out_mx;
    size_t out_used = 0; ///< bytes of out_bytes described by packet_sizes

    std::thread worker;
};
