#pragma once
// Sample-rate conversion between a decoder's rings and the host's buffers
// (libsoxr: planar 32-bit float in and out, scale 1.0, default quality).
//
// The decoder asks for output ("fill this host block") rather than feeding
// input, so every call is bounded by the output room: libsoxr takes only the
// input that room needs, however much is waiting in the rings.
//
// libsoxr grows its internal queues during its first calls. So that this does
// not happen on the audio thread, construction and clear() run silence through
// the converter in calls of varied size up to c_resampler_max_output_frames,
// a whole number of conversion periods long, and the next calls drop exactly
// the output of that silence: what comes out afterwards is what a fresh
// converter gives (same samples, same delay). After that, process() allocates
// nothing as long as each call asks for at most c_resampler_max_output_frames.

#include <cstddef>
#include <cstdint>
#include <vector>

struct soxr;

/// Largest output a single libsoxr call is asked for.
constexpr size_t c_resampler_max_output_frames = 4096;
/// Most channels a converter takes (the channel pointer arrays live on the stack).
constexpr unsigned c_resampler_max_channels = 16;

class decoder_resampler_t
{
public:
    /// Throws std::runtime_error("decoder_t - cannot create resampler: <libsoxr text>")
    /// when libsoxr refuses the rates, for a rate outside 1000..10^7 Hz (NaN
    /// included), or for 0 or more than c_resampler_max_channels channels.
    decoder_resampler_t(double input_rate, double output_rate, unsigned channels);
    ~decoder_resampler_t();

    decoder_resampler_t(const decoder_resampler_t&) = delete;
    decoder_resampler_t& operator=(const decoder_resampler_t&) = delete;

    /// Calls libsoxr until all `in_frames` input frames are consumed or all
    /// `out_frames` output frames are produced, whichever comes first; stops
    /// early only when libsoxr makes no progress. `in` and `out` hold one
    /// pointer per channel (all channels, always); `out_frames` is at most
    /// c_resampler_max_output_frames. Allocates nothing after warm-up.
    void predictable_soxr_process(float const* const* in, size_t in_frames, float* const* out, size_t out_frames,
                                  size_t& consumed, size_t& produced);

    /// Forgets the history (a new stream starts) and warms up again. Allocates:
    /// never call it on the audio thread.
    void clear();

    unsigned channel_count() const { return channels; }

private:
    void warm_up();
    bool drop_warm_up_output(float const* const* in, size_t in_frames, size_t& consumed);

    soxr* handle = nullptr;
    double in_rate = 0;
    double out_rate = 0;
    unsigned channels = 0;
    int64_t skip_frames = 0;              ///< output of the warm-up silence still to drop
    std::vector<std::vector<float>> sink; ///< where dropped output goes
    std::vector<float*> sink_ptrs;
};
