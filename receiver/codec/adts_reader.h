#pragma once
// Reading the ADTS frames of one AAC message: only the 13-bit frame length of
// each 7-byte header is used (the other header fields are the transmitter's
// and are not relied on; the decoder is configured from the stream format).
// A length is taken only when the whole frame lies inside the message.

#include <cstddef>
#include <cstdint>

constexpr size_t c_adts_reader_header_bytes = 7;

enum class adts_frame_status_e
{
    ok,
    truncated_header, ///< fewer than 7 bytes left
    bad_length,       ///< a frame length below the header's 7 bytes
    truncated_frame,  ///< the frame runs past the end of the message
};

struct adts_frame_t
{
    adts_frame_status_e status = adts_frame_status_e::truncated_header;
    size_t length = 0;  ///< header included
    size_t payload = 0; ///< length - 7
};

/// The frame that starts `offset` bytes into a message of `bytes` bytes.
adts_frame_t adts_read_frame(const uint8_t* message, size_t bytes, size_t offset);

/// Text of a status for log lines.
const char* adts_frame_status_text(adts_frame_status_e status);
