/*
 * Runs a dedicated thread that turns reported positions and scheduled jumps into MIDI time code
 * messages for a sink. The reporting calls leave their data under state_lock, and only try that
 * lock, so they give up rather than block. The loop in run applies a due event, computes the
 * present position, sends, and sleeps until the next quarter-frame tick or the front event.
 * Starting and stopping take control_lock first, then the settings or the state lock, and those
 * two are not held together. The public class at the end forwards to this implementation.
 */
#include "receiver/midi/mtc_generator.h"

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include "common/logger.h"
#include "common/thread_name.h"
#include "common/timecode.h"
#include "common/wire_constants.h"
#include "receiver/midi/mtc_messages.h"
#include "receiver/midi/thread_priority.h"

namespace
{
constexpr long double c_apply_now_s = 0.0001L;
// Waits shorter than about one microsecond are skipped and the loop runs again at once.
constexpr long double c_min_wait_s = 1001e-9L;
// One slot stays empty so that a full ring differs from an empty one, which leaves room for five
// pairs.
constexpr size_t c_fit_ring = 6;
constexpr size_t c_max_events = mtc_generator_t::c_max_events;

struct mtc_position_event_t
{
    double position = 0;
    long double due = 0;
    bool frozen = false;
};

bool valid_rate_code(int32_t code)
{
    return code >= 0 && code <= 3;
}
} // namespace

class mtc_generator_impl_t
{
public:
    mtc_generator_impl_t(mtc_event_sink_it* sink_, bool averaging_, wall_clock_t clock_)
        : sink(sink_), averaging(averaging_), clock(std::move(clock_))
    {
    }

    ~mtc_generator_impl_t() { stop(); }

    mtc_settings_t settings_copy() const
    {
        std::shared_lock<std::shared_mutex> lock(settings_lock);
        return settings;
    }

    mtc_output_t output() const
    {
        std::shared_lock<std::shared_mutex> lock(settings_lock);
        return settings.output;
    }

    // Starts or stops the thread only when is_on changed. A new rate or offset needs no restart,
    // because run reads both on every pass.
    void update_settings(const mtc_settings_t& next)
    {
        // An unknown code must not be stored: timecode_frame_rate_from_mtc would throw on the
        // generator thread, where nothing catches it.
        if (!valid_rate_code(next.fps))
        {
            lgr_err(lgr_area_midi, "mtc_generator_t::update_settings - unsupported mtc_fps_t: %d, ignored\n",
                    static_cast<int>(next.fps));
            return;
        }
        std::lock_guard<std::mutex> control(control_lock);
        bool was_on = false;
        {
            std::unique_lock<std::shared_mutex> lock(settings_lock);
            was_on = settings.is_on;
            settings = next;
        }
        if (was_on == next.is_on)
            return;
        bool connected = false;
        {
            std::lock_guard<std::mutex> lock(state_lock);
            connected = source_connected;
        }
        if (next.is_on && connected)
            start_locked();
        else
            stop_locked();
    }

    void start()
    {
        std::lock_guard<std::mutex> control(control_lock);
        start_locked();
    }

    void stop()
    {
        std::lock_guard<std::mutex> control(control_lock);
        stop_locked();
    }

    bool is_running() const
    {
        std::lock_guard<std::mutex> lock(state_lock);
        return running;
    }

    // Repeating the current state does nothing, so it causes no new full frame. With is_on false
    // the state is only remembered for a later update_settings.
    void set_source_connected(bool connected)
    {
        std::lock_guard<std::mutex> control(control_lock);
        {
            std::lock_guard<std::mutex> lock(state_lock);
            if (source_connected == connected)
                return;
            source_connected = connected;
        }
        if (!settings_copy().is_on)
            return;
        if (connected)
            start_locked();
        else
            stop_locked();
    }

    bool is_source_connected() const
    {
        std::lock_guard<std::mutex> lock(state_lock);
        return source_connected;
    }

