#pragma once
// Level-meter state of one processor: the audio thread feeds it every block,
// the windows' meter widgets read it under `mutex`.
//
// Levels are dB full scale between a floor of -72 dB and a ceiling of +12 dB
// and fall at 11.8 dB per second. Per channel: `level_db` is the displayed
// level, `hold_db` the held peak (drops by 11.8 dB when not raised for 0.8 s)
// and `peak_db` the longer-held maximum (follows the held peak when exceeded
// or after 2 s).
//
// Audio-thread rules: update_meters never allocates and never waits. It only
// try-locks `mutex`; when a reader holds it, that refresh is skipped (the next
// one catches up through the elapsed time). Size the channels with
// set_num_channels outside the audio callback.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace mtr
{
constexpr float c_floor_db = -72.0f;
constexpr float c_ceiling_db = 12.0f;
constexpr float c_fall_db_per_s = 11.8f;
constexpr uint64_t c_hold_us = 800001;  ///< held peak drops once this old
constexpr uint64_t c_peak_us = 2000000; ///< maximum follows the held peak when older

struct channel
{
    float hold_db = c_floor_db;  ///< held peak
    float peak_db = c_floor_db;  ///< longer-held maximum
    float block_max = 0.0f;      ///< largest sample of the last block, never below 0
    float block_min = 0.0f;      ///< smallest sample of the last block, never above 0
    float level_db = c_floor_db; ///< displayed level
    uint64_t hold_time = 0;      ///< µs, when hold_db was last set
    uint64_t peak_time = 0;      ///< µs, when peak_db was last set
    uint64_t last_update = 0;    ///< wall clock µs since 1970; 0 = never updated
};

struct meter_info_t
{
    std::mutex mutex; ///< guards everything below
    std::vector<channel> channels;
    double sample_rate = 44100.0;
    int32_t num_channels = 0;
    float overall_max = 0.0f;    ///< largest block_max since a reader last reset it
    float overall_min = 0.0f;    ///< smallest block_min likewise
    std::vector<int32_t> values; ///< carried along for the widgets; nothing here fills it
    /// Some channel's level, held peak or maximum is above the floor after the last
    /// update: a still meter widget has something to draw again. Read without the mutex.
    std::atomic<bool> above_floor{false};
};

/// Under the mutex: num_channels = n and channels resized to n (existing
/// channels keep their values, new ones start fresh). Not for the audio thread.
void set_num_channels(meter_info_t& info, int32_t n);

/// Updates channels first .. first+channel_count-1 (those that exist) from
/// channel_data[i] (indexed by the channel number itself). With a null array or
/// a null pointer the channel only decays. Does nothing when channel_count or
/// num_samples is not positive. Reads the wall clock once.
void update_meters(meter_info_t& info, const float* const* channel_data, int channel_count, int first, int num_samples);

/// The same with the time given (µs since 1970), for tests.
void update_meters_at(meter_info_t& info, const float* const* channel_data, int channel_count, int first,
                      int num_samples, uint64_t now_us);
} // namespace mtr
