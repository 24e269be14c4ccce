#pragma once
// A loaded take on its way to the audio thread, at the host's rate.
//
// The player's thread reads the take ahead (fill) into a ring of c_ring_frames frames per
// channel, converting it to the host's rate; the audio thread takes it from there (pull).
// Neither side ever waits for the other: each of the ring's two positions is an atomic that
// only one side writes, and the audio thread only copies.
//
// Every play starts at the take's beginning. A pass over the take from its beginning is a
// "run", and the audio thread always moves on to the newest run it sees, dropping what was
// left of the one before. The reading side starts a new run:
// - when the host's rate changes (or on the first fill);
// - when nothing plays and the audio thread has taken frames of the current run (a play
//   ended or was stopped), so that the next play start finds the beginning ready;
// - when the audio thread asks for one: a play start that found the run already begun.
// Until a run from the beginning is there, a play start pulls nothing (the host hears
// silence, and the play position stays at 0).
//
// A take at another rate than the host's goes through a band-limited converter (libsoxr at its
// default quality), which filters out what lies above the lower rate's half, so nothing folds
// back into the band the host plays. The converter is made when a run at a new rate starts and
// cleared at each run's start; at the run's end it is drained, so the take's end comes out
// whole. A take at the host's rate is copied as it is, sample for sample, with no converter.
//
// Memory: the ring (c_ring_frames x channels floats), the converter's input
// (take_file_t::c_max_read_frames x channels floats) and one read's bytes, at most 10 MiB for 64
// channels; and, for a take at another rate than the host's, libsoxr's state: its filter stages
// and their buffers, which the bounded input and output of each call keep bounded, measured at
// about 0.5 MiB per channel at most (the widest ratios). In all at most about 42 MiB, for 64
// channels; about 1.3 MiB in stereo.

#include "receiver/recorder/take_file.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

struct soxr;

class take_read_ahead_t
{
public:
    static constexpr int c_ring_frames = 32768;

    /// Message thread: takes the opened take and makes the ring. No reading yet.
    explicit take_read_ahead_t(std::unique_ptr<take_file_t> file);
    ~take_read_ahead_t();

    take_read_ahead_t(const take_read_ahead_t&) = delete;
    take_read_ahead_t& operator=(const take_read_ahead_t&) = delete;

    const take_file_t& file() const noexcept { return *take; }
    int channels() const noexcept { return chans; }

    /// Player's thread: starts runs as described above and reads ahead by at most
    /// take_file_t::c_max_read_frames frames, for a host at `host_rate` (0 before the host
    /// told it: the take's own rate). `playing`: a play is on. Returns true when there may be
    /// more to read right now, false when the ring is full or the run read whole.
    bool fill(double host_rate, bool playing);

    struct pulled_t
    {
        int frames = 0;     ///< frames written into the channels
        bool ended = false; ///< the current run has been taken whole
        double seconds = 0; ///< play position in the current run
    };
    /// Audio thread: up to `frames` frames of the current run into out[0..channels) (only
    /// channels the take has; the caller clears the rest). `restart`: this block starts a
    /// play, whose frames must come from the take's beginning.
    pulled_t pull(float* const* out, int channels, int frames, bool restart) noexcept;

private:
    void new_run();
    /// Player's thread: up to n frames of the run, converted, into dst[0..channels); how many
    /// came (none while the converter fills its filter).
    int convert(float** dst, int n);

    const std::unique_ptr<take_file_t> take;
    const int chans;
    std::vector<float> ring; ///< channel ch at ch * c_ring_frames

    // Written by the player's thread. Runs are published as id << 48 | ring position.
    std::atomic<uint64_t> write_pos{0};
    std::atomic<uint64_t> run_start{0}; ///< where the newest run starts in the ring
    std::atomic<uint64_t> run_end{0};   ///< where a run read whole ends
    std::atomic<double> run_rate{0};    ///< the newest run's rate (stored before run_start)
    // Written by the audio thread.
    std::atomic<uint64_t> read_pos{0};
    std::atomic<uint32_t> rewind_asks{0};
    std::atomic<uint32_t> rewind_after{0}; ///< the run the last ask found begun

    // The player's thread's own.
    uint32_t run_id = 0;
    uint64_t written = 0;
    uint64_t start = 0;
    double rate = 0;
    double ratio = 1;
    double converter_rate = 0; ///< the host rate `converter` was made for
    int64_t next_in = 0;
    int64_t out_done = 0;
    int64_t out_total = 0;
    bool done = false;
    uint32_t asks_seen = 0;
    std::vector<float> in;     ///< channel ch at ch * c_max_read_frames
    soxr* converter = nullptr; ///< null while the rates are equal (or it failed)
    std::vector<uint8_t> raw;

    // The audio thread's own.
    uint32_t pull_id = 0;
    uint64_t pulled = 0;
    uint64_t heard = 0;
    double pull_rate = 0;
    bool waiting = false;
    uint32_t wait_after = 0;
};
