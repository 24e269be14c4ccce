#pragma once
// A simulated world for following the sender's clock, run hours in seconds: a sender whose
// audio device runs a few ppm off real time (or changes), a network between it and the receiver
// (jitter, late tails, a path that switches or changes, a router's queue, Wi-Fi holds, outages),
// and a host that pulls 512-frame blocks on its own device, each with the time it begins, as the
// session client's take_audio does.
//
// The stream carries the sine and cosine of its own position, so the first frame of each block
// tells which stream position plays. Every random draw of the network comes from generators
// seeded by the world's seed, each feature its own, so adding a feature leaves the others' draws
// as they were.

#include "receiver/codec/decoder.h"

#include "tests/receiver/codec/decoder_test_util.h"
#include "tests/receiver/sync/device_rate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

namespace clock_follow_world
{

/// A device's error changing over real time (a step, a ramp or a swing, as device_rate.h
/// models it), or the device halting for `halt_ms` at the change (its frames from then on come
/// that much later).
struct clock_change_t
{
    rate_change_t rate;
    double halt_ms = 0;

    bool happens() const { return rate.at_s >= 0; }
    /// A step or a halt, which the delay must come back from.
    bool sudden() const { return happens() && (rate.step_ppm != 0 || halt_ms > 0); }
};

/// A device that counts frames at its nominal rate plus its error: the real time at which it
/// has counted a number of frames, integrated a chunk at a time as far as it is asked.
class device_clock_t
{
public:
    device_clock_t(double nominal, double ppm, clock_change_t changes) : rate(nominal), base(ppm), change(changes) {}

    double error_ppm(double t) const { return device_ppm(base, change.rate, t); }
    /// Seconds from the device's start.
    double time_of(double frames) const
    {
        if (frames <= 0)
            return frames / (rate * (1.0 + error_ppm(0) * 1e-6));
        const auto k = size_t(frames / c_chunk);
        while (times.size() < k + 2)
        {
            const double t = times.back();
            const double mid = t + 0.5 * c_chunk / (rate * (1.0 + error_ppm(t) * 1e-6));
            double next = t + c_chunk / (rate * (1.0 + error_ppm(mid) * 1e-6));
            if (change.halt_ms > 0 && t < change.rate.at_s && next >= change.rate.at_s)
                next += change.halt_ms * 1e-3;
            times.push_back(next);
        }
        const double f = frames / c_chunk - double(k);
        return times[k] + f * (times[k + 1] - times[k]);
    }

private:
    static constexpr double c_chunk = 512;
    const double rate, base;
    const clock_change_t change;
    mutable std::vector<double> times{0.0};
};

/// What the path does beyond the jitter: a share of the messages held up for up to a time of
/// its own (each holding up those behind it, as one connection does), and a delay that
/// switches between two levels (at random, on average every `switch_every_s`, or periodically)
/// or changes once for good.
struct network_t
{
    double late_share = 0; ///< of the messages
    double late_s = 0;     ///< held up for up to this long instead of the jitter
    double switch_s = 0;   ///< the second level, this much above the first (0: none)
    double switch_every_s = 30;
    bool periodic = false;
    double change_at_s = -1; ///< the path's delay changes for good at this real time...
    double change_s = 0;     ///< ...by this much
    /// A router's queue (a link shared with an upload): the delay climbs to `queue_s` over a
    /// time drawn between `fill_least_s` and `fill_most_s`, drops back over `drain_s`, and after
    /// up to `idle_most_s` at the path's own delay fills again.
    double queue_s = 0;
    double fill_least_s = 0, fill_most_s = 0, idle_most_s = 0;
    /// The jitter is `busy_jitter` from `busy_from_s` to `busy_to_s` (a link that gets busy).
    double busy_jitter = 0, busy_from_s = -1, busy_to_s = -1;
    double drain_s = 0.2; ///< 0: the queue empties at once
    /// Random dwells of the switching path kept within these (0: as drawn).
    double dwell_least_s = 0, dwell_most_s = 0;
    /// The jitter's level changes after a time drawn between `level_every_least_s` and
    /// `level_every_most_s` (0: never) to a level drawn between `level_least_s` and `level_most_s`.
    double level_every_least_s = 0, level_every_most_s = 0;
    double level_least_s = 0, level_most_s = 0;
    /// Wi-Fi holds: every `hold_every_s` or so (half to one and a half times that), nothing is
    /// delivered for `hold_s`; what was held then arrives in a burst (0: none).
    double hold_every_s = 0, hold_s = 0;
    /// An outage: nothing is delivered from `outage_at_s` for `outage_s`, then a burst.
    double outage_at_s = -1, outage_s = 0;
};

/// When the host calls for block k: on its device's clock, but now and then one callback
/// 110 ms late, after which the host catches up with callbacks half a millisecond apart.
class host_calls_t
{
public:
    host_calls_t(double start_s, const device_clock_t& clock, double rate, unsigned block, double late_every_s,
                 double stall_at_s = -1, double stall_s = 0)
        : start(start_s), device(clock), frames(block),
          late_every(late_every_s > 0 ? uint64_t(late_every_s * rate / block) : 0), stall_at(stall_at_s), stall(stall_s)
    {
    }
    double at(uint64_t k)
    {
        double due = start + device.time_of(double(k * frames));
        if (stall_at >= 0 && due >= stall_at)
            due += stall; // the host stopped, and its device with it
        on_time = true;
        if (late_every && k > 0 && k % late_every == 0)
            last = due + 0.11, on_time = false;
        else if (due < last + 0.0005)
            last += 0.0005, on_time = false;
        else
            last = due;
        return last;
    }
    bool on_time = true; ///< the last call came when due

private:
    const double start;
    const device_clock_t& device;
    const unsigned frames;
    const uint64_t late_every;
    const double stall_at, stall;
    double last = 0;
};

/// A simulated sender and relay: planar 24-bit PCM of the stream position's sine and cosine,
/// 512 frames a message, arriving in order after the path's delay and a random wait.
class sender_t
{
public:
    static constexpr unsigned c_frames = 512;
    static constexpr double c_path_s = 0.02;
    static constexpr uint64_t c_epoch_us = 1000000;

