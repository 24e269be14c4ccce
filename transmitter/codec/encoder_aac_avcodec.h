#pragma once
// AAC encoder on libavcodec's native "aac" encoder (AAC-LC), with our own
// ADTS framing.
//
// Channels are split over codec instances: one instance for a mono or stereo
// stream; for three or more channels a stereo instance for channels 0-1 and
// one mono instance for every further channel. Each instance is given the
// format's bit rate. Every 1024-frame cycle of all instances becomes one
// binary message: each instance's frame behind a 7-byte ADTS header, in
// instance order. The ADTS channel configuration is min(channels, 2) in every
// frame, the mono instances' included.
//
// Input collects in per-channel rings of 16384 frames; a block larger than
// their free room is written and encoded in pieces, so unsent audio is never
// overwritten. The codec holds one frame back, so the first message comes
// one cycle after the first 1024 frames.
//
// Delay: an impulse through this encoder and libavcodec's AAC decoder comes
// out 1024 frames late (measured at 44100 and 48000 Hz, mono and stereo, 96 to
// 320 kbit/s: the encoder's 1024 priming frames, which an ADTS stream does not
// tell the decoder to skip). c_aac_avcodec_delay is that figure and takes the
// place of the codec delay in sample_delay.
//
// libavcodec is opened through av_library() when the first encoder is built
// (see common/av_library.h); when it cannot be, construction throws
//   "encoder_aac_avcodec - libavcodec is not available: <reason>".
//
// Construction throws std::runtime_error when the output rate has no ADTS
// sampling-frequency index (an output rate strictly between 44100 and 48000),
// so such a format is refused when the encoder is built, not while encoding:
//   "encoder - sample rate <rate> is not supported" (outside 8000..768000 Hz)
//   "adts_sample_rate - cannot map sample rate to AAC ADTS value. Sample Rate is: <rate>"
//   "encoder_aac_avcodec - aac codec not found"
//   "encoder_aac_avcodec - cannot create aac code instance. You really are not supposed to see this :)"
//   "encoder_aac_avcodec - bitrate: <value> is not supported"
//   "encoder_aac_avcodec avcodec_open2 says: <error>"
//
// encode_samples never throws. A codec error is logged once per run of
// failures and that cycle's frame of the instance is dropped.
//
// Allocation: our code allocates nothing per block for blocks up to
// max_block_frames. libavcodec's send/receive calls themselves allocate a few
// small reference-counting blocks per codec frame (frame and packet
// references), which its public API does not let a caller avoid.

#include "common/av_library.h"
#include "transmitter/codec/encoder_aac_common.h"
#include "transmitter/codec/encoder_samples.h"

#include <vector>

/// Measured delay of libavcodec's AAC encoder followed by its decoder.
constexpr int c_aac_avcodec_delay = 1024;

class encoder_aac_avcodec : public encoder_aac_common
{
public:
    /// `library`: where libavcodec comes from (tests pass one that cannot load).
    explicit encoder_aac_avcodec(const shared::audio_format& fmt, int max_block_frames = c_encoder_default_max_block,
                                 av_library_t& library = av_library());
    ~encoder_aac_avcodec() override;

    void encode_samples(float const* const* channels, int frames) override;

    int32_t num_instances = 0;
    int32_t grow_step = 0; ///< instances x 8476 bytes
    std::vector<AVCodecContext*> codec_instances;

private:
    void release();
    void write_rings(float const* const* channels, int frames);
    void encode_cycles(size_t& out_offset);
    void drain_instance(int instance, size_t& out_offset);
    bool reserve_out(size_t needed);

    const av_api_t& av;
    std::vector<AVFrame*> frames; ///< one 1024-frame input frame per instance
    AVPacket* packet = nullptr;
    std::vector<int> instance_channels;    ///< channel count of each instance
    std::vector<int> instance_first;       ///< first source channel of each instance
    std::vector<float const*> offset_ptrs; ///< channel pointers into the middle of a block
    int32_t num_channels = 0;
    int sampling_index = 0;
    int channel_config = 0;
    bool encode_failing = false;
    encoder_samples::channel_view_t view;
};
