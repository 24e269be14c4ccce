/*
 * Decodes one Opus multistream packet per message into an interleaved scratch buffer, then spreads
 * it over the per-channel rings and commits once. A packet that is empty, too large or refused
 * returns before the commit, so the rings do not advance for it.
 */
#include "receiver/codec/decoder_opus.h"

#include "common/logger.h"
#include "receiver/codec/sample_bound.h"

#include <opus/opus_multistream.h>

#include <climits>
#include <stdexcept>
#include <string>

decoder_opus_t::decoder_opus_t(const shared::audio_format& fmt, double host_sample_rate, double latency_sec)
    : decoder_t(fmt, host_sample_rate, latency_sec)
{
    const int n = static_cast<int>(ring_count);
    for (int c = 0; c < n; ++c)
        mapping.push_back(static_cast<unsigned char>(c));
    // Holds the longest packet for all channels, for example 2 x 5760 = 11520 floats for stereo,
    // so decoding needs no allocation.
    decode_buffer.assign(static_cast<size_t>(n) * c_opus_max_packet_frames, 0.0f);
    int error = OPUS_OK;
    opus_decoder = opus_multistream_decoder_create(48000, n, n, 0, mapping.data(), &error);
    creation_error = error;
    // The destructor will not run after a throw from here, so a decoder that exists despite an
    // error must be destroyed first.
    if (error != OPUS_OK || !opus_decoder)
    {
        if (opus_decoder)
            opus_multistream_decoder_destroy(opus_decoder);
        opus_decoder = nullptr;
        throw std::runtime_error(std::string("Couldn't create opus decoder: ") + opus_strerror(error));
    }
    output_limit = c_max_decoded_sample;
}

decoder_opus_t::~decoder_opus_t()
{
    if (opus_decoder)
        opus_multistream_decoder_destroy(opus_decoder);
}

void decoder_opus_t::decode_impl(void const* data, size_t bytes)
{
    take_requested_reset();
    if (bytes == 0 || !opus_decoder)
        return;
    // libopus takes the length as a signed 32-bit value, so a larger size would change in the cast
    // below.
    if (bytes > INT_MAX)
    {
        lgr_err(lgr_area_audio, "%s - Failed to decode samples: %s", "decode_impl", "packet too large");
        return;
    }
    const int decoded = opus_multistream_decode_float(opus_decoder, static_cast<const unsigned char*>(data),
                                                      static_cast<opus_int32>(bytes), decode_buffer.data(),
                                                      c_opus_max_packet_frames, 0);
    // Zero frames is not an error code, so it is reported with the invalid-packet text.
    if (decoded <= 0)
    {
        lgr_err(lgr_area_audio, "%s - Failed to decode samples: %s", "decode_impl",
                opus_strerror(decoded < 0 ? decoded : OPUS_INVALID_PACKET));
        return;
    }
    const uint32_t frames = writable(static_cast<uint64_t>(decoded));
    const size_t n = ring_count;
    for (size_t c = 0; c < n; ++c)
    {
        const span_t s = write_span(c, frames);
        // Channel c starts at float c and repeats every n floats: with n = 2, channel 1 reads
        // floats 1, 3, 5.
        const float* src = decode_buffer.data() + c;
        for (uint32_t i = 0; i < s.first; ++i)
            s.a[i] = bounded_sample(src[i * n]);
        // Continues where the first span stopped; 100 frames of stereo move the source by 200
        // floats.
        src += static_cast<size_t>(s.first) * n;
        for (uint32_t i = 0; i < s.second; ++i)
            s.b[i] = bounded_sample(src[i * n]);
    }
    commit(frames);
}
