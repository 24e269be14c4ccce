#pragma once
// Audio encoders of the transmitter.
//
// Every host block arrives as planar 32-bit float channels. Depending on the
// stream format it goes out as raw floats (no encoder: the audio callback
// sends one message per channel) or through an encoder that turns it into
// binary WebSocket messages:
//
//   PCM16  one message per block: channels x frames x 2 bytes, planar (all of
//          channel 0, then channel 1, ...), signed 16-bit little-endian.
//   PCM24  one message per block: channels x frames x 3 bytes, planar, signed
//          24-bit two's complement, low byte first.
//   Opus   one message per libopus multistream packet of 960 frames at
//          48000 Hz covering all channels (one mono stream per channel).
//   AAC    one message per 1024-frame cycle: the ADTS frames of every codec
//          instance (stereo 0-1, then one mono instance per further channel),
//          back to back.
//
// A message carries no header of its own; the receiver knows the layout from
// the last announced format, which is the encoder's `format` (the Opus encoder
// says 48000 Hz, the AAC encoder its output rate).
//
// Calling order, on the audio thread, with the client's encoder lock shared:
//
//   enc->encode_samples(channels, frames);
//   if (enc->has_data_to_send()) {
//       enc->data_lock();
//       size_t offset = 0;
//       for (int32_t size : enc->packet_sizes) {
//           send_binary(enc->out_bytes.data() + offset, size);   // one message
//           offset += size;
//       }
//       enc->data_was_sent();
//   }
//
// Every encode_samples call writes its packets from index 0 of out_bytes, so
// the packets of one call must be sent (and data_was_sent called) before the
// next call.
//
// Real-time behaviour: an encoder is built off the audio thread (or under the
// client's exclusive encoder lock) for a largest host block size. After that,
// encode_samples allocates nothing of its own for blocks up to that size;
// only a larger block grows the output buffers once. A block of 0 frames
// produces no message. Samples that are NaN or infinite are encoded as 0.
// encode_samples never throws: codec errors are logged (once per run of
// failures) and the affected audio is dropped, so a codec that keeps failing
// never makes a queue grow.

#include "common/shared_data.h"

#include <cstdint>
#include <memory>
#include <vector>

/// The frames an encoder delays the stream by, for any host block size: a
/// fixed part, plus, for an encoder that codes whole frames of `frame`
/// samples, the blocks it waits for until the first frame is full, plus
/// `blocks` whole host blocks (an encoder on a worker hands a block's packets
/// over with the next block). A plain value, so it can be kept beside the
/// encoder and read without it.
struct encoder_delay_t
{
    int32_t fixed = 0;
    int32_t frame = 0;  ///< 0: the encoder does not wait for whole frames
    int32_t blocks = 0; ///< whole host blocks of lag

    /// The delay for blocks of `block_frames` frames.
    int frames_for_block(int block_frames) const noexcept;

    /// The rule in one 64-bit word (fixed: 32 bits, frame: 24, blocks: 8), for an atomic.
    uint64_t packed() const noexcept;
    static encoder_delay_t unpacked(uint64_t word) noexcept;
};

/// Largest host block an encoder is prepared for when the caller does not say.
constexpr int c_encoder_default_max_block = 4096;

class encoder
{
public:
    explicit encoder(const shared::audio_format& fmt);
    virtual ~encoder();

    encoder(const encoder&) = delete;
    encoder& operator=(const encoder&) = delete;

    /// Consumes one host block: `channels` holds one pointer per channel of
    /// `format` (a null array or null channel reads as silence), `frames`
    /// samples each. Leaves the resulting packets in out_bytes/packet_sizes.
    virtual void encode_samples(float const* const* channels, int frames) = 0;

    /// Frames of delay the encoder adds for the given host block size. 0 for
    /// PCM and Opus; the AAC encoder adds its buffering, codec and resampler
    /// delay.
    int sample_delay(int block_frames) const { return delay_rule().frames_for_block(block_frames); }

    /// The rule sample_delay follows; fixed for the encoder's lifetime.
    virtual encoder_delay_t delay_rule() const;

    /// packet_sizes is not empty.
    virtual bool has_data_to_send() const;

    /// Taken before the packets are read; releases in data_was_sent.
    virtual void data_lock();

    /// Empties packet_sizes; out_bytes keeps its size and content.
    virtual void data_was_sent();

    /// The stream format as this encoder produces it (announced to receivers).
    shared::audio_format format;

    /// Input rings of encoders that collect whole codec frames (AAC).
    std::vector<std::vector<float>> input_buffers;
    int32_t num_input_buffers = 0;
    int32_t ring_length = 4096; ///< frames per input ring
    int32_t frame_size = 1024;  ///< frames per codec frame
    int32_t read_pos = 0;
    int32_t write_pos = 0;
    int32_t pending = 0; ///< frames in the rings not yet encoded

    /// The packets of the last encode_samples call, back to back from index 0.
    std::vector<uint8_t> out_bytes;
    /// Size of each packet in out_bytes; one entry is one binary message.
    std::vector<int32_t> packet_sizes;
};

/// Builds the encoder for a stream format, or returns null when the format is
/// sent without one (no channels, raw 32-bit float, mp3 or an unknown codec):
///
///   codec 2 (aac)  -> encoder_aac_avcodec
///   codec 3 (opus) -> encoder_opus
///   codec 0 (raw), bit depth 16 -> encoder_pcm16, 24 -> encoder_pcm24
///
/// AAC of more than 2 channels, and AAC or Opus of more than 16 channels, is
/// wrapped in encoder_mt_t, which encodes on a worker thread (libavcodec's AAC
/// costs the audio thread several percent of a block per channel; see
/// encoder_mt.h). `max_block_frames` is the largest host
/// block the encoder prepares its buffers for (values below 1 mean the
/// default). Codec set-up errors throw std::runtime_error; call it off the
/// audio thread or accept the set-up cost there.
std::shared_ptr<encoder> encoder_create(const shared::audio_format& fmt,
                                        int max_block_frames = c_encoder_default_max_block);
