// Transport edges as a host passes them to each transmitter bundle's own VST3 process(), with
// nothing of the framework's hosting in between: a count-in (the host plays from a negative
// project position up to 0 and on) and blocks that come without a process context. What the
// relay receives must stay readable: one clock reference for the count-in, a clock that runs
// on through 0, and numbers wherever the messages carry numbers.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/credentials.h"
#include "tests/support/bundle_checks.h"
#include "tests/support/bundle_env.h"
#include "tests/support/bundle_states.h"
#include "tests/support/message_pump.h"
#include "tests/support/raw_vst3_process.h"
#include "tests/support/streaming_bundle.h"
#include "transmitter/core/tr_host_state.h"
#include "transmitter/core/tr_settings_file.h"

using namespace sonvia::test;
using namespace std::chrono_literals;
namespace vst = Steinberg::Vst;

namespace
{
constexpr double c_rate = 48000;
constexpr int c_block = 512;
constexpr double c_bpm = 120.0;

struct bundle_t
{
    const char* name;
    const char* binary;
};

void PrintTo(const bundle_t& b, std::ostream* os)
{
    *os << b.name;
}

struct tr_bundle_transport_test : ::testing::TestWithParam<bundle_t>, bundle_services_t
{
    // Several tests load the same bundles, which keep the authority they first read.
    tr_bundle_transport_test() : bundle_services_t(authority_t::per_process) {}

    std::unique_ptr<headless_host_t> tx;
    std::unique_ptr<raw_vst3_processor_t> raw;

    void SetUp() override
    {
        const auto settings =
            stored_sign_in("transport@example.com", shared::credentials_t::encode_password("pw-transport", 2));
        home.write_settings(tr_settings_to_json(settings).dump(4));
    }
    void TearDown() override
    {
        raw.reset();
        if (tx)
            tx->release();
        tx.reset();
    }

    void block(const vst::ProcessContext* context) { raw->process_in_time(context, c_block); }

    /// Loads the bundle streaming with its transport stopped.
    void stream()
    {
        tx = load_streaming_transmitter(GetParam().binary, "Transport edges", "edges", c_rate, c_block);
        ASSERT_NE(tx, nullptr);
        raw = std::make_unique<raw_vst3_processor_t>(tx->instance(), c_rate, c_block);
        ASSERT_TRUE(raw->ok());
        const auto stopped = raw_context(c_rate, 0, false, c_bpm);
        ASSERT_TRUE(play_until_relay_has(relay, "p2s_audio_format", [&] { block(&stopped); }))
            << "the bundle did not stream";
        for (int i = 0; i < 10; ++i)
            block(&stopped);
    }

    /// The clock, sync and transport messages the relay received after `from` texts, once as
    /// many "p2s_clock" as `clocks` have come (or ten seconds passed).
    std::vector<nlohmann::json> clock_messages(size_t from, size_t clocks)
    {
        std::vector<nlohmann::json> out;
        const auto until = std::chrono::steady_clock::now() + 10s;
        for (;;)
        {
            out.clear();
            size_t seen = 0;
            const auto texts = relay.texts();
            for (size_t i = from; i < texts.size(); ++i)
            {
                const auto js = nlohmann::json::parse(texts[i], nullptr, false);
                const std::string type = js.is_object() ? js.value("message_type", "") : "";
                if (type == "p2s_clock" || type == "p2s_clock_rst_time" || type == "p2s_sync" ||
                    type == "p2s_transport")
                    out.push_back(js);
                seen += type == "p2s_clock" ? 1 : 0;
            }
            if (seen >= clocks || std::chrono::steady_clock::now() >= until)
                return out;
            sonvia_test::pump_messages(10);
        }
    }
};

// A null anywhere in a message: a number that was not one.
void expect_no_null(const nlohmann::json& js, const std::string& where)
{
    if (js.is_null())
        ADD_FAILURE() << where << " is null";
    if (js.is_structured())
        for (const auto& [key, value] : js.items())
            expect_no_null(value, where + "." + key);
}

TEST_P(tr_bundle_transport_test, a_count_in_is_one_start_and_the_clock_runs_on_through_zero)
{
    ASSERT_NO_FATAL_FAILURE(stream());
    const size_t from = relay.texts().size();

    // Two seconds of count-in, then a second from the project's start on; the block boundaries
    // miss 0, as a host's usually do.
    const int64_t first = -96000;
    int blocks = 0;
    for (int64_t pos = first; pos < 48000; pos += c_block, ++blocks)
    {
        const auto c = raw_context(c_rate, pos, true, c_bpm);
        block(&c);
    }

    const auto msgs = clock_messages(from, size_t(blocks));
    int resets = 0, clocks = 0, transports = 0;
    int64_t expected = first;
    for (const auto& m : msgs)
    {
        const std::string type = m["message_type"];
        if (type == "p2s_clock_rst_time")
        {
            ++resets;
            EXPECT_EQ(m["smp"], first) << "the reference is where the count-in starts";
            EXPECT_EQ(m["is_playing"], true);
        }
        else if (type == "p2s_clock")
        {
            ++clocks;
            EXPECT_EQ(m["smp"], expected);
            expected += c_block;
        }
        else if (type == "p2s_transport")
        {
            ++transports;
            EXPECT_EQ(m["is_transport_started"], true);
            EXPECT_DOUBLE_EQ(m["transport_pos"].get<double>(), double(first) / c_rate);
        }
        else if (type == "p2s_sync")
        {
            // The seconds and the beats agree, before the start as after it.
            EXPECT_DOUBLE_EQ(m["ppq"].get<double>(), m["sec"].get<double>() * c_bpm / 60.0);
        }
    }
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(transports, 1);
    EXPECT_EQ(clocks, blocks);
}

TEST_P(tr_bundle_transport_test, blocks_without_a_process_context_send_numbers)
{
    ASSERT_NO_FATAL_FAILURE(stream());
    const size_t from = relay.texts().size();

    // Playing from a position past the first sync step, then a host that stops passing its
    // context: the transport stops (a transport message) and the position falls back.
    for (int i = 0; i < 4; ++i)
    {
        const auto c = raw_context(c_rate, 8192 + int64_t(i) * c_block, true, c_bpm);
        block(&c);
    }
    for (int i = 0; i < 8; ++i)
        block(nullptr);

    const auto msgs = clock_messages(from, 12);
    size_t transports = 0, syncs = 0;
    for (const auto& m : msgs)
    {
        const std::string type = m["message_type"];
        expect_no_null(m, type);
        transports += type == "p2s_transport" ? 1 : 0;
        syncs += type == "p2s_sync" ? 1 : 0;
    }
    EXPECT_EQ(transports, 2u) << "started, then stopped without a context";
    EXPECT_GE(syncs, 2u) << "at 8192, and back at 0";
}

INSTANTIATE_TEST_SUITE_P(bundles, tr_bundle_transport_test,
                         ::testing::Values(bundle_t{"effect", SONVIA_FX_BINARY},
                                           bundle_t{"instrument", SONVIA_INSTRUMENT_BINARY}),
                         [](const ::testing::TestParamInfo<bundle_t>& info) { return std::string(info.param.name); });
} // namespace
