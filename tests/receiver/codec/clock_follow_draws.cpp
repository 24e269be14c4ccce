/*
 * Turns a seed, a network family, a clock difference and a length in minutes into one random
 * scenario of a sender, a network and a host. A single generator runs through the whole draw: it
 * yields the world's own seed first, then the network values and the latency, then the clock rates
 * and their step. One build therefore repeats a scenario from the same four inputs, while a draw
 * added, removed or moved shifts the values drawn after it. A readable text of the chosen values
 * grows along the way, network first, clocks last.
 */
#include "tests/receiver/codec/clock_follow_draws.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace clock_follow_world
{

const char* name_of(family_t f)
{
    switch (f)
    {
    case family_t::jitter:
        return "jitter";
    case family_t::levels:
        return "levels";
    case family_t::wifi:
        return "wifi";
    case family_t::queue:
        return "queue";
    case family_t::switching:
        return "switching";
    case family_t::moved:
        return "moved";
    case family_t::stall:
        return "stall";
    }
    // Reached only by a value that is none of the enumerators above; without a default label,
    // compilers can warn when a new one has no case.
    return "?";
}

const char* name_of(difference_t d)
{
    switch (d)
    {
    case difference_t::equal:
        return "equal";
    case difference_t::constant:
        return "constant";
    case difference_t::small_step:
        return "small_step";
    case difference_t::large_step:
        return "large_step";
    }
    return "?";
}

namespace
{

// Every method advances the one generator, so even a coin whose result goes unused changes what
// later calls return.
class dice_t
{
public:
    explicit dice_t(uint32_t seed) : random(seed) {}
    double uniform(double least, double most) { return std::uniform_real_distribution<double>(least, most)(random); }
    bool coin() { return uniform(0, 1) < 0.5; }
    double sign() { return coin() ? 1.0 : -1.0; }
    uint32_t seed() { return uint32_t(random()); }

private:
    std::mt19937 random;
};

// All arguments are doubles, so formats may use only floating-point conversions, at most four;
// texts needing more are joined from two calls. Arguments the format doesn't use are ignored.
std::string printed(const char* format, double a = 0, double b = 0, double c = 0, double d = 0)
{
    char text[160];
    // A text longer than 159 characters is cut, not written past the buffer.
    std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}

/// The latency, drawn from 0.05 to 1 s but above what the network itself needs.
double latency_above(dice_t& dice, double needed)
{
    // The needed time plus the margin must stay at or below 1 s, or the range would be reversed.
    return dice.uniform(std::max(0.05, needed + c_latency_margin_s), 1.0);
}

/// The network of the draw and its latency.
void draw_network(draw_t& d, dice_t& dice)
{
    world_t& w = d.world;
    network_t& n = w.net;
    const double seconds = d.minutes * 60.0;
    // Every family but the jitter's own carries some jitter, at most what the large steps are
    // asked to hold under.
    w.jitter = dice.uniform(0.001, 0.03);
    // The jitter and levels families draw their jitter again over a wider range; the first draw is
    // still spent.
    switch (d.family)
    {
    case family_t::jitter:
        w.jitter = dice.uniform(0.001, 0.1);
        n.late_share = dice.uniform(0, 0.1);
        w.latency = latency_above(dice, w.jitter);
        n.late_s = w.latency;
        d.parameters = printed("jitter %.1f ms, %.1f %% held up to the latency", w.jitter * 1e3, n.late_share * 100);
        break;
    case family_t::levels:
        w.jitter = dice.uniform(0.001, 0.1);
        n.level_least_s = 0.001, n.level_most_s = 0.1;
        n.level_every_least_s = 600, n.level_every_most_s = 7200;
        w.latency = latency_above(dice, n.level_most_s);
        d.parameters = printed("jitter %.1f ms at first, then 1-100 ms every 10-120 min", w.jitter * 1e3);
        break;
    case family_t::wifi:
        n.hold_s = dice.uniform(0.05, 0.5);
        n.hold_every_s = dice.uniform(10, 300);
        w.latency = latency_above(dice, n.hold_s + w.jitter);
        d.parameters =
            printed("jitter %.1f ms, held %.0f ms every %.0f s or so", w.jitter * 1e3, n.hold_s * 1e3, n.hold_every_s);
        break;
    case family_t::queue:
    {
        n.queue_s = dice.uniform(0.01, 0.15);
        const double a = dice.uniform(2, 60), b = dice.uniform(2, 60);
        // Two independent draws are put in order, so the least fill time never exceeds the most.
        n.fill_least_s = std::min(a, b), n.fill_most_s = std::max(a, b);
        n.drain_s = dice.coin() ? 0.0 : dice.uniform(1, 2);
        n.idle_most_s = dice.uniform(0, 10);
        w.latency = latency_above(dice, n.queue_s + w.jitter);
        d.parameters = printed("jitter %.1f ms, queue %.0f ms filled over %.1f-%.1f s", w.jitter * 1e3, n.queue_s * 1e3,
                               n.fill_least_s, n.fill_most_s) +
                       printed(", dropping over %.1f s, idle up to %.1f s", n.drain_s, n.idle_most_s);
        break;
    }
    case family_t::switching:
        n.switch_s = dice.uniform(0.005, 0.1);
        n.switch_every_s = dice.uniform(1, 600);
        n.periodic = dice.coin();
        n.dwell_least_s = 1, n.dwell_most_s = 600;
        w.latency = latency_above(dice, n.switch_s + w.jitter);
        d.parameters = printed("jitter %.1f ms, path +%.0f ms, dwells %.0f s ", w.jitter * 1e3, n.switch_s * 1e3,
                               n.switch_every_s) +
                       (n.periodic ? "periodic" : "on average (exponential)");
        break;
    case family_t::moved:
        n.change_s = dice.sign() * dice.uniform(0.005, 0.1);
        // A 10-minute run places the change between 60 and 480 s; at 3 minutes or less the range
        // shrinks to exactly 60 s.
        n.change_at_s = dice.uniform(60, std::max(60.0, seconds - 120));
        // A path that gets shorter asks for no extra latency, so a negative change counts as zero.
        w.latency = latency_above(dice, std::max(0.0, n.change_s) + w.jitter);
        d.parameters = printed("jitter %.1f ms, path %+.0f ms for good at %.0f s", w.jitter * 1e3, n.change_s * 1e3,
                               n.change_at_s);
        break;
    case family_t::stall:
    {
        d.network_stall = dice.coin();
        const bool longer = dice.coin();
        // A shorter stall leaves the jitter its room in the cushion, a longer one outlasts it.
        w.latency = latency_above(dice, w.jitter + c_latency_margin_s);
        // The latency is at least the jitter plus two margins, so the shorter range ends at least
        // one margin above zero.
        d.stall_s = longer ? dice.uniform(w.latency + c_latency_margin_s, 3 * w.latency)
                           : dice.uniform(0.01, w.latency - w.jitter - c_latency_margin_s);
        const double at = dice.uniform(60, std::max(60.0, seconds - 120));
        if (d.network_stall)
            n.outage_at_s = at, n.outage_s = d.stall_s;
        else
            w.sender_stall_at_s = at, w.sender_stall_s = d.stall_s;
        d.parameters = printed("jitter %.1f ms, ", w.jitter * 1e3) + (d.network_stall ? "network" : "sender's host") +
                       printed(" stalled %.0f ms at %.0f s", d.stall_s * 1e3, at);
        break;
    }
    }
    // The levels family starts at its drawn jitter but can later reach the top level, so that
    // bound is reported instead.
    d.jitter_most_s = d.family == family_t::levels ? n.level_most_s : w.jitter;
    d.parameters += printed(", latency %.0f ms", w.latency * 1e3);
}

/// The clocks of the draw: which device is off, by how much, and when it steps.
void draw_clocks(draw_t& d, dice_t& dice)
{
    world_t& w = d.world;
    const bool sender_side = dice.coin();
    double from = 0, to = 0;
    switch (d.difference)
    {
    case difference_t::equal:
        break;
    case difference_t::constant:
        from = to = dice.sign() * dice.uniform(20, 2000);
        break;
    case difference_t::small_step:
        to = dice.sign() * 100;
        break;
    case difference_t::large_step:
        // A quarter of the large steps swing across the full range, such as +2000 to -2000 ppm;
        // the rest draw both ends independently.
        if (dice.uniform(0, 1) < 0.25)
            from = dice.sign() * 2000, to = -from;
        else
            from = dice.uniform(-2000, 2000), to = dice.uniform(-2000, 2000);
        break;
    }
    double at = -1;
    // For a 10-minute run the step falls between 10 and 300 s; up to 310 s of run it is at 10 s,
    // with less time left after it.
    if (d.difference == difference_t::small_step || d.difference == difference_t::large_step)
        at = dice.uniform(10, std::max(10.0, d.minutes * 60.0 - 300)); // leaves 5 minutes to come back
    clock_change_t change;
    // The change holds the difference, not the new rate: from 500 to -300 ppm it is -800.
    if (at >= 0)
        change.rate = {at, to - from};
    (sender_side ? w.sender_ppm : w.host_ppm) = from;
    (sender_side ? w.sender_change : w.host_change) = change;
    // Stays -1 when the clocks are equal or constantly apart.
    d.step_at_s = at;
    const char* side = sender_side ? "sender" : "host";
    if (d.difference == difference_t::constant)
        d.parameters += std::string(", ") + side + printed(" %+.0f ppm", from);
    else if (at >= 0)
        d.parameters += std::string(", ") + side + printed(" %+.0f -> %+.0f ppm at %.0f s", from, to, at);
}

} // namespace

draw_t draw(family_t family, difference_t difference, uint32_t seed, double minutes)
{
    draw_t d;
    d.family = family, d.difference = difference, d.seed = seed, d.minutes = minutes;
    dice_t dice(seed);
    d.world.minutes = minutes;
    d.world.pre_roll = true;
    // Taken before any other draw, so one seed gives the same world seed for every family and
    // difference.
    d.world.seed = dice.seed();
    draw_network(d, dice);
    draw_clocks(d, dice);
    return d;
}

} // namespace clock_follow_world
