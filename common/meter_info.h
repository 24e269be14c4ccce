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
// Two ways to feed it from an audio thread, neither allocating nor waiting:
// - update_meters turns the block into levels at once. It only try-locks
//   `mutex`; when a reader holds it, that refresh is skipped (the next one
//   catches up through the elapsed time).
// - push_block_peaks leaves only the block's extremes and its time in a ring
//   of recent blocks, with no lock, no logarithm and no clock read; a reader
//   turns them into levels, block by block with the same arithmetic, when it
//   takes the state with lock_for_reading. A reader that comes after more
//   than c_pending_blocks blocks sees only the newest of them.
// Size the channels with set_num_channels outside the audio callback.
//
// Only windows draw a meter. Each open window holds a reader_t on its
// processor's meter, and the audio thread feeds the meter only while is_read
// says one does: levels nobody draws cost the block nothing. The first window
// to open starts the meter from the floor (what it held when the last window
// closed is stale) and shows levels from the next block on.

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
    uint64_t last_update = 0;    ///< steady_clock_us(); 0 = never updated
};

/// Channels and blocks the ring of push_block_peaks holds.
constexpr int c_pending_channels = 16;
constexpr int c_pending_blocks = 128;

/// One channel's extremes in one block.
struct pending_range_t
{
    std::atomic<float> max{0.0f};
    std::atomic<float> min{0.0f};
};

/// One block's extremes as the audio thread leaves them. `seq` is odd while
/// the slot is written and 2 * (block number + 1) once it holds that block.
/// A slot starts a cache line and a stereo block fills only that line: the
/// audio thread writes one line per block.
struct alignas(64) pending_block_t
{
    std::atomic<uint64_t> seq{0};
    std::atomic<uint64_t> now_us{0};
    std::atomic<int32_t> num_samples{0};
    std::atomic<int32_t> count{0}; ///< channels metered in this block
    pending_range_t range[c_pending_channels];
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

    /// Blocks left by push_block_peaks: written by the audio thread without
    /// the mutex; pending_read (under the mutex) is how far readers took them.
    uint64_t pending_read = 0;
    /// On a line of its own: the readers' side above is written under the mutex.
    alignas(64) std::atomic<uint64_t> pending_written{0};
    /// Open windows drawing this meter (reader_t); the audio thread reads it every block.
    std::atomic<int32_t> readers{0};
    pending_block_t pending[c_pending_blocks];
    /// Some channel's level, held peak or maximum is above the floor after the last
    /// update: a still meter widget has something to draw again. Read without the mutex.
    std::atomic<bool> above_floor{false};
};

/// A window's hold on a meter: while one exists, is_read is true. The first one
/// resets the levels, peaks and extremes to the floor and drops the blocks left
/// unread. Message thread.
class reader_t
{
public:
    explicit reader_t(meter_info_t* info);
    ~reader_t();
    reader_t(const reader_t&) = delete;
    reader_t& operator=(const reader_t&) = delete;

private:
    meter_info_t* info;
};

/// Audio thread: some window draws this meter, so the block feeds it.
inline bool is_read(const meter_info_t& info) noexcept
{
    return info.readers.load(std::memory_order_relaxed) > 0;
}

/// Under the mutex: num_channels = n and channels resized to n (existing
/// channels keep their values, new ones start fresh). Not for the audio thread.
void set_num_channels(meter_info_t& info, int32_t n);

/// Updates channels first .. first+channel_count-1 (those that exist) from
/// channel_data[i] (indexed by the channel number itself). With a null array or
/// a null pointer the channel only decays. Does nothing when channel_count or
/// num_samples is not positive. Reads the steady clock once.
void update_meters(meter_info_t& info, const float* const* channel_data, int channel_count, int first, int num_samples);

/// The same with the time given (steady_clock_us()), for tests.
void update_meters_at(meter_info_t& info, const float* const* channel_data, int channel_count, int first,
                      int num_samples, uint64_t now_us);
/// Audio thread: leaves the extremes of channels 0 .. channel_count-1 (at
/// most c_pending_channels; a null pointer is a silent channel) of a block of
/// num_samples samples that ended at now_us (steady_clock_us()) for the readers.
/// One writer thread at a time.
void push_block_peaks(meter_info_t& info, const float* const* channel_data, int channel_count, int num_samples,
                      uint64_t now_us);

/// Reader: locks the mutex and first turns every block push_block_peaks left
/// since the last reader into levels, in order, as update_meters_at would
/// have at each block's time.
std::unique_lock<std::mutex> lock_for_reading(meter_info_t& info);
} // namespace mtr
