#include "common/thread_name.h"
#include "transmitter/codec/encoder_mt.h"

#include "common/logger.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>

namespace
{
constexpr int32_t c_queue_frames = 4096;

void raise_thread_priority()
{
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    const int result = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (result != 0)
        lgr_err(lgr_area_exception | lgr_area_posix | lgr_area_audio,
                "raise_thread_priority, pthread_setschedparam fails with result: %d", result);
}
} // namespace

encoder_mt_t::encoder_mt_t(std::shared_ptr<encoder> inner_encoder, int max_block_frames)
    : encoder(inner_encoder->format), inner(std::move(inner_encoder)),
      num_channels(std::max<int32_t>(inner->format.num_channels, 0)),
      capacity_frames(c_queue_frames + (max_block_frames > 0 ? max_block_frames : c_encoder_default_max_block))
{
    queues.resize(static_cast<size_t>(num_channels));
    taken.resize(static_cast<size_t>(num_channels));
    for (size_t c = 0; c < queues.size(); ++c)
    {
        queues[c].samples.reserve(static_cast<size_t>(capacity_frames));
        taken[c].samples.reserve(static_cast<size_t>(capacity_frames));
    }
    taken_ptrs.assign(static_cast<size_t>(num_channels), nullptr);
    out_bytes.resize(inner->out_bytes.size());
    worker = std::thread(
        [this]
        {
            shared::set_current_thread_name("sv-tr-encoder");
            run();
        });
}

encoder_mt_t::~encoder_mt_t()
{
    {
        std::lock_guard<std::mutex> lock(queue_mx);
        stop = true;
    }
    queue_cv.notify_one();
    worker.join();
}

void encoder_mt_t::encode_samples(float const* const* channels, int frames)
{
    if (frames <= 0)
        return;
    {
        std::lock_guard<std::mutex> lock(queue_mx);
        if (queued_frames + frames > capacity_frames)
        {
            if (!dropping)
                lgr_err(lgr_area_audio, "encoder_mt_t::encode_samples - encoder behind, dropping %d frames\n", frames);
            dropping = true;
            return;
        }
        dropping = false;
        for (int32_t c = 0; c < num_channels; ++c)
        {
            std::vector<float>& queue = queues[static_cast<size_t>(c)].samples;
            float const* src = channels ? channels[c] : nullptr;
            if (src)
                queue.insert(queue.end(), src, src + frames);
            else
                queue.insert(queue.end(), static_cast<size_t>(frames), 0.0f);
        }
        queued_frames += frames;
    }
    queue_cv.notify_one();
}

void encoder_mt_t::run()
{
    pthread_setname_np(pthread_self(), "encoder_mt");
    raise_thread_priority();

    for (;;)
    {
        int32_t frames = 0;
        {
            std::unique_lock<std::mutex> lock(queue_mx);
            queue_cv.wait(lock, [this] { return stop || queued_frames > 0; });
            if (stop)
                return;
            for (size_t c = 0; c < queues.size(); ++c)
                queues[c].samples.swap(taken[c].samples);
            frames = queued_frames;
            queued_frames = 0;
        }

        for (size_t c = 0; c < taken.size(); ++c)
            taken_ptrs[c] = taken[c].samples.data();
        inner->encode_samples(taken_ptrs.data(), frames);
        for (auto& buffer : taken)
            buffer.samples.clear();

        if (inner->has_data_to_send())
        {
            inner->data_lock();
            std::lock_guard<std::mutex> lock(out_mx);
            size_t offset = 0;
            for (int32_t size : inner->packet_sizes)
            {
                if (out_bytes.size() < out_used + static_cast<size_t>(size))
                    out_bytes.resize(out_used + static_cast<size_t>(size));
                std::memcpy(out_bytes.data() + out_used, inner->out_bytes.data() + offset, static_cast<size_t>(size));
                out_used += static_cast<size_t>(size);
                offset += static_cast<size_t>(size);
                packet_sizes.push_back(size);
            }
            inner->data_was_sent();
        }
    }
}

bool encoder_mt_t::has_data_to_send() const
{
    std::lock_guard<std::mutex> lock(out_mx);
    return !packet_sizes.empty();
}

void encoder_mt_t::data_lock()
{
    out_mx.lock();
}

void encoder_mt_t::data_was_sent()
{
    packet_sizes.clear();
    out_used = 0;
    out_mx.unlock();
}
