#pragma once
// Networks and clocks drawn at random within families, for the property test of following the
// sender's clock: a draw is its family, its kind of clock difference, its seed and its length,
// and from those alone every parameter follows, so any draw can be replayed.

#include "tests/receiver/codec/clock_follow_world.h"

#include <cstdint>
#include <string>

namespace clock_follow_world
{

enum class family_t
{
    jitter,    ///< constant jitter 1-100 ms, up to 10 % of messages held up to the latency
    levels,    ///< jitter whose level (1-100 ms) changes every 10-120 minutes
    wifi,      ///< everything held 0.05-0.5 s every 10-300 s, then a burst
    queue,     ///< a router's queue 10-150 ms deep, filled over 2-60 s, dropping at once or over 1-2 s
    switching, ///< a path switching between two levels 5-100 ms apart, dwells of 1 s to 10 minutes
    moved,     ///< a path that changes once for good by 5-100 ms either way
    stall,     ///< the sender's host or the network stalls, shorter or longer than the latency
};
constexpr int c_families = 7;

enum class difference_t
{
    equal,      ///< the clocks agree
    constant,   ///< 20-2000 ppm apart either way
    small_step, ///< ±100 ppm from equal, at a random moment
    large_step, ///< anywhere within ±2000 ppm to anywhere else, the extremes included
};
constexpr int c_differences = 4;

const char* name_of(family_t f);
const char* name_of(difference_t d);

/// One draw: the world it runs and what the checks need to know of it.
struct draw_t
{
    family_t family = family_t::jitter;
    difference_t difference = difference_t::equal;
    uint32_t seed = 0;
    double minutes = 0;
    world_t world;
    /// The network's jitter the messages are sent with at most (levels and tails aside).
    double jitter_most_s = 0;
    /// The stall's length (sender's host or network), and whether it is the network's.
    double stall_s = 0;
    bool network_stall = false;
    /// Real time of the step of the clocks (none: below 0).
    double step_at_s = -1;
    std::string parameters; ///< the drawn parameters, as printed
};

/// Least the latency is drawn above the network's own spread (jitter, a hold, a queue's depth,
/// a path's rise): below it both decoders run short at every rise, and the draw would show the
/// latency's shortfall instead of the follower.
constexpr double c_latency_margin_s = 0.02;

/// The draw of `family` with clocks `difference` from `seed`, `minutes` long. Its world pulls
/// as the client does, with the pre-roll of every burst.
draw_t draw(family_t family, difference_t difference, uint32_t seed, double minutes);

} // namespace clock_follow_world
