/*
 * Copies the host's position and clears each checked field that is NaN or infinite, leaving the
 * rest as given.
 */
#include "transmitter/plugin/tr_host_position.h"

#include <cmath>

namespace
{
using position_info_t = juce::AudioPlayHead::PositionInfo;

juce::Optional<double> finite(const juce::Optional<double>& v)
{
    // An empty value fails the first test, so it is never dereferenced and stays empty.
    return v && std::isfinite(*v) ? v : juce::Optional<double>{};
}
} // namespace

position_info_t finite_host_position(const position_info_t& given)
{
    position_info_t p = given;
    p.setTimeInSeconds(finite(given.getTimeInSeconds()));
    p.setPpqPosition(finite(given.getPpqPosition()));
    p.setPpqPositionOfLastBarStart(finite(given.getPpqPositionOfLastBarStart()));
    p.setEditOriginTime(finite(given.getEditOriginTime()));
    p.setBpm(finite(given.getBpm()));
    // One non-finite end discards both loop points.
    if (const auto loop = given.getLoopPoints();
        loop && !(std::isfinite(loop->ppqStart) && std::isfinite(loop->ppqEnd)))
        p.setLoopPoints({});
    return p;
}