    sender_t(double stream_rate, double ppm, double jitter, uint32_t seed, clock_change_t change = {},
             network_t net = {})
        : device(stream_rate, ppm, change), jitter_s(jitter), network(net), random(seed), path_random(seed + 1000),
          period(stream_rate / 2.0), message(size_t(c_frames) * 2 * 3), next_switch(switch_after()),
          queue_random(seed + 2000), hold_random(seed + 3000), level_random(seed + 4000), level_s(jitter)
    {
        arrival = made(c_frames) + path(made(c_frames));
        if (network.hold_every_s > 0)
            next_hold = hold_after();
        if (network.level_every_most_s > 0)
            next_level = level_after();
    }

    /// Real time at which frame `p` was made.
    double made(double p) const { return held_up(device.time_of(p)); }
    /// Real time at which the sender's device took frame `p` in (a stalled host sends it later).
    double taken(double p) const { return device.time_of(p); }
    /// The sender's host stops for `seconds` at `at_s`, then catches up at four times real time
    /// (its device went on: the frames it took meanwhile are sent late, then in a burst).
    void stall_host(double at_s, double seconds) { host_stall_at = at_s, host_stall = seconds; }
    /// The sender's device error at real time t.
    double error_ppm(double t) const { return device.error_ppm(t); }
    /// Real time the next message arrives.
    double next_arrival() const { return arrival; }
    double turn() const { return 2.0 * M_PI / period; }
    double cycle() const { return period; }
    /// The longest the switching path has dwelt at one level so far (the last dwell included).
    double longest_dwell() const { return longest_dwell_s; }
    /// The slowest climb of the router's queue so far, seconds of delay per second.
    double slowest_climb() const { return slowest_climb_s; }
    /// The largest jitter the messages so far were sent with.
    double highest_jitter() const { return highest_jitter_s; }

    /// The next message, to each decoder (one arrival, one draw of the network for all).
    void deliver(std::initializer_list<decoder_t*> decoders)
    {
        const uint64_t from = sent * c_frames;
        // A phasor turned frame by frame, set afresh at every message so it never drifts.
        const double a = turn() * std::fmod(double(from), period);
        const double step_re = std::cos(turn()), step_im = std::sin(turn());
        double re = std::cos(a), im = std::sin(a);
        for (unsigned i = 0; i < c_frames; ++i)
        {
            put(size_t(i) * 3, im);
            put((size_t(c_frames) + i) * 3, re);
            const double next_re = re * step_re - im * step_im;
            im = re * step_im + im * step_re;
            re = next_re;
        }
        for (decoder_t* dec : decoders)
        {
            dec->note_arrival(uint64_t(arrival * 1e6) + c_epoch_us);
            dec->decode_impl(message.data(), message.size());
        }
        ++sent;
        const double at = made(double((sent + 1) * c_frames));
        const bool busy = at >= network.busy_from_s && at < network.busy_to_s;
        const double level = busy ? network.busy_jitter : jitter_at(at);
        highest_jitter_s = std::max(highest_jitter_s, level);
        std::uniform_real_distribution<double> wait(0.0, level);
        double held = wait(random);
        if (network.late_share > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(random) < network.late_share)
            held = std::uniform_real_distribution<double>(0.0, network.late_s)(random);
        arrival = held_back(std::max(arrival, at + path(at) + held));
    }
    void deliver(decoder_t& dec) { deliver({&dec}); }

private:
    void put(size_t at, double v)
    {
        const auto s = uint32_t(int32_t(std::lrint(v * 8388607.0)));
        message[at] = uint8_t(s), message[at + 1] = uint8_t(s >> 8), message[at + 2] = uint8_t(s >> 16);
    }

