#pragma once
// The transmitter processor built directly (no plug-in wrapper) on the common transmitter
// fixture, with a scripted play-head.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <nlohmann/json.hpp>

#include "tests/support/tr_fixture.h"
#include "transmitter/plugin/plugin_processor.h"

// The processor with the test's seams: the queued byte count can be forced and
// the owner's network warnings are counted.
class tr_test_plugin_t : public plugin_processor_t
{
public:
    using plugin_processor_t::plugin_processor_t;

    size_t queued_send_bytes() const override
    {
        return forced_queued_bytes ? *forced_queued_bytes : plugin_processor_t::queued_send_bytes();
    }
    void display_s2p_error_message(const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(warnings_mx);
        warnings.push_back(text);
    }
    std::vector<std::string> warning_texts() const
    {
        std::lock_guard<std::mutex> lock(warnings_mx);
        return warnings;
    }
    bool format_is_dirty() const { return format_dirty.load(); }
    /// Changed, or queued for the sender thread and not committed yet.
    bool format_is_waiting() const { return format_dirty.load() || format_commit_pending.load(); }
    void set_format_dirty(bool dirty) { format_dirty.store(dirty); }
    std::string talkback_id() const { return talkback_plugin_id.get(); }
    /// Waits, without sleeping, until the sender thread has taken every record of
    /// the blocks so far, as it does between two blocks of a real-time host.
    bool sender_caught_up(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (outbox_records() != 0)
        {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

    std::optional<size_t> forced_queued_bytes;

private:
    mutable std::mutex warnings_mx;
    std::vector<std::string> warnings;
};

// The clock the processors' send gate reads in these tests: the steady clock, plus what a test
// skipped ahead (a held stream resumes after wall-clock pauses the test need not wait for).
struct tr_gate_clock_t
{
    static std::atomic<int64_t>& skipped_us()
    {
        static std::atomic<int64_t> skipped{0};
        return skipped;
    }
    static std::chrono::steady_clock::time_point now()
    {
        return std::chrono::steady_clock::now() + std::chrono::microseconds(skipped_us().load());
    }
    static void skip(std::chrono::microseconds d) { skipped_us() += d.count(); }
};

// What the play-head reports for the next block.
struct tr_play_head_t : juce::AudioPlayHead
{
    bool has_position = true;
    bool playing = false;
    int64_t samples = 0;
    double bpm = 120.0;
    bool looping = false;
    double loop_start_ppq = 0, loop_end_ppq = 0;
    std::optional<juce::AudioPlayHead::FrameRate> frame_rate;
    bool sample_time_only = false; // no seconds and no ppq, as some hosts do
    double rate = 48000.0;
    // Last word on the position, for values a well-behaved host would not give.
    std::function<void(PositionInfo&)> edit;

    juce::Optional<PositionInfo> getPosition() const override
    {
        if (!has_position)
            return {};
        PositionInfo p;
        p.setIsPlaying(playing);
        p.setTimeInSamples(samples);
        if (!sample_time_only)
        {
            p.setTimeInSeconds(double(samples) / rate);
            p.setPpqPosition(double(samples) / rate * bpm / 60.0);
        }
        p.setBpm(bpm);
        p.setIsLooping(looping);
        if (looping)
            p.setLoopPoints(LoopPoints{loop_start_ppq, loop_end_ppq});
        if (frame_rate)
            p.setFrameRate(*frame_rate);
        if (edit)
            edit(p);
        return p;
    }
};

struct tr_proc_fixture_t : tr_fixture_t
{
    tr_play_head_t play_head;
    /// How long a made processor's retired clients may take for their closing handshake.
    std::chrono::milliseconds close_grace{100};

    std::unique_ptr<tr_test_plugin_t> make(bool instrument, std::optional<tr_host_info_t> host = tr_host_info_t{})
    {
        plugin_processor_options_t o;
        o.instrument = instrument;
        o.host = std::move(host);
        o.talkback_socket_path = (home.path / "no-talkback").string();
        o.client_options.ca_file = ca_file;
        o.client_options.reconnect_delay = std::chrono::milliseconds(100);
        o.client_options.close_grace = close_grace;
        o.steady_now = &tr_gate_clock_t::now;
        auto p = std::make_unique<tr_test_plugin_t>(o);
        p->setPlayHead(&play_head);
        return p;
    }

    // As a host does it: the rate and block size first, then prepareToPlay.
    static void prepare(plugin_processor_t& p, double rate, int block)
    {
        p.setRateAndBufferSizeDetails(rate, block);
        p.prepareToPlay(rate, block);
    }

    static juce::AudioProcessor::BusesLayout layout(const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
    {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add(in);
        l.outputBuses.add(out);
        return l;
    }

    // Signs in, turns sending on and processes silent blocks (transport
    // stopped) until the client has announced the stream format.
    bool connect(tr_test_plugin_t& p, int channels = 2, int block = 512)
    {
        bool done = false;
        p.login("user@example.com", "secret", true, false, false, [&](const con_info_t&) { done = true; });
        if (!eventually([&] { return done; }))
            return false;
        p.enable_sending(true);
        juce::AudioBuffer<float> buffer(channels, block);
        juce::MidiBuffer midi;
        return eventually(
            [&]
            {
                buffer.clear();
                p.processBlock(buffer, midi);
                const auto c = p.client();
                return c && c->connected.load() && c->format_sent.load();
            });
    }

    // The relay's text messages of the given types after `from` messages, in order.
    std::vector<nlohmann::json> relay_clock_messages(size_t from = 0) const
    {
        std::vector<nlohmann::json> out;
        const auto texts = relay.texts();
        for (size_t i = from; i < texts.size(); ++i)
        {
            const auto js = nlohmann::json::parse(texts[i], nullptr, false);
            if (!js.is_object())
                continue;
            const std::string type = js.value("message_type", "");
            if (type == "p2s_clock" || type == "p2s_clock_rst_time" || type == "p2s_transport" || type == "p2s_sync")
                out.push_back(js);
        }
        return out;
    }

    size_t binary_frames() const
    {
        size_t n = 0;
        for (const auto& f : relay.frames())
            n += f.binary ? 1 : 0;
        return n;
    }

    // Waits until the outbox and the relay have settled: nothing new for 100 ms.
    void settle(tr_test_plugin_t& p)
    {
        size_t last = relay.frames().size();
        auto quiet_since = std::chrono::steady_clock::now();
        eventually(
            [&]
            {
                const size_t now = relay.frames().size();
                if (now != last || p.plugin_processor_t::queued_send_bytes() != 0)
                {
                    last = now;
                    quiet_since = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - quiet_since > std::chrono::milliseconds(100);
            });
    }
};
