#pragma once

#include "common/shared_data.h"

#include <cstddef>
#include <optional>

// The play-position text the transmitter's windows show: "HH:MM:SS" of whole seconds without a
// host frame rate, otherwise the time code ("HH:MM:SS:FF", or "HH:MM:SS.mmm" at the millisecond
// rate). Written into the caller's buffer, so the audio thread can make it without allocating.
// Returns the length written (the text is always terminated and cut to fit).
size_t tr_time_text(double seconds, const std::optional<shared::timecode_frame_rate_t>& rate, char* out,
                    size_t out_size);