    // Gives position_locked a new point to run on from. It neither sets relocate nor clears
    // frozen, so a report alone causes no full frame and does not release a standing code.
    void report_position(double position, double block_time)
    {
        if (!std::isfinite(position) || !std::isfinite(block_time))
            return;
        // Audio thread: a report missed while the generator holds the lock is replaced by
        // the next block's.
        std::unique_lock<std::mutex> lock(state_lock, std::try_to_lock);
        if (!lock.owns_lock())
            return;
        const double x = static_cast<double>(static_cast<long double>(block_time) - anchor);
        base_position = position;
        base_offset = x;
        positioned = true;
        if (!averaging)
            return;
        fit_pairs[fit_write] = {position, x};
        fit_write = (fit_write + 1) % c_fit_ring;
        // When the write index catches the read index, the oldest pair is given up: after a sixth
        // report write is 0 and read becomes 1, leaving (0 + 6 - 1) % 6 = 5 pairs.
        if (fit_write == fit_read)
            fit_read = (fit_write + 1) % c_fit_ring;
        fit_locked();
    }

    // Returns false only when the lock was busy. Invalid numbers return true, because asking again
    // with them could not succeed.
    bool schedule_event(bool playing, double position, double block_time, double offset)
    {
        if (!std::isfinite(position) || !std::isfinite(block_time) || !std::isfinite(offset))
            return true;
        mtc_position_event_t event;
        // Both sides move by the same offset: position 10 at block time 100 with offset 0.005
        // becomes position 10.005 due at 100.005.
        event.due = static_cast<long double>(block_time) + offset;
        event.position = position + offset;
        event.frozen = !playing;
        {
            // Audio thread: this generator's thread may hold the lock (and be preempted
            // while it does); the caller asks again with its next block instead of waiting.
            std::unique_lock<std::mutex> lock(state_lock, std::try_to_lock);
            if (!lock.owns_lock())
                return false;
            const long double now = clock();
            if (event.due - now <= c_apply_now_s)
                apply_locked(event, now);
            else
                push_event_locked(event);
            // run compares this count in its wait, so it wakes and works out the wait anew with
            // this event included.
            ++events_version;
        }
        wakeup.notify_all();
        return true;
    }

private:
    // Caller holds control_lock. Setting relocate makes the first pass send a full frame and begin
    // a new quarter-frame cycle.
    void start_locked()
    {
        {
            std::lock_guard<std::mutex> lock(state_lock);
            if (running)
                return;
            running = true;
            relocate = true;
        }
        // A thread that ended on its own (a stop asked from the generator thread) is joined
        // here rather than left joinable.
        if (thread.joinable())
            thread.join();
        thread = std::thread([this] { run(); });
    }

    // Caller holds control_lock. A thread cannot join itself, so a stop from the sink only clears
    // running, and run leaves at its next check.
    void stop_locked()
    {
        {
            std::lock_guard<std::mutex> lock(state_lock);
            running = false;
            event_count = 0;
            event_first = 0;
        }
        wakeup.notify_all();
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
            thread.join();
    }

    // The least-squares line position = slope * x + intercept over the pairs in the ring,
    // computed about the means so that x values far from 0 lose no precision. Fewer than two
    // pairs or all x equal leave the previous fit as it is.
    void fit_locked()
    {
        const size_t n = (fit_write + c_fit_ring - fit_read) % c_fit_ring;
        if (n < 2)
            return;
        double mean_x = 0, mean_y = 0;
        for (size_t i = 0, k = fit_read; i < n; ++i, k = (k + 1) % c_fit_ring)
        {
            mean_x += fit_pairs[k].x;
            mean_y += fit_pairs[k].y;
        }
        mean_x /= static_cast<double>(n);
        mean_y /= static_cast<double>(n);
        double sxx = 0, sxy = 0;
        for (size_t i = 0, k = fit_read; i < n; ++i, k = (k + 1) % c_fit_ring)
        {
            const double dx = fit_pairs[k].x - mean_x;
            sxx += dx * dx;
            sxy += dx * (fit_pairs[k].y - mean_y);
        }
        if (!(sxx > 0) || !std::isfinite(sxx) || !std::isfinite(sxy))
            return;
        // Pairs (x, y) of (1, 11), (2, 12) and (3, 13) have means 2 and 12, sxx = 2 and sxy = 2,
        // so the slope is 1 and the intercept 10; at elapsed 3.5 the code reads 13.5.
        const double slope = sxy / sxx;
        const double intercept = mean_y - slope * mean_x;
        if (!std::isfinite(slope) || !std::isfinite(intercept))
            return;
        fit_slope = slope;
        fit_intercept = intercept;
        fit_valid = true;
    }

