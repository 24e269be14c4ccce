#pragma once
// How loud a decoded sample may reach the host. A sender, or a relay, can put
// anything into a stream: any float in raw float, any level into an AAC
// encoder, or a payload crafted to decode to absurd values. Every decoder that
// bounds its output bounds it here, once as it writes its rings and once more
// after the rate converter, whose filter rings above the level of its input
// (decoder_t::output_limit). Overs that a float mix bus really carries stay
// well below the bound and pass untouched.

#include <algorithm>
#include <cmath>
#include <limits>

/// The loudest sample a decoder hands the host: 4.0 = +12 dBFS.
constexpr float c_max_decoded_sample = 4.0f;

/// `x` limited to +-c_max_decoded_sample; NaN and infinity become silence
/// (a limit alone would pass NaN on). Comparisons and a select, no branch and
/// no libm call, so a loop over a block compiles to a few vector instructions.
inline float bounded_sample(float x)
{
    const float limited = std::min(std::max(x, -c_max_decoded_sample), c_max_decoded_sample);
    return std::fabs(x) <= std::numeric_limits<float>::max() ? limited : 0.0f;
}
