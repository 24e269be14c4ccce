// The upper edge of a stream's delay levels: whatever the network does under it (jitter of
// any size, a queue that fills, a path that switches up for a while), the line above every
// level that lies nearest them keeps the slope of the clocks, and the highest level moved
// along that slope stands where the delay does.

#include "receiver/codec/delay_history.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

namespace
{
struct edge_case_t
{
    const char* name;
    double slope;    ///< the clocks' difference
    double jitter;   ///< levels pulled down by up to this, at random
    double queue;    ///< a queue filling to this over 40 s, then draining at once, every 50 s
    double switched; ///< the path this much longer for 20 s of every 60 s
};

void PrintTo(const edge_case_t& c, std::ostream* os)
{
    *os << c.name;
}

class delay_history_edge : public ::testing::TestWithParam<edge_case_t>
{
};
} // namespace

TEST_P(delay_history_edge, the_upper_edge_keeps_the_clocks_slope_under_whatever_the_network_adds)
{
    const edge_case_t c = GetParam();
    auto history = std::make_unique<delay_history_t>(); // ten minutes of levels: not on the stack
    std::mt19937 random(5);
    std::uniform_real_distribution<double> late(0.0, c.jitter);
    // Eleven minutes of half-second levels: the oldest fall out.
    for (int k = 0; k < 1320; ++k)
    {
        const double t = 1000.0 + 0.5 * k;
        const double in_queue = std::fmod(t, 50.0);
        const double queued = in_queue < 40.0 ? c.queue * in_queue / 40.0 : 0.0;
        const double path = std::fmod(t, 60.0) < 20.0 ? c.switched : 0.0;
        history->push(t, 0.25 + c.slope * t - late(random) - queued - path);
    }
    ASSERT_EQ(history->size(), delay_history_t::c_capacity);
    const double now = 1000.0 + 0.5 * 1319;
    delay_history_t::line_t line;
    ASSERT_TRUE(history->support(now - 600.0, now, line));
    EXPECT_NEAR(line.slope, c.slope, 2e-6) << "the edge tilts";
    EXPECT_NEAR(line.span, 600.0, 0.5);
    // The edge at now, as the highest level of the last minute moved along the slope.
    const double edge = 0.25 + c.slope * now;
    EXPECT_NEAR(history->envelope(now - 64.0, now, now, c.slope), edge, 0.1 * c.jitter + 1e-4);
    EXPECT_GE(line.value(now), edge - 0.1 * c.jitter - 1e-4) << "the line lies under the levels";
    // A fit of each 4 s's highest level tells the same slope.
    double slope = 0, error = 0;
    ASSERT_TRUE(history->block_fit(now - 600.0, now, 4.0, slope, error));
    EXPECT_NEAR(slope, c.slope, std::max(6.0 * error, 1e-6));
    // The edge scatters less than the levels under it do.
    EXPECT_LT(history->edge_scatter(now - 600.0, now, 8.0, line), line.gap);
}

INSTANTIATE_TEST_SUITE_P(networks, delay_history_edge,
                         ::testing::Values(edge_case_t{"quiet_clocks_apart", 100e-6, 0.0002, 0, 0},
                                           edge_case_t{"jitter_100ms_equal_clocks", 0, 0.1, 0, 0},
                                           edge_case_t{"queue_80ms_clocks_apart", -50e-6, 0.005, 0.08, 0},
                                           edge_case_t{"path_switching_40ms", 20e-6, 0.005, 0, 0.04},
                                           edge_case_t{"largest_difference", 0.004, 0.02, 0, 0}),
                         [](const ::testing::TestParamInfo<edge_case_t>& param_info)
                         { return std::string(param_info.param.name); });

TEST(delay_history, a_path_change_taken_out_and_the_oldest_forgotten)
{
    auto history = std::make_unique<delay_history_t>();
    for (int k = 0; k < 100; ++k)
        history->push(0.5 * k, k < 60 ? 0.1 : 0.05); // the path 50 ms longer from 30 s on
    history->shift_from(30.0, 0.05);
    delay_history_t::line_t line;
    ASSERT_TRUE(history->support(0.0, 50.0, line));
    EXPECT_NEAR(line.slope, 0.0, 1e-12);
    EXPECT_NEAR(line.value(49.5), 0.1, 1e-12);
    // Each 8 s's highest level under the line, on average: one block of the five 5 ms under it.
    history->shift_from(2.0, -0.005);
    history->shift_from(10.0, 0.005);
    EXPECT_NEAR(history->edge_scatter(10.0, 49.5, 8.0, line), 0.0, 1e-12);
    EXPECT_NEAR(history->edge_scatter(2.0, 49.5, 8.0, line), 0.005 / 6, 1e-12);
    history->shift_from(2.0, 0.005);
    history->shift_from(10.0, -0.005);
    history->drop_before(40.0);
    EXPECT_EQ(history->size(), 20);
    EXPECT_DOUBLE_EQ(history->first_time(), 40.0);
    // Too few levels for a line or a fit: none is made up.
    history->clear();
    history->push(1.0, 0.1);
    double slope = 0, spread = 0;
    EXPECT_FALSE(history->support(0.0, 2.0, line));
    EXPECT_FALSE(history->fit(0.0, slope, spread));
}
