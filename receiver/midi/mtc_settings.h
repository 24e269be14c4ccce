#pragma once
// The listener's MIDI time code settings and the rates of the four time-code formats.

#include <cstdint>
#include <string>

#include "common/shared_data.h"

/// Rate code; the same numbers travel in the quarter and full frames.
enum mtc_fps_t : int32_t
{
    mtc_fps_24 = 0,
    mtc_fps_25 = 1,
    mtc_fps_30_drop = 2,
    mtc_fps_30 = 3,
};

/// Where the time code goes.
enum mtc_output_t : int32_t
{
    mtc_out_daw = 0,        ///< to the host with the next audio block
    mtc_out_int_device = 1, ///< the plug-in's own virtual MIDI port
    mtc_out_ext_device = 2, ///< an existing MIDI output of the machine
};

struct mtc_settings_t
{
    bool is_on = false;
    mtc_fps_t fps = mtc_fps_30;
    mtc_output_t output = mtc_out_int_device;
    std::string output_device_name;
    std::string output_device_id;
    int32_t offset_frames = 0; ///< frames added to the position
};

/// 0 -> 24, 1 -> 25, 2 -> 30 drop-frame, 3 -> 30; never pull-down. Any other code throws
/// std::invalid_argument("unsupported mtc_fps_t: <code>").
shared::timecode_frame_rate_t timecode_frame_rate_from_mtc(mtc_fps_t fps);
