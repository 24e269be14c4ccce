#pragma once
// Delay that the resampler adds for a sample-rate conversion.

#include <cstdint>
#include <map>
#include <utility>

namespace shared
{
/// (input rate, output rate) -> delay in input samples, for all pairs of the
/// 13 rates 11025 ... 384000 Hz (equal rates give 0). Built at process start.
extern const std::map<std::pair<double, double>, int32_t> c_soxr_delay_table;

/// The table's value for the pair; 0 for a pair not in the table, the first
/// such miss of the process logged as an error in area "audio". Allocates
/// nothing.
int32_t input_sample_delay_soxr(double input_rate, double output_rate);
} // namespace shared
