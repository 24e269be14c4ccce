#pragma once
// AAC streams on libavcodec's native "aac" decoder (AAC-LC).
//
// Channels are split over codec instances the way the transmitter encodes
// them: one instance for a mono or stereo stream; for n >= 3 channels a stereo
// instance for channels 0-1 and one mono instance for every further channel.
// A message holds one ADTS frame per instance, in instance order. Each
// instance is configured from the stream format (AAC-LC, the stream rate, 1 or
// 2 channels) and is fed only the raw payload our ADTS reader finds; the
// header's other fields are not used.
//
// Per message:
//   - a frame length of exactly 7 (an empty payload) ends the message and
//     publishes nothing, as the sender means by it;
//   - a header that runs past the message, a length below 7 or a frame past
//     its end stops reading (logged in area "audio"); what the earlier
//     instances decoded is published;
//   - an instance that needs more input writes nothing this time; when at
//     least one instance decoded, 1024 frames are published in every ring,
//     silence for the instances without output (never stale ring content);
//   - frames after the last instance's frame are ignored;
//   - decoded samples are bounded as raw floats are (sample_bound.h): NaN
//     and infinity become silence, the rest is limited to +-4.0 (+12 dBFS),
//     as decoded and again after the rate converter.
// A payload the codec refuses throws std::runtime_error
// ("decoder_aac_t::decode_impl avcodec_send_packet error: <e>, byte_size:
// <message bytes>, num_bytes: <payload bytes>") to the message handler; a
// failure to produce output resets that instance.

#include "common/av_library.h"
#include "receiver/codec/decoder.h"

#include <vector>

class decoder_aac_t : public decoder_t
{
public:
    /// Throws std::runtime_error with "decoder_aac_t - aac codec not found",
    /// "decoder_aac_t - cannot create aac code instance. You really are not
    /// supposed to see this :)", "decoder_aac_t - sample rate <rate> is not
    /// supported", "decoder_aac_t avcodec_open2 says: <error>" or, when
    /// libavcodec cannot be opened (see common/av_library.h), "decoder_aac_t -
    /// libavcodec is not available: <reason>". `library`: where libavcodec
    /// comes from (tests pass one that cannot load).
    decoder_aac_t(const shared::audio_format& format, double host_rate, double latency,
                  av_library_t& library = av_library());
    ~decoder_aac_t() override;

    void decode_impl(void const* data, size_t bytes) override;

    std::vector<AVCodecContext*> codec_instances;
    int32_t frames_per_packet = 1024;

private:
    void release();
    /// Copies one decoded frame of instance `instance` into rings first..;
    /// false when the frame is not usable.
    bool write_frame(size_t instance, size_t first);

    const av_api_t& av;
    std::vector<int> instance_channels;
    std::vector<uint8_t> packet_bytes; ///< one payload plus libavcodec's padding
    std::vector<uint8_t> decoded;      ///< per instance: 1 when it produced this message
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
};
