#pragma once
// Seconds to time code.

#include <string>

#include "common/shared_data.h"

namespace shared
{
/// Converts a time in seconds to a time code at the given rate. Without drop
/// frame: pull-down slows the time by 1.001, the day wraps (86400 s), frames
/// are the rounded fraction times the rate (halves away from zero; a fraction
/// that rounds up may give frames equal to the rate). With drop frame the
/// seconds are first advanced by the frames the count skips (2 per minute,
/// none in every tenth minute), and a result on frame 0 or 1 of a minute that
/// is not a multiple of ten is moved to frame 2 or 3. A rate of exactly 1000
/// counts milliseconds with the separator '.'. A time code has no sign: a time
/// before zero (a count-in plays before the project's start) reads as zero.
timecode_t timecode_from_loc(double seconds, const timecode_frame_rate_t& rate);

/// The time code as the windows show it: "hh:mm:ss:ff", or "hh:mm:ss.mmm" when
/// the separator is '.' (frames then count milliseconds).
std::string timecode_print(const timecode_t& tc);
} // namespace shared
