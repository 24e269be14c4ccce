#pragma once
// ADTS framing of AAC frames: a 7-byte header without CRC in front of each
// raw AAC frame.
//
//   byte 0  0xFF
//   byte 1  0xF1: sync 1111, MPEG-4, layer 00, protection absent
//   byte 2  profile 00 | sampling-frequency index (4 bits) | private 0 |
//           channel configuration bit 2 (always 0)
//   byte 3  channel configuration bits 1-0 | 0000 | frame length bits 12-11
//   byte 4  frame length bits 10-3
//   byte 5  frame length bits 2-0 | 00000
//   byte 6  0 (buffer fullness 0, one raw data block)
//
// Frame length = payload + 7 and must fit 13 bits. Receivers read only the
// frame length.

#include <cstdint>

constexpr int c_adts_header_bytes = 7;
/// Largest frame (header included) the 13-bit length field can describe.
constexpr int c_adts_max_frame_bytes = 8191;

/// Sampling-frequency index of an output rate (truncated to an integer):
/// 96000 -> 0, 88200 -> 1, 48000 -> 3, 44100 -> 4, 22050 -> 7. Any other rate
/// throws std::runtime_error("adts_sample_rate - cannot map sample rate to AAC
/// ADTS value. Sample Rate is: <rate>").
int adts_sample_rate(double sample_rate);

/// Writes the 7 header bytes for a frame of `payload_bytes` bytes (at most
/// c_adts_max_frame_bytes - 7).
void adts_write_header(uint8_t* dst, int payload_bytes, int sampling_index, int channel_config);
