/*
 * Feeds a take through a ring as numbered runs, one thread writing and one reading. fill chooses
 * the run, puts frames into the ring directly or through convert, and then publishes write_pos;
 * pull adopts the newest run_start, copies frames out and then gives their space back through
 * read_pos. Positions keep counting across runs, so the ring index is the position modulo
 * c_ring_frames. pull cannot start a run itself: it leaves an ask that a later fill answers with
 * new_run.
 */
#include "receiver/recorder/take_read_ahead.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace
{
// A run's id and position share one atomic, so neither can be seen without the other. 48 bits of
// position last over eleven years at 768000 frames a second.
constexpr int c_run_shift = 48;
constexpr uint64_t c_pos_mask = (uint64_t(1) << c_run_shift) - 1;
constexpr int c_in_frames = take_file_t::c_max_read_frames;

uint64_t pack(uint32_t id, uint64_t pos)
{
    return uint64_t(id) << c_run_shift | (pos & c_pos_mask);
}
uint32_t id_of(uint64_t packed)
{
    return uint32_t(packed >> c_run_shift);
}
uint64_t pos_of(uint64_t packed)
{
    return packed & c_pos_mask;
}
} // namespace

// `file` must not be null. `take` has to stay declared before `chans`, `ring` and `in`, whose
// sizes are read through it.
take_read_ahead_t::take_read_ahead_t(std::unique_ptr<take_file_t> file)
    : take(std::move(file)), chans(take->format().channels), ring((size_t)chans * c_ring_frames, 0.0f),
      in((size_t)chans * c_in_frames, 0.0f)
{
    raw.reserve((size_t)c_in_frames * (size_t)take->format().frame_bytes);
}

take_read_ahead_t::~take_read_ahead_t()
{
    if (converter != nullptr)
        soxr_delete(converter);
}

void take_read_ahead_t::new_run()
{
    run_id = (run_id + 1) & 0xFFFF;
    if (run_id == 0)
        run_id = 1; // 0 stands for "no run yet"
    start = written;
    next_in = 0;
    out_done = 0;
    const take_format_t& f = take->format();
    // Input frames per output frame: a 96000 Hz take on a 48000 Hz host gives 2, so 960000 frames
    // become 480000.
    ratio = (double)f.rate / rate;
    out_total = f.rate == (int)rate ? f.frames : (int64_t)((double)f.frames / ratio);
    // The converter is made for a rate once, and starts each run afresh. Without one (it could
    // not be made, or failed) the run is silence, of its length.
    if (converter != nullptr && (f.rate == (int)rate || converter_rate != rate || soxr_clear(converter) != nullptr))
    {
        soxr_delete(converter);
        converter = nullptr;
    }
    if (converter == nullptr && f.rate != (int)rate)
    {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
        soxr_error_t error = nullptr;
        converter = soxr_create((double)f.rate, rate, (unsigned)chans, &error, &io, nullptr, nullptr);
        if (error != nullptr && converter != nullptr)
        {
            soxr_delete(converter);
            converter = nullptr;
        }
    }
    converter_rate = rate;
    run_rate.store(rate, std::memory_order_relaxed);
    run_start.store(pack(run_id, start), std::memory_order_release);
    // The length is rounded down and can reach 0: 50 frames taken from 768000 Hz to 8000 Hz have
    // ratio 96. Such a run ends where it starts.
    done = out_total <= 0;
    if (done)
        run_end.store(pack(run_id, written), std::memory_order_release);
}

bool take_read_ahead_t::fill(double host_rate, bool playing)
{
    // A host rate outside what takes may have is taken as the nearest bound, which keeps the
    // work per frame heard bounded (at most 96 frames read per frame played).
    const double wanted = host_rate > 0 ? std::clamp(host_rate, (double)c_take_min_rate, (double)c_take_max_rate)
                                        : (double)take->format().rate;
    if (run_id == 0 || wanted != rate)
    {
        rate = wanted;
        new_run();
    }
    const uint32_t asks = rewind_asks.load(std::memory_order_acquire);
    if (asks != asks_seen)
    {
        // An ask counts only against the run it found begun. If a rate change has already replaced
        // that run, the new one serves the play start.
        asks_seen = asks;
        if (rewind_after.load(std::memory_order_relaxed) == run_id)
            new_run();
    }
    else if (!playing && read_pos.load(std::memory_order_acquire) > start)
        new_run();
    if (done)
        return false;

    // Frames of a dropped run count as used until pull moves read_pos past them. The acquire makes
    // sure pull has finished copying before their space is overwritten.
    const uint64_t used = written - read_pos.load(std::memory_order_acquire);
    if (used >= (uint64_t)c_ring_frames)
        return false;
    // One stretch without a wrap: with written at 40000 and read_pos at 10000, `at` is 7232 and
    // 2768 frames are free, so n is at most 2768.
    const int at = int(written % c_ring_frames);
    int n = (int)std::min<int64_t>({(int64_t)c_ring_frames - (int64_t)used, (int64_t)(c_ring_frames - at),
                                    (int64_t)c_in_frames, out_total - out_done});
    float* dst[c_take_max_channels];
    for (int ch = 0; ch < chans; ++ch)
        dst[ch] = ring.data() + (size_t)ch * c_ring_frames + (size_t)at;

    if (take->format().rate == (int)rate)
    {
        take->read(next_in, n, dst, raw);
        next_in += n;
    }
    else
        n = convert(dst, n);
    out_done += n;
    written += (uint64_t)n;
    write_pos.store(written, std::memory_order_release);
    if (out_done >= out_total)
    {
        done = true;
        run_end.store(pack(run_id, written), std::memory_order_release);
    }
    return !done;
}

