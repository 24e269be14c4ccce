/*
 * Measures one frame in place and keeps no state, so a caller can step through a message by adding
 * length to offset while the status is ok.
 */
#include "receiver/codec/adts_reader.h"

adts_frame_t adts_read_frame(const uint8_t* message, size_t bytes, size_t offset)
{
    adts_frame_t frame;
    // Checking offset first keeps the unsigned subtraction from wrapping; offset equal to bytes
    // also yields truncated_header.
    if (offset > bytes || bytes - offset < c_adts_reader_header_bytes)
        return frame;
    const uint8_t* h = message + offset;
    // For example, h[3..5] = 01 20 7F hex gives 2048 + 256 + 3 = 2307.
    frame.length =
        (static_cast<size_t>(h[3] & 0x3) << 11) | (static_cast<size_t>(h[4]) << 3) | (static_cast<size_t>(h[5]) >> 5);
    // On either failure length keeps the value read, but payload stays 0.
    if (frame.length < c_adts_reader_header_bytes)
        frame.status = adts_frame_status_e::bad_length;
    else if (frame.length > bytes - offset)
        frame.status = adts_frame_status_e::truncated_frame;
    else
    {
        frame.status = adts_frame_status_e::ok;
        frame.payload = frame.length - c_adts_reader_header_bytes;
    }
    return frame;
}

const char* adts_frame_status_text(adts_frame_status_e status)
{
    switch (status)
    {
    case adts_frame_status_e::ok:
        return "ok";
    case adts_frame_status_e::truncated_header:
        return "message ends inside a frame header";
    case adts_frame_status_e::bad_length:
        return "frame length below the header size";
    // Shares the final return with values outside the enum.
    case adts_frame_status_e::truncated_frame:
        break;
    }
    return "frame runs past the end of the message";
}