    // Caller holds state_lock. The position runs on from now, so base_offset is 0. The old fit and
    // its pairs were measured against the former anchor and must go with it.
    void apply_locked(const mtc_position_event_t& event, long double now)
    {
        relocate = true;
        frozen = event.frozen;
        positioned = true;
        base_position = event.position;
        base_offset = 0;
        anchor = now;
        fit_valid = false;
        fit_read = fit_write = 0;
    }

    // Caller holds state_lock. Events stay in arrival order, and run looks only at the front one.
    void push_event_locked(const mtc_position_event_t& event)
    {
        if (event_count == c_max_events)
        {
            event_first = (event_first + 1) % c_max_events;
            --event_count;
        }
        events[(event_first + event_count) % c_max_events] = event;
        ++event_count;
    }

    // The eight pieces span two frames, 80 ms at 25 fps, so piece 0 latches the time and the other
    // seven describe that same moment. Pieces of different times would add up to a time that never
    // occurred.
    void send_quarter_frame(int32_t rate_code, const shared::timecode_t& time)
    {
        if (piece == 0)
            latched_time = time;
        const unsigned char message[2] = {c_mtc_quarter_frame_status,
                                          mtc_quarter_frame_data(piece, rate_code, latched_time)};
        sink->on_mtc_event(message, 2);
        if (piece == 0)
            sink->on_mtc_frame(latched_time);
        piece = static_cast<uint8_t>((piece + 1) % 8);
    }

    // Caller holds state_lock. Without a fit the result is the reported position plus the time
    // since its block: 10 s reported for clock 100.50 reads 10.02 at 100.52.
    double position_locked(long double now) const
    {
        // Until the sender's position is known the code stands at zero (the anchor is not yet a
        // time of the stream: run from it, the code would carry the time of day).
        if (!positioned)
            return 0;
        if (frozen)
            return base_position;
        const long double elapsed = now - anchor;
        if (fit_valid)
            return static_cast<double>(elapsed * fit_slope + fit_intercept);
        return static_cast<double>(elapsed - base_offset + base_position);
    }

