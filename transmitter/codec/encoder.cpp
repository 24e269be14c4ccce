#include "transmitter/codec/encoder.h"
#include "common/wire_constants.h"

#include "transmitter/codec/encoder_aac_avcodec.h"
#include "transmitter/codec/encoder_mt.h"
#include "transmitter/codec/encoder_opus.h"
#include "transmitter/codec/encoder_pcm.h"

encoder::encoder(const shared::audio_format& fmt) : format(fmt) {}

encoder::~encoder() = default;

int encoder_delay_t::frames_for_block(int block_frames) const noexcept
{
    int delay = fixed;
    // Blocks shorter than a frame wait until enough of them have filled one.
    if (frame > 0 && block_frames >= 1 && block_frames <= frame)
        delay += block_frames * ((frame - block_frames + block_frames - 1) / block_frames);
    if (block_frames >= 1)
        delay += blocks * block_frames;
    return delay;
}

uint64_t encoder_delay_t::packed() const noexcept
{
    return uint64_t(uint32_t(fixed)) | (uint64_t(uint32_t(frame) & 0xffffffu) << 32) |
           (uint64_t(uint32_t(blocks) & 0xffu) << 56);
}

encoder_delay_t encoder_delay_t::unpacked(uint64_t word) noexcept
{
    encoder_delay_t d;
    d.fixed = int32_t(uint32_t(word));
    d.frame = int32_t((word >> 32) & 0xffffffu);
    d.blocks = int32_t((word >> 56) & 0xffu);
    return d;
}

encoder_delay_t encoder::delay_rule() const
{
    return {};
}

bool encoder::has_data_to_send() const
{
    return !packet_sizes.empty();
}

void encoder::data_lock() {}

void encoder::data_was_sent()
{
    packet_sizes.clear();
}

namespace
{
// Above this many channels the compressed codecs run on a worker thread.
constexpr int32_t c_max_inline_channels = 16;
// AAC above this many channels runs on a worker thread. libavcodec's encoder
// costs a stereo stream 1.6 % of a 512-frame block on average (3.2 % in the
// blocks that complete a 1024-frame cycle), but 26 % at 8 channels and 66 % at
// 16 (processor benchmark): every mono instance beyond the stereo pair adds
// several percent, so anything wider than stereo goes to the worker.
constexpr int32_t c_max_inline_aac_channels = 2;
} // namespace

std::shared_ptr<encoder> encoder_create(const shared::audio_format& fmt, int max_block_frames)
{
    if (max_block_frames < 1)
        max_block_frames = c_encoder_default_max_block;
    if (fmt.num_channels < 1)
        return nullptr;

    std::shared_ptr<encoder> enc;
    switch (fmt.codec)
    {
    case shared::c_codec_aac:
        enc = std::make_shared<encoder_aac_avcodec>(fmt, max_block_frames);
        break;
    case shared::c_codec_opus:
        enc = std::make_shared<encoder_opus>(fmt, max_block_frames);
        break;
    case shared::c_codec_raw:
        if (fmt.bit_depth == 16)
            return std::make_shared<encoder_pcm16>(fmt, max_block_frames);
        if (fmt.bit_depth == 24)
            return std::make_shared<encoder_pcm24>(fmt, max_block_frames);
        return nullptr; // 32-bit float goes out raw, one message per channel
    default:
        return nullptr; // mp3 and unknown codecs have no encoder
    }

    const int32_t inline_limit = fmt.codec == shared::c_codec_aac ? c_max_inline_aac_channels : c_max_inline_channels;
    if (fmt.num_channels > inline_limit)
        enc = std::make_shared<encoder_mt_t>(std::move(enc), max_block_frames);
    return enc;
}
