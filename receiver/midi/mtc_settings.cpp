/*
 * Maps a rate code to its frame-rate record and throws for a value outside the enum, which a cast
 * from an integer can produce.
 */
#include "receiver/midi/mtc_settings.h"

#include <stdexcept>

shared::timecode_frame_rate_t timecode_frame_rate_from_mtc(mtc_fps_t fps)
{
    switch (fps)
    {
    case mtc_fps_24:
        return {24.0, false, false};
    case mtc_fps_25:
        return {25.0, false, false};
    case mtc_fps_30_drop:
        return {30.0, true, false};
    case mtc_fps_30:
        return {30.0, false, false};
    }
    throw std::invalid_argument("unsupported mtc_fps_t: " + std::to_string(static_cast<int32_t>(fps)));
}