    /// The path's delay for a message made at `t` (asked in order).
    double path(double t)
    {
        while (network.switch_s > 0 && t >= next_switch)
        {
            high = !high;
            const double dwell = switch_after();
            longest_dwell_s = std::max(longest_dwell_s, dwell);
            next_switch += dwell;
        }
        if (network.switch_s > 0)
            longest_dwell_s = std::max(longest_dwell_s, t - (next_switch - last_dwell));
        return c_path_s + (high ? network.switch_s : 0.0) +
               (network.change_at_s >= 0 && t >= network.change_at_s ? network.change_s : 0.0) + queued(t);
    }
    double held_up(double t) const
    {
        if (!(host_stall > 0) || t < host_stall_at)
            return t;
        return std::max(t, host_stall_at + host_stall + (t - host_stall_at) / 4.0);
    }
    /// What the router's queue adds for a message sent at `t` (asked in order).
    double queued(double t)
    {
        if (!(network.queue_s > 0))
            return 0.0;
        const double drain_s = network.drain_s;
        while (t >= fill_start + fill_s + drain_s + idle_s)
        {
            fill_start += fill_s + drain_s + idle_s;
            fill_s = std::uniform_real_distribution<double>(network.fill_least_s, network.fill_most_s)(queue_random);
            idle_s = std::uniform_real_distribution<double>(0.0, network.idle_most_s)(queue_random);
            slowest_climb_s = std::min(slowest_climb_s, network.queue_s / fill_s);
        }
        const double in = t - fill_start;
        if (in < 0)
            return 0.0;
        if (in < fill_s)
            return network.queue_s * in / fill_s;
        if (in < fill_s + drain_s)
            return network.queue_s * (1.0 - (in - fill_s) / drain_s);
        return 0.0;
    }
    double switch_after()
    {
        if (network.periodic)
            return last_dwell = network.switch_every_s;
        double dwell = std::exponential_distribution<double>(1.0 / network.switch_every_s)(path_random);
        if (network.dwell_most_s > 0)
            dwell = std::clamp(dwell, network.dwell_least_s, network.dwell_most_s);
        return last_dwell = dwell;
    }
    /// The jitter's level for a message made at `t` (asked in order).
    double jitter_at(double t)
    {
        while (network.level_every_most_s > 0 && t >= next_level)
        {
            level_s = std::uniform_real_distribution<double>(network.level_least_s, network.level_most_s)(level_random);
            next_level += level_after();
        }
        return level_s;
    }
    double level_after()
    {
        return std::uniform_real_distribution<double>(network.level_every_least_s,
                                                      network.level_every_most_s)(level_random);
    }
    double hold_after() { return std::uniform_real_distribution<double>(0.5, 1.5)(hold_random) * network.hold_every_s; }
    /// An arrival as the holds and the outage leave it: nothing comes while they last.
    double held_back(double t)
    {
        if (network.outage_s > 0 && t >= network.outage_at_s && t < network.outage_at_s + network.outage_s)
            t = network.outage_at_s + network.outage_s;
        if (network.hold_every_s > 0)
        {
            while (t >= next_hold + network.hold_s)
                next_hold += network.hold_s + hold_after();
            if (t >= next_hold)
                t = next_hold + network.hold_s;
        }
        return t;
    }

