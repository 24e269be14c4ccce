#pragma once
// What the fake relay plays to a receiver in place of a transmitter: once a receiver is open, the
// outputs, a 16-bit PCM stereo format at 48 kHz (latency 0.5 s) and a MIDI clock reference taken
// then, followed by one 10 ms message of audio every 10 ms of wall clock; when `busy`, a MIDI note
// every 3 ms too, and a latency change every 50 ms (0.4 s and 0.5 s in turn, each making the
// receiver start a new decoder). It goes on sending until it is destroyed, also while the
// receiver is being removed, so that the bundle's network thread is handling messages then.
// One thread of its own; the relay must outlive it.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/thread_name.h"
#include "tests/support/fake_relay.h"

namespace sonvia::test
{
class relayed_stream_t
{
public:
    relayed_stream_t(fake_relay_t& relay, std::string output_id, bool busy)
        : m_relay(relay), m_output_id(std::move(output_id)), m_busy(busy), m_thread([this] { run(); })
    {
    }
    ~relayed_stream_t()
    {
        m_stop = true;
        m_thread.join();
    }
    relayed_stream_t(const relayed_stream_t&) = delete;
    relayed_stream_t& operator=(const relayed_stream_t&) = delete;

    /// Audio messages sent so far.
    int64_t audio_messages() const { return m_audio.load(); }

private:
    static constexpr int c_rate = 48000;
    static constexpr int c_frames = 480; // 10 ms
    static constexpr auto c_audio_every = std::chrono::milliseconds(10);
    static constexpr auto c_midi_every = std::chrono::milliseconds(3);
    static constexpr auto c_latency_every = std::chrono::milliseconds(50);

    void run()
    {
        using clock = std::chrono::steady_clock;
        shared::set_current_thread_name("relay-stream"); // as reports name it
        while (!m_stop && m_relay.open_receivers() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (m_stop)
            return;
        const auto reference = std::chrono::system_clock::now().time_since_epoch();
        start_stream(reference);
        const std::string audio = audio_message();
        const auto start = clock::now();
        auto next_audio = start, next_midi = start, next_latency = start + c_latency_every;
        bool note_on = true, short_latency = true;
        while (!m_stop)
        {
            const auto now = clock::now();
            for (; next_audio <= now; next_audio += c_audio_every, ++m_audio)
                m_relay.send_binary_to_receivers(audio);
            for (; m_busy && next_midi <= now; next_midi += c_midi_every, note_on = !note_on)
                send_note(note_on, next_midi - start);
            for (; m_busy && next_latency <= now; next_latency += c_latency_every, short_latency = !short_latency)
                m_relay.send_text_to_receivers(
                    nlohmann::json{{"message_type", "s2b_latency"}, {"latency", short_latency ? 0.4 : 0.5}}.dump());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // What a relay hands a receiver that joins a playing session (the clock reference for MIDI).
    void start_stream(std::chrono::system_clock::duration reference)
    {
        using nlohmann::json;
        m_relay.send_text_to_receivers(
            json{{"message_type", "s2a_outputs"},
                 {"outputs",
                  {{{"id", m_output_id}, {"name", "Main"}, {"base_num", 0}, {"num_channels", 2}, {"flags", "0x1"}}}}}
                .dump());
        m_relay.send_text_to_receivers(json{
            {"message_type", "p2s_audio_format"},
            {"sample_rate", c_rate},
            {"bit_depth", 16},
            {"is_float", false},
            {"num_channels", 2},
            {"codec", "raw"},
            {"bitrate", c_rate * 16 * 2},
            {"latency_sec", 0.5},
            {"output_id", m_output_id}}.dump());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(reference).count();
        m_relay.send_text_to_receivers(json{
            {"message_type", "s2b_clock_rst_time"},
            {"daw", "sender"},
            {"sec", ns / 1000000000},
            {"nsec", ns % 1000000000},
            {"net_lat_sec", 0},
            {"net_lat_nsec", 0},
            {"sr", c_rate},
            {"is_midi", true}}.dump());
    }

    // A note on or off at `since` after the clock reference, as the sender stamps it.
    void send_note(bool on, std::chrono::steady_clock::duration since)
    {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
        m_relay.send_text_to_receivers(nlohmann::json{
            {"message_type", "p2s_midi"},
            {"bytes", on ? "903c64" : "803c00"},
            {"sec", ns / 1000000000},
            {"nsec", ns % 1000000000}}.dump());
    }

    // 10 ms of a quiet 400 Hz tone (whole periods, so messages join without a step), planar
    // little-endian 16-bit, the left channel then the right.
    static std::string audio_message()
    {
        std::string payload;
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < c_frames; ++i)
            {
                const auto s = int16_t(std::lround(8000.0 * std::sin(2.0 * M_PI * 400.0 * i / c_rate)));
                payload.push_back(char(uint16_t(s) & 0xff));
                payload.push_back(char(uint16_t(s) >> 8));
            }
        return payload;
    }

    fake_relay_t& m_relay;
    const std::string m_output_id;
    const bool m_busy;
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_audio{0};
    std::thread m_thread; // last: started once the members above are made
};
} // namespace sonvia::test
