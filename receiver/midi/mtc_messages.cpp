/*
 * Packs a time and a rate code into the bytes of time code messages. mtc_time_at first picks the
 * time for a position; the two builders then shift and mask its fields, after refusing an unknown
 * rate code.
 */
#include "receiver/midi/mtc_messages.h"

#include <cmath>
#include <stdexcept>

#include "common/timecode.h"

namespace
{
void check_rate_code(int32_t rate_code)
{
    if (rate_code < 0 || rate_code > 3)
        throw std::invalid_argument("mtc_smpte_type, wrong fps");
}
} // namespace

// Even pieces carry the low four bits of a field and odd pieces the rest, under the piece number:
// frame 29 (0x1D) gives 0x0D and 0x11. Piece 7 also holds the rate, so hour 23 at code 3 gives
// 0x77.
uint8_t mtc_quarter_frame_data(uint8_t piece, int32_t rate_code, const shared::timecode_t& time)
{
    check_rate_code(rate_code);
    const uint8_t ff = static_cast<uint8_t>(time.frames & 0xFF);
    switch (piece & 7)
    {
    case 0:
        return ff & 0x0F;
    case 1:
        return 0x10 | (ff >> 4);
    case 2:
        return 0x20 | (time.seconds & 0x0F);
    case 3:
        return 0x30 | (time.seconds >> 4);
    case 4:
        return 0x40 | (time.minutes & 0x0F);
    case 5:
        return 0x50 | (time.minutes >> 4);
    case 6:
        return 0x60 | (time.hours & 0x0F);
    default:
        return static_cast<uint8_t>(0x70 | (rate_code << 1) | (time.hours >> 4));
    }
}

std::array<uint8_t, 10> mtc_full_frame(int32_t rate_code, const shared::timecode_t& time)
{
    check_rate_code(rate_code);
    return {0xF0,         0x7F,         0x7F,
            0x01,         0x01,         static_cast<uint8_t>((rate_code << 5) | (time.hours & 0x1F)),
            time.minutes, time.seconds, static_cast<uint8_t>(time.frames & 0xFF),
            0xF7};
}

shared::timecode_t mtc_time_at(double position, const shared::timecode_frame_rate_t& rate)
{
    shared::timecode_t time = shared::timecode_from_loc(position, rate);
    // At 30 fps, 59.99 s rounds to frame 30 of second 59; adding 1/60 s gives about 60.007 s,
    // frame 0 of the next minute.
    if (rate.rate > 0 && time.frames >= std::lround(rate.rate))
    {
        // Half a frame on lies in the next second, at its first frame; the conversion carries
        // into minutes, hours and the day, and drop-frame numbering, as it does anywhere.
        const double frame_s = (rate.pull_down ? 1.001 : 1.0) / rate.rate;
        time = shared::timecode_from_loc(position + frame_s / 2, rate);
    }
    return time;
}
