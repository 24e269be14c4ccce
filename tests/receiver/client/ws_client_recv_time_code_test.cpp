// The time code a client reports with each block names the sender's position of the block's
// first played frame: through a whole client fed by the fake relay, a 48 kHz stream into a
// 44.1 kHz host (and one at 48 kHz, where nothing may change), the sender's sync messages ahead
// of its audio, and a locate from 103 s back to 42 s. The audio carries the sender's position
// (sine and cosine of it), so each block's first frame tells which position it plays.

#include <algorithm>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "receiver/client/ws_client_recv.h"
#include "tests/receiver/client/ws_client_recv_fixture.h"

using namespace std::chrono_literals;
using nlohmann::json;

using namespace rc_client_test;

namespace
{

constexpr double c_rate = 48000;
/// The phasor the audio carries turns once every half second of the sender's position.
constexpr double c_turn_s = 0.5;

/// Planar 16-bit PCM of `frames` frames from the sender's position `from_s`.
std::string position_block(double from_s, size_t frames)
{
    std::string bytes(frames * 4, '\0');
    for (size_t i = 0; i < frames; ++i)
    {
        const double a = 2.0 * M_PI * std::fmod(from_s + double(i) / c_rate, c_turn_s) / c_turn_s;
        const double v[2] = {0.9 * std::sin(a), 0.9 * std::cos(a)};
        for (size_t c = 0; c < 2; ++c)
        {
            const auto s = uint16_t(int16_t(std::lrint(v[c] * 32767.0)));
            bytes[(c * frames + i) * 2] = char(s & 0xff);
            bytes[(c * frames + i) * 2 + 1] = char(s >> 8);
        }
    }
    return bytes;
}

class ws_client_recv_time_code_test : public ws_client_recv_test, public ::testing::WithParamInterface<double>
{
};

} // namespace

TEST_P(ws_client_recv_time_code_test, each_block_reports_the_position_of_its_first_played_frame_also_after_a_locate)
{
    const double host = GetParam();
    fake_relay_t relay(relay_options());
    coordinator->reply_to("find_agent", fake_http_reply_t::json(agent_reply(relay)));
    make_client(client_options(host));
    ASSERT_TRUE(pump_until([&] { return relay.open_receivers() == 1; }));
    relay.send_text_to_receivers(pcm_format(2, c_rate, 0.5).dump());
    ASSERT_TRUE(pump_until([&] { return client->decoder() != nullptr; }));
    const auto dec = client->decoder();

    // The sender sends a sync message ahead of every tenth of a second of audio; three seconds
    // in, its play head jumps from 103 s to 42 s (a clock reset, then the new position).
    constexpr uint64_t chunk = 4800, locate_at = 3 * 48000;
    double sender_s = 100.0;
    uint64_t sent = 0;
    const auto send_chunk = [&]
    {
        if (sent == locate_at)
        {
            relay.send_text_to_receivers(json{
                {"message_type", "s2b_clock_rst_time"},
                {"daw", "sender"},
                {"sec", 200},
                {"nsec", 0},
                {"net_lat_sec", 0},
                {"net_lat_nsec", 0},
                {"sr", 48000},
                {"smp", 42 * 48000},
                {"is_playing", true}}.dump());
            sender_s = 42.0;
        }
        relay.send_text_to_receivers(json{{"message_type", "s2b_sync"}, {"sec", sender_s}, {"eo", 0.0}}.dump());
        for (uint64_t at = 0; at < chunk; at += 480)
            relay.send_binary_to_receivers(position_block(sender_s + double(at) / c_rate, 480));
        sender_s += double(chunk) / c_rate;
        sent += chunk;
    };
    const auto written = [&]
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (dec->write_position.load() < sent)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    };

    // Half a second ahead, and the latency's pre-roll over, with no gap that starts a new burst.
    for (int i = 0; i < 5; ++i)
        send_chunk();
    for (int i = 0; i < 6; ++i)
    {
        std::this_thread::sleep_for(100ms);
        send_chunk();
    }
    ASSERT_TRUE(written());

    constexpr unsigned block = 512;
    std::vector<float> left(block), right(block);
    float* out[2] = {left.data(), right.data()};
    double worst = 0, worst_at = 0;
    int compared = 0, silent = 0, locate_block = -1;
    const int blocks = int(6.0 * host / block);
    for (int b = 0; b < blocks; ++b)
    {
        // Half a second waiting ahead of playback, as a relay on time keeps it.
        while (double(sent) - dec->play_position < 0.5 * c_rate)
            send_chunk();
        ASSERT_TRUE(written());
        const size_t reports = owner.mtc_positions.size();
        const int resets = owner.mtc_resets.load();
        client->take_audio(out, 2, block, {});
        ASSERT_EQ(owner.mtc_positions.size(), reports + 1) << "no time code with block " << b;
        if (owner.mtc_resets.load() != resets)
            locate_block = b;
        // The converter smears the jump over its filter's reach: leave out the blocks near it.
        if (locate_block >= 0 && b - locate_block <= 3)
            continue;
        if (std::hypot(left[0], right[0]) < 0.5)
        {
            ++silent;
            continue;
        }
        const double reported = owner.mtc_positions.back();
        const double heard = std::atan2(double(left[0]), double(right[0])) / (2.0 * M_PI) * c_turn_s;
        const double diff = std::fabs(std::remainder(reported - heard, c_turn_s));
        if (diff > worst)
            worst = diff, worst_at = reported;
        ++compared;
    }
    EXPECT_EQ(silent, 0) << "blocks played silence";
    EXPECT_GE(locate_block, 0) << "the locate never reached the time code";
    EXPECT_GT(compared, blocks - 10);
    EXPECT_LE(worst, 0.001) << "time code off the audio by " << worst * 1000 << " ms at " << worst_at << " s";
    if (host == c_rate)
    {
        EXPECT_LE(worst, 1e-5) << "at equal rates the time code is exact";
    }
    // After the locate the code follows the new position.
    EXPECT_NEAR(owner.mtc_positions.back(), 42.0 + (blocks - locate_block) * double(block) / host, 0.05);
}

INSTANTIATE_TEST_SUITE_P(hosts, ws_client_recv_time_code_test, ::testing::Values(44100.0, 48000.0),
                         [](const ::testing::TestParamInfo<double>& param_info)
                         { return "host_" + std::to_string(int(param_info.param)); });