    const device_clock_t device;
    const double jitter_s;
    const network_t network;
    std::mt19937 random, path_random;
    const double period;
    std::vector<uint8_t> message;
    uint64_t sent = 0;
    double last_dwell = 0;
    double next_switch;
    std::mt19937 queue_random, hold_random, level_random;
    double fill_start = 10.0, fill_s = 0, idle_s = 0; ///< the queue fills first 10 s in
    double host_stall_at = -1, host_stall = 0;
    bool high = false;
    double arrival = 0;
    double next_hold = 0, next_level = 0, level_s;
    double longest_dwell_s = 0, slowest_climb_s = 1e300, highest_jitter_s = 0;
};

/// Everything a run's world is made of.
struct world_t
{
    double stream = 48000, host = 48000;
    double sender_ppm = 0; ///< the sender's device against real time
    double host_ppm = 0;   ///< the host's device against real time
    double latency = 0.1;  ///< seconds
    double jitter = 0;     ///< seconds a message may arrive late, at random
    double minutes = 10;   ///< simulated
    double late_every = 0; ///< seconds between host callbacks 110 ms late (0: none)
    clock_change_t sender_change = {};
    clock_change_t host_change = {};
    network_t net = {};
    /// The host stops for `stall_s` at `stall_at_s`.
    double stall_at_s = -1, stall_s = 0;
    uint32_t seed = 7; ///< the network's draw
    /// The sender's host stops for `sender_stall_at_s` at `sender_stall_s` and catches up.
    double sender_stall_at_s = -1, sender_stall_s = 0;
    /// Pull as the client does after a pause in the arrivals longer than the latency: nothing
    /// until one latency after the new burst's first arrival, whose first pull says so. Off:
    /// every block is pulled from one latency after the first arrival on.
    bool pre_roll = false;
};

/// One run of a world: its sender and network, the host's device and its calls, and the
/// client's pre-roll of each burst.
class world_run_t
{
public:
    static constexpr unsigned c_block = 512;

    explicit world_run_t(const world_t& w)
        : world(w), sender(w.stream, w.sender_ppm, w.jitter, w.seed, w.sender_change, w.net),
          host_device(w.host, w.host_ppm, w.host_change), host_rate(w.host * (1.0 + w.host_ppm * 1e-6)),
          start(sender.next_arrival() + w.latency), total(uint64_t(w.minutes * 60.0 * host_rate / c_block)),
          calls(start, host_device, w.host, c_block, w.late_every, w.stall_at_s, w.stall_s)
    {
        sender.stall_host(w.sender_stall_at_s, w.sender_stall_s);
    }
    world_run_t(const world_run_t&) = delete;
    world_run_t& operator=(const world_run_t&) = delete;

    /// The time of the host's call for block k, once what arrived by then went to the decoders.
    double call(uint64_t k, std::initializer_list<decoder_t*> decoders)
    {
        const double t = calls.at(k);
        while (sender.next_arrival() <= t)
        {
            const double a = sender.next_arrival();
            if (a - last_arrival > world.latency)
                burst = a;
            last_arrival = a;
            sender.deliver(decoders);
        }
        return t;
    }
    /// The client pulls at `t` (past the pre-roll of the latest burst).
    bool pulls_at(double t) const { return !world.pre_roll || t - burst >= world.latency; }
    /// The latest burst's first arrival (a pause longer than the latency starts one).
    double burst_at() const { return burst; }
    /// The host's clock against the sender's: their rates' ratio less one, at real time t.
    double difference(double t) const
    {
        return (1.0 + sender.error_ppm(t) * 1e-6) / (1.0 + host_device.error_ppm(t - start) * 1e-6) - 1.0;
    }
    /// The stream position the block in `out` starts at, near the decoder's report.
    double heard(const decoder_t& dec, const decoder_test::outputs_t& out) const
    {
        const double reported = dec.block_start_position;
        const double heard_mod = std::atan2(double(out.data[0][0]), double(out.data[1][0])) / sender.turn();
        return reported + std::remainder(heard_mod - std::fmod(reported, sender.cycle()), sender.cycle());
    }
    static uint64_t now_us(double t) { return uint64_t(t * 1e6) + sender_t::c_epoch_us; }

    const world_t world;
    sender_t sender;
    const device_clock_t host_device;
    const double host_rate;
    /// Playback starts one latency after the first message arrives, as take_audio does it.
    const double start;
    const uint64_t total; ///< blocks
    host_calls_t calls;

private:
    double burst = -1, last_arrival = -1e300;
};

/// A decoder as the client drives it: pulled once its burst's pre-roll is over, the first pull
/// of each burst marked.
struct client_t
{
    std::shared_ptr<decoder_t> dec;
    decoder_test::outputs_t out{2, int(world_run_t::c_block)};
    double played_burst = -2;

    /// The frames pulled at t, or -1 in a pre-roll (nothing pulled: silence).
    int pull(const world_run_t& run, double t)
    {
        if (!run.pulls_at(t))
            return -1;
        const bool first = run.world.pre_roll && run.burst_at() != played_burst;
        const unsigned got = dec->pull(out.ptrs.data(), 2, world_run_t::c_block, world_run_t::now_us(t), first);
        if (got > 0)
            played_burst = run.burst_at();
        return int(got);
    }
};

} // namespace clock_follow_world
