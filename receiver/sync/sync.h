#pragma once
// The time line shared by every receiver of one process.
//
// A clock sample names a DAW (the local host, or a transmitter's host for the
// clocks received from the relay) and gives a sample position and a time.
// sync_adjust keeps one anchor per DAW and returns the time, in microseconds,
// at which the clock's block is to be played: while the DAW plays forward the
// time follows the sample count from the anchor exactly (no drift from the
// sender's clock); while the position stands still or jumps back (a loop, a
// relocation) the time line continues one block at a time; only a clock marked
// `restart` re-anchors. The same structure remembers the audio format of every
// received channel, so a received clock is converted at its stream's rate.
//
// One mutex guards everything; each operation holds it for its whole
// duration and calls nothing outside. Times are computed in 128 bits and
// clamped to 0..2^64-1, so no counter a relay sends can wrap them.

#include "common/sess_n_output.h"
#include "common/shared_data.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

/// One clock sample.
struct p2s_clock_t
{
    std::string daw; ///< DAW id
    int64_t smp = 0; ///< sample position
    uint64_t time_us = 0;
    uint64_t latency_us = 0; ///< subtracted from the result
    int32_t bs = 0;          ///< block size in frames
    bool restart = false;    ///< first clock after a clock reset
    double sr = 0;           ///< sample rate of the sender's clock reset point (not read by sync_adjust)
};

class sync_t
{
public:
    struct daw_t
    {
        int64_t anchor_sample = 0;
        uint64_t anchor_time_us = 0;
        int64_t pending_delta = 0; ///< frames moved since the anchor at the last call
        bool anchored = false;     ///< the last clock had `restart` set
        std::set<void*> users;     ///< processor instances using this DAW's clock
    };

    /// Stores the format of a received channel (replacing an older one).
    void sync_create_channel(const shared::sess_n_output_t& key, const shared::audio_format& format);
    void sync_remove_channel(const shared::sess_n_output_t& key);

    /// The play time of the clock's block: anchor time plus the samples moved
    /// at `rate`, minus the clock's latency (not below 0). A rate of 0 or
    /// below returns the clock's time unchanged. `user` (may be null) is
    /// added to the DAW's users.
    uint64_t sync_adjust(const p2s_clock_t& clock, int rate, void* user);
    /// The same at the sample rate of the channel's format, with no user; an
    /// unknown channel is registered with an all-zero format (so the clock's
    /// time comes back unchanged).
    uint64_t sync_adjust(const shared::sess_n_output_t& key, const p2s_clock_t& clock);

    /// Removes the user; a DAW left without users is forgotten.
    void sync_daw_user_remove(const std::string& daw, void* user);

    /// Every session client counts itself in when it is built and out when
    /// it is destroyed; when the last one goes, all DAWs and channels are forgotten.
    void sync_client_added();
    void sync_client_removed();

    int32_t client_count = 0;
    std::map<std::string, daw_t> daws;
    std::map<shared::sess_n_output_t, shared::audio_format> channels;
    std::mutex mutex;

private:
    uint64_t adjust_locked(const p2s_clock_t& clock, int rate, void* user);
};

/// The process's sync state, made on first use.
sync_t& kx_sync_cx();
