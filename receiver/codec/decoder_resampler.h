#pragma once
// Sample-rate conversion between a decoder's rings and the host's buffers
// (libsoxr: planar 32-bit float in and out, scale 1.0, default quality).
//
// The decoder asks for output ("fill this host block") and the converter takes
// from the rings only the input that output needs. libsoxr itself, asked for n
// frames, takes ceil(n x ratio) input frames and keeps the rounding; over hours
// that surplus would swallow the stream's latency inside the converter. So the
// converter counts what libsoxr has taken and put out, and hands it exactly the
// input that keeps its hold at the lead: the least it must hold to put out any
// frame whatever the phase of its block processing (its filter's reach plus
// one processing block, about 20 ms). The lead is measured once per rate pair,
// on silence, when the converter is made; should libsoxr ever come up short
// with input waiting, the lead grows by one output frame's worth and the call
// goes on.
//
// Output frame j of a converter started on a stream is the stream at input
// position j x ratio (libsoxr aligns its filter), so the converter knows the
// stream position of every frame it puts out: output_position().
//
// libsoxr grows its internal queues during its first calls. So that this does
// not happen on the audio thread, construction and clear() run silence through
// the converter in calls of varied size up to c_resampler_max_output_frames,
// the largest input included, a whole number of conversion periods long, and
// the next calls drop exactly the output of that silence: what comes out
// afterwards is what a fresh converter gives (same samples, same delay). After
// that, predictable_soxr_process() allocates nothing as long as each call asks
// for at most c_resampler_max_output_frames.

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
    /// `lead` is that of another converter of the same rates; below 0 it is measured.
    decoder_resampler_t(double input_rate, double output_rate, unsigned channels, double lead = -1.0);
    ~decoder_resampler_t();

    decoder_resampler_t(const decoder_resampler_t&) = delete;
    decoder_resampler_t& operator=(const decoder_resampler_t&) = delete;

    /// Puts out up to `out_frames` frames: from what libsoxr holds, and from
    /// `in`, of which it takes only what that output needs beyond the lead
    /// (`in_frames` may be 0: the converter gives what it holds; `out_frames`
    /// may be 0: it only tops its hold up to the lead, as when the input
    /// continues at the start of the ring). Stops short only when `in` runs
    /// out. `in` and `out` hold one pointer per channel
    /// (all channels, always); `out_frames` is at most
    /// c_resampler_max_output_frames. Allocates nothing after warm-up.
    void predictable_soxr_process(float const* const* in, size_t in_frames, float* const* out, size_t out_frames,
                                  size_t& consumed, size_t& produced);

    /// Stream position, in input frames taken since the last clear, of the next
    /// frame put out. Below 0 while warm-up silence still plays (rates that are
    /// not whole numbers, whose silence cannot be dropped exactly).
    double output_position() const;
    /// Input frames taken but not put out yet: the lead, give or take a frame,
    /// while the input keeps up.
    double held() const;
    /// Input frames beyond an output's own share that libsoxr holds.
    double lead() const { return feed.lead; }

    /// Forgets the history (a new stream starts) and warms up again. Allocates:
    /// never call it on the audio thread.
    void clear();

    unsigned channel_count() const { return feed.channels; }

private:
    /// libsoxr with the counts of what it has taken and put out.
    struct feed_t
    {
        soxr* handle = nullptr;
        unsigned channels = 0;
        double ratio = 1.0;     ///< input frames per output frame
        double lead = 0.0;      ///< input frames held beyond the share of the output put out
        double lead_step = 1.0; ///< one output frame's worth of input, at least one frame
        int64_t fed = 0;        ///< input frames taken since the last clear
        int64_t made = 0;       ///< output frames put out since then (dropped ones too)

        /// Asks for `out_frames` frames (0: only tops the hold up), feeding what
        /// they need beyond the lead; stops short only when `in` runs out.
        void run(float const* const* in, size_t in_frames, float* const* out, size_t out_frames, size_t& consumed,
                 size_t& produced);
    };

    /// The lead of a rate pair: silence through a one-channel converter in small calls.
    static double measure_lead(double input_rate, double output_rate);
    void warm_up();
    bool drop_warm_up_output(float const* const* in, size_t in_frames, size_t& consumed);

    feed_t feed;
    double in_rate = 0;
    double out_rate = 0;
    int64_t silence = 0;                  ///< warm-up input ahead of the stream
    int64_t skip_frames = 0;              ///< output of the warm-up silence still to drop
    std::vector<std::vector<float>> sink; ///< where dropped output goes
    std::vector<float*> sink_ptrs;
};
