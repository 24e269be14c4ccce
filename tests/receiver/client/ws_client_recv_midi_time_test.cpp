// Received MIDI times through a whole client fed by the fake relay, from a sender whose device
// runs 2000 ppm fast against its wall clock: its clock messages measure that, and a note stamped
// 100 s after its reset point in the sender's samples reaches the owner in real seconds.

#include <gtest/gtest.h>

#include "receiver/client/ws_client_recv.h"
#include "tests/receiver/client/ws_client_recv_fixture.h"

using namespace std::chrono_literals;
using nlohmann::json;

using namespace rc_client_test;

TEST_F(ws_client_recv_test, midi_times_follow_the_senders_device)
{
    struct case_t
    {
        const char* name;
        bool follow;
        const char* midi_daw; ///< the DAW the MIDI reset point names
        long double expected;
    } const cases[] = {
        {"following the sender", true, "d1", 100.0L / 1.002L},
        {"switched off: as sent", false, "d1", 100.0L},
        {"MIDI from a DAW not measured: as sent", true, "d2", 100.0L},
    };
    for (const auto& c : cases)
    {
        client.reset();
        fake_relay_t relay(relay_options());
        coordinator->reply_to("find_agent", fake_http_reply_t::json(agent_reply(relay)));
        auto options = client_options();
        options.follow_sender_clock = c.follow;
        make_client(options);
        ASSERT_TRUE(pump_until([&] { return relay.open_receivers() == 1; })) << c.name;

        const json reset = {{"message_type", "s2b_clock_rst_time"},
                            {"daw", "d1"},
                            {"sec", 1000},
                            {"nsec", 0},
                            {"net_lat_sec", 0},
                            {"net_lat_nsec", 0},
                            {"sr", 48000},
                            {"smp", 0}};
        relay.send_text_to_receivers(reset.dump());
        json midi_reset = reset;
        midi_reset["is_midi"] = true;
        midi_reset["daw"] = c.midi_daw;
        midi_reset.erase("smp");
        relay.send_text_to_receivers(midi_reset.dump());
        // Ten seconds of the sender's clocks, one every 0.1 s of its wall clock.
        for (int i = 1; i <= 100; ++i)
            relay.send_text_to_receivers(json{
                {"message_type", "s2b_clock"},
                {"daw", "d1"},
                {"sec", 1000 + i / 10},
                {"nsec", (i % 10) * 100000000},
                {"smp", std::llround(i * 4800 * 1.002)},
                {"bs", 512}}.dump());
        relay.send_text_to_receivers(R"({"message_type":"p2s_midi","bytes":"903C7F","sec":100,"nsec":0})");
        ASSERT_TRUE(pump_until(
            [&]
            {
                std::lock_guard<std::mutex> lock(owner.mx);
                return !owner.midi_times.empty();
            }))
            << c.name;
        std::lock_guard<std::mutex> lock(owner.mx);
        EXPECT_NEAR(double(owner.midi_times.back()), double(c.expected), 1e-4) << c.name;
        owner.midi_times.clear();
    }
}