    void run()
    {
        shared::set_current_thread_name("mtc generator");
        bool first_pass = true;
        bool previous_relocated = false;
        int32_t previous_code = -1;
        long double next_tick = 0;
        for (;;)
        {
            const long double now = clock();
            double position = 0;
            bool relocating = false;
            bool frozen_now = false;
            {
                std::lock_guard<std::mutex> lock(state_lock);
                // One event is taken per pass. If the next is due too, the wait below comes out as
                // 0 and the loop returns for it at once.
                if (event_count > 0 && events[event_first].due <= now)
                {
                    apply_locked(events[event_first], clock());
                    event_first = (event_first + 1) % c_max_events;
                    --event_count;
                }
                position = position_locked(now);
                // Read and cleared together, so a relocation asked meanwhile is not lost.
                relocating = relocate;
                relocate = false;
                frozen_now = frozen;
            }

            int32_t rate_code = 0;
            int32_t offset_frames = 0;
            {
                std::shared_lock<std::shared_mutex> lock(settings_lock);
                rate_code = settings.fps;
                offset_frames = settings.offset_frames;
            }
            const shared::timecode_frame_rate_t rate = timecode_frame_rate_from_mtc(static_cast<mtc_fps_t>(rate_code));
            const double frame = 1.0 / rate.rate;
            if (rate_code != previous_code)
            {
                // The argument is the quarter-frame period in seconds, 1/120 at 30 fps.
                // previous_code starts at -1, so the first pass comes here too.
                raise_thread_priority(frame / 4);
                previous_code = rate_code;
            }

            position += offset_frames * frame;
            // A negative offset near the start, or a now read just before the anchor was set, can
            // give a value below 0; the negated test also catches NaN.
            if (!(position > 0) || !std::isfinite(position))
                position = 0;
            const shared::timecode_t time = mtc_time_at(position, rate);

            long double next = 0;
            if (!relocating)
            {
                if (!first_pass && !previous_relocated && !frozen_now)
                    send_quarter_frame(rate_code, time);
                // The grid grows from the previous tick, not from now, so a late wake does not
                // shift later ticks.
                next = next_tick;
            }
            else
            {
                const std::array<uint8_t, 10> full = mtc_full_frame(rate_code, time);
                sink->on_mtc_event(full.data(), static_cast<int>(full.size()));
                sink->on_mtc_frame(time);
                // A cycle under way describes the old position, so it is dropped; the next begins
                // at piece 0 and the tick grid restarts from now.
                piece = 0;
                next = now;
                if (!frozen_now)
                    send_quarter_frame(rate_code, time);
            }
            previous_relocated = relocating;
            first_pass = false;
            next_tick = next + frame / 4;

            std::unique_lock<std::mutex> lock(state_lock);
            if (!running)
                break;
            const long double after = clock();
            long double wait = std::max<long double>(0, next_tick - after);
            if (event_count > 0)
                wait = std::min(wait, std::max<long double>(0, events[event_first].due - after));
            if (wait >= c_min_wait_s)
            {
                // Read under the lock that wait_until releases, so an event added from here on
                // changes the count and ends the wait.
                const uint64_t seen = events_version;
                // The wait is computed on clock but slept on steady_clock, so only the duration
                // passes between them and a wall-clock change does not stretch the sleep.
                const auto deadline =
                    std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(static_cast<double>(wait)));
                wakeup.wait_until(lock, deadline, [&] { return !running || relocate || events_version != seen; });
            }
            if (!running)
                break;
        }
    }

    struct fit_pair_t
    {
        double y = 0; ///< position
        double x = 0; ///< block time - anchor
    };

    mtc_settings_t settings;
    mutable std::shared_mutex settings_lock;
    mtc_event_sink_it* sink;
    std::thread thread;
    // Guards the position, fit, event, running and connection state. piece and latched_time need
    // no lock, since the generator thread alone touches them.
    mutable std::mutex state_lock;
    double base_position = 0;
    // Clock time, relative to anchor, at which base_position holds.
    double base_offset = 0;
    // Clock time at which the last event was applied, 0 before the first.
    long double anchor = 0;
    bool running = false;
    bool relocate = false;
    bool frozen = false;
    bool positioned = false; ///< a report or an event has set the position
    std::condition_variable wakeup;
    shared::timecode_t latched_time;
    uint8_t piece = 0;
    std::array<mtc_position_event_t, c_max_events> events{};
    size_t event_first = 0;
    size_t event_count = 0;
    uint64_t events_version = 0;
    std::array<fit_pair_t, c_fit_ring> fit_pairs{};
    size_t fit_read = 0;
    size_t fit_write = 0;
    double fit_intercept = 0;
    double fit_slope = 0;
    bool fit_valid = false;
    bool averaging;
    bool source_connected = false;
    std::mutex control_lock; ///< orders start, stop and update_settings
    wall_clock_t clock;
};

mtc_generator_t::mtc_generator_t(mtc_event_sink_it* sink, bool averaging, wall_clock_t clock)
    : impl(std::make_shared<mtc_generator_impl_t>(sink, averaging, std::move(clock)))
{
}

// Dropping impl runs its destructor, which stops and joins the thread.
mtc_generator_t::~mtc_generator_t() = default;

mtc_settings_t mtc_generator_t::settings() const
{
    return impl->settings_copy();
}

mtc_output_t mtc_generator_t::output() const
{
    return impl->output();
}

void mtc_generator_t::update_settings(const mtc_settings_t& settings)
{
    impl->update_settings(settings);
}

void mtc_generator_t::start()
{
    impl->start();
}

void mtc_generator_t::stop()
{
    impl->stop();
}

bool mtc_generator_t::is_running() const
{
    return impl->is_running();
}

void mtc_generator_t::set_source_connected(bool connected)
{
    impl->set_source_connected(connected);
}

bool mtc_generator_t::source_connected() const
{
    return impl->is_source_connected();
}

void mtc_generator_t::set_mtc_time_for_next_audio_buffer(double position, double block_time)
{
    impl->report_position(position, block_time);
}

bool mtc_generator_t::schedule_mtc_event(bool playing, double position, double block_time, double offset)
{
    return impl->schedule_event(playing, position, block_time, offset);
}
