#pragma once
// MIDI time code messages: the data byte of a quarter-frame message (F1 dd) and the
// ten-byte full-frame message (F0 7F 7F 01 01 hr mn sc fr F7). The rate code (0 = 24, 1 = 25,
// 2 = 30 drop-frame, 3 = 30) goes in the hour byte; a code above 3 throws
// std::invalid_argument("mtc_smpte_type, wrong fps").

#include <array>
#include <cstdint>

#include "common/shared_data.h"

constexpr uint8_t c_mtc_quarter_frame_status = 0xF1;

/// Data byte of quarter-frame piece 0..7 of the time (pieces above 7 wrap).
uint8_t mtc_quarter_frame_data(uint8_t piece, int32_t rate_code, const shared::timecode_t& time);

std::array<uint8_t, 10> mtc_full_frame(int32_t rate_code, const shared::timecode_t& time);

/// The time a message carries for `position` seconds: the nearest frame. Rounded on its own,
/// the last half frame of a second reads as frame number `rate` (30 at 30 fps), which no
/// receiver takes for a time; it is the next second's first frame.
shared::timecode_t mtc_time_at(double position, const shared::timecode_frame_rate_t& rate);
