#pragma once
// Opus streams: one libopus multistream packet per message, decoded at
// 48000 Hz with one mono stream per channel (no coupled streams, mapping
// 0..n-1), as the transmitter encodes them. The stream rate of the rings is
// the announced one (48000), so the base class converts to the host rate.
//
// A packet that libopus refuses is lost and logged in area "audio"; a packet
// of more frames than a ring holds is cut to the ring. libopus decodes a
// stream encoded from a very loud signal just as loud: decoded samples are
// bounded as raw floats are (sample_bound.h), before and after the rate
// converter.

#include "receiver/codec/decoder.h"

#include <vector>

struct OpusMSDecoder;

/// Most frames one Opus packet can carry (120 ms at 48000 Hz).
constexpr int c_opus_max_packet_frames = 5760;

class decoder_opus_t : public decoder_t
{
public:
    /// Throws std::runtime_error("Couldn't create opus decoder: <libopus text>").
    decoder_opus_t(const shared::audio_format& format, double host_rate, double latency);
    ~decoder_opus_t() override;

    void decode_impl(void const* data, size_t bytes) override;

    OpusMSDecoder* opus_decoder = nullptr;
    std::vector<unsigned char> mapping;
    std::vector<float> decode_buffer; ///< n x 5760 floats, interleaved
    int32_t creation_error = 0;
};