int take_read_ahead_t::convert(float** dst, int n)
{
    if (converter != nullptr)
    {
        const int64_t left = take->format().frames - next_in;
        size_t made = 0;
        soxr_error_t error = nullptr;
        if (left > 0)
        {
            // The input n frames take: libsoxr keeps what it cannot turn into output yet, and
            // the output it has no room for.
            const int count = (int)std::min<int64_t>({left, (int64_t)c_in_frames, (int64_t)std::ceil(n * ratio)});
            float* at[c_take_max_channels];
            for (int ch = 0; ch < chans; ++ch)
                at[ch] = in.data() + (size_t)ch * c_in_frames;
            take->read(next_in, count, at, raw);
            size_t used = 0;
            error = soxr_process(converter, at, (size_t)count, &used, dst, (size_t)n, &made);
            // Only what the converter consumed counts as read; the rest is read from the file
            // again next time.
            next_in += (int64_t)used;
        }
        else // the take's end: what the converter still holds
            error = soxr_process(converter, nullptr, 0, nullptr, dst, (size_t)n, &made);
        if (error != nullptr)
        {
            soxr_delete(converter);
            converter = nullptr;
        }
        else if (made > 0 || left > 0)
        {
            // The filter rings a little past a full-scale step.
            for (int ch = 0; ch < chans; ++ch)
                for (size_t i = 0; i < made; ++i)
                    dst[ch][i] = bounded_sample(dst[ch][i]);
            // This may be 0 while input is left; fill then still returns true, so its caller knows
            // to come back.
            return (int)made;
        }
    }
    // Drained, or no converter: silence up to the run's length.
    for (int ch = 0; ch < chans; ++ch)
        std::fill(dst[ch], dst[ch] + n, 0.0f);
    return n;
}

take_read_ahead_t::pulled_t take_read_ahead_t::pull(float* const* out, int channels, int frames, bool restart) noexcept
{
    const uint64_t newest = run_start.load(std::memory_order_acquire);
    if (id_of(newest) != pull_id)
    {
        // The run starts at or after everything written before it: moving there never goes back.
        pull_id = id_of(newest);
        pulled = pos_of(newest);
        read_pos.store(pulled, std::memory_order_release);
        heard = 0;
        pull_rate = run_rate.load(std::memory_order_relaxed);
    }
    // A run with nothing taken from it is still at its beginning and plays at once. Before the
    // first run pull_id is 0, which matches no run in fill, so that ask adds no extra run.
    if (restart && (heard != 0 || pull_id == 0))
    {
        waiting = true;
        wait_after = pull_id;
        rewind_after.store(pull_id, std::memory_order_relaxed);
        rewind_asks.store(rewind_asks.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    pulled_t result;
    if (waiting)
    {
        if (pull_id == wait_after)
            return result;
        waiting = false;
    }
    const uint64_t available = write_pos.load(std::memory_order_acquire) - pulled;
    const int n = (int)std::min<uint64_t>((uint64_t)std::max(frames, 0), available);
    const int at = int(pulled % c_ring_frames);
    // The copy splits at the ring's end: with pulled at 65000, `at` is 32232, so 1024 frames are
    // 536 from there and 488 from the ring's start.
    const int first = std::min(n, c_ring_frames - at);
    for (int ch = 0; ch < std::min(channels, chans); ++ch)
    {
        const float* const src = ring.data() + (size_t)ch * c_ring_frames;
        std::copy(src + at, src + at + first, out[ch]);
        std::copy(src, src + (n - first), out[ch] + first);
    }
    pulled += (uint64_t)n;
    read_pos.store(pulled, std::memory_order_release);
    heard += (uint64_t)n;
    const uint64_t end = run_end.load(std::memory_order_acquire);
    result.frames = n;
    // run_end keeps an older run's mark until a newer one is read whole, hence the id check. Its
    // initial 0 would otherwise count as ended before the first run.
    result.ended = pull_id != 0 && id_of(end) == pull_id && pulled >= pos_of(end);
    result.seconds = pull_rate > 0 ? (double)heard / pull_rate : 0.0;
    return result;
}
