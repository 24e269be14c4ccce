// A receiver removed while its session streams: audio, a MIDI message every 3 ms and a latency
// change every 50 ms keep its client's network thread calling the processor's overrides (the
// received MIDI's wake-up, the host latency, the arrived samples) up to the moment of removal.
// Built under ThreadSanitizer, where a network thread that reaches the processor once its
// destruction has begun, or a member already gone, is reported and fails the run. Nothing is
// suppressed: every thread the receiver starts here (the player's among them) ends in a join the
// sanitizer sees.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include "tests/receiver/plugin/rc_proc_fixture.h"

namespace
{

constexpr int c_block = 480;

nlohmann::json pcm_format(double latency)
{
    return {{"message_type", "p2s_audio_format"},
            {"sample_rate", 48000},
            {"bit_depth", 16},
            {"is_float", false},
            {"num_channels", 2},
            {"codec", "raw"},
            {"bitrate", 48000 * 16 * 2},
            {"latency_sec", latency},
            {"output_id", "out1"}};
}

/// What a transmitter's session sends a receiver, from the relay, on a thread of its own:
/// a block of 16-bit audio every 10 ms, a MIDI note every 3 ms, a new latency every 50 ms.
class relay_stream_t
{
public:
    explicit relay_stream_t(fake_relay_t& relay) : relay(relay)
    {
        for (int i = 0; i < c_block * 2; ++i)
        {
            const int16_t s = int16_t(8000.0 * std::sin(0.05 * i));
            payload.push_back(char(s & 0xff));
            payload.push_back(char((s >> 8) & 0xff));
        }
        thread = std::thread([this] { run(); });
    }
    ~relay_stream_t()
    {
        stop.store(true);
        thread.join();
    }

private:
    void run()
    {
        relay.send_text_to_receivers(pcm_format(0.2).dump());
        const auto start = std::chrono::steady_clock::now();
        for (int tick = 1; !stop.load(); ++tick)
        {
            relay.send_text_to_receivers(R"({"message_type":"p2s_midi","bytes":"903C7F","sec":1,"nsec":0})");
            if (tick % 3 == 0)
                relay.send_binary_to_receivers(payload);
            if (tick % 17 == 0)
                relay.send_text_to_receivers(
                    nlohmann::json{{"message_type", "s2b_latency"}, {"latency", tick % 34 ? 0.25 : 0.2}}.dump());
            std::this_thread::sleep_until(start + std::chrono::milliseconds(3 * tick));
        }
    }

    fake_relay_t& relay;
    std::string payload;
    std::atomic<bool> stop{false};
    std::thread thread;
};

struct plugin_processor_recv_teardown_test : rc_proc_fixture_t
{
};

TEST_F(plugin_processor_recv_teardown_test, no_network_thread_reaches_a_receiver_being_removed)
{
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> blocks_before_removal(10, 150); // 0.05-0.75 s of blocks
    for (int cycle = 0; cycle < 20; ++cycle)
    {
        SCOPED_TRACE("removal " + std::to_string(cycle));
        auto rx = make_receiver();
        prepare_rc(*rx, 48000, c_block);
        rx->start_connection(rx->accept_session_link(link(), ""));
        ASSERT_TRUE(eventually([&] { return relay.open_receivers() == 1; }));
        {
            relay_stream_t stream(relay);
            juce::AudioBuffer<float> buffer(2, c_block);
            juce::MidiBuffer midi;
            const int blocks = blocks_before_removal(random);
            for (int b = 0; b < blocks; ++b)
            {
                buffer.clear();
                midi.clear();
                rx->processBlock(buffer, midi);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // The host stops calling the audio callback, then removes the instance while the
            // stream goes on.
            rx.reset();
        }
        ASSERT_TRUE(eventually([&] { return relay.open_receivers() == 0; }));
    }
}

} // namespace
