// ws_client_recv_t's underrun warning: only audio that began to play can run short. Blocks
// the host takes before a burst's first audio has played are pre-roll, however the decoder
// came to be empty, and neither warn nor spend the warning's interval; once the burst plays,
// running short warns at once, then not again within the interval. The blocks carry their own
// times, so each one's place in the burst's pre-roll is set by the test, not by the scheduler.

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "common/steady_clock_us.h"
#include "receiver/client/ws_client_recv.h"
#include "tests/receiver/client/ws_client_recv_fixture.h"

using namespace std::chrono_literals;
using nlohmann::json;
using namespace rc_client_test;

namespace
{

constexpr unsigned c_block = 480;   // frames of a host block and of a relayed message
constexpr double c_latency_s = 0.5; // the stream's latency as it starts
constexpr float c_level = 0.25f;    // the relayed audio, a constant level
const char* const c_warning_text = "You are experiencing internet connection issues";
const char* const c_warning_line = "Too slow connection to the server, dropping audio packets";

// Every log line of the process goes to a file in a folder of its own (the same test may run
// in another build at the same time).
class log_capture_t
{
public:
    log_capture_t()
    {
        m_folder = ::testing::TempDir() + "rc_underrun_XXXXXX";
        if (!mkdtemp(m_folder.data()))
            ADD_FAILURE() << "no temporary folder";
        lgr_init_t init;
        init.file_path = path();
        init.log_startup_line = false;
        lgr_init(init);
    }
    ~log_capture_t()
    {
        lgr_init({});
        std::remove(path().c_str());
        rmdir(m_folder.c_str());
    }
    size_t count(const std::string& text) const
    {
        lgr_flush();
        std::ifstream in(path(), std::ios::binary);
        const std::string lines((std::istreambuf_iterator<char>(in)), {});
        size_t n = 0;
        for (size_t at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1))
            ++n;
        return n;
    }

private:
    std::string path() const { return m_folder + "/log.txt"; }
    std::string m_folder;
};

} // namespace

class ws_client_recv_underrun_test : public ws_client_recv_test
{
protected:
    void start_stream()
    {
        make_client(client_options(48000));
        ASSERT_TRUE(pump_until([&] { return relay->open_receivers() == 1; }));
        relay->send_text_to_receivers(pcm_format(2, 48000, c_latency_s).dump());
        ASSERT_TRUE(pump_until([&] { return client->decoder() != nullptr; }));
    }

    // Relays `messages` blocks of audio and waits until they are decoded. Returns the start of
    // the burst they belong to.
    uint64_t send_audio(int messages)
    {
        const std::vector<std::vector<float>> level(2, std::vector<float>(c_block, c_level));
        std::string payload;
        for (const auto& channel : level)
            for (const float v : channel)
            {
                const int16_t s = int16_t(v * 32767.0f);
                payload.push_back(char(s & 0xff));
                payload.push_back(char((s >> 8) & 0xff));
            }
        // Counted as the client takes them: a reset asked for meanwhile restarts the positions.
        const size_t target = owner.binary_messages.load() + size_t(messages);
        for (int i = 0; i < messages; ++i)
            relay->send_binary_to_receivers(payload);
        EXPECT_TRUE(relay->wait_until([&](const fake_relay_t&) { return owner.binary_messages.load() >= target; }));
        return client->burst_start_us.load();
    }

    // Takes one host block at `now_us`: how many of its frames carry the stream's audio.
    unsigned take_block(uint64_t now_us)
    {
        std::vector<float> l(c_block, 1.0f), r(c_block, 1.0f);
        float* out[2] = {l.data(), r.data()};
        ws_client_recv_time_t time;
        time.now_us = now_us;
        client->take_audio(out, 2, c_block, time);
        unsigned audible = 0;
        for (unsigned i = 0; i < c_block; ++i)
        {
            EXPECT_TRUE(l[i] == 0.0f || std::abs(l[i] - c_level) < 1e-3f) << "neither silence nor the stream: " << l[i];
            audible += l[i] != 0.0f;
        }
        return audible;
    }

    size_t latency_changes()
    {
        std::lock_guard<std::mutex> lock(owner.mx);
        return owner.latencies.size();
    }

    uint64_t latency_us() const { return uint64_t(client->latency.load() * 1e6); }

    // Plays `blocks` blocks of the burst that began at `burst_us`, from the end of its pre-roll.
    void play(uint64_t burst_us, int blocks)
    {
        for (int i = 0; i < blocks; ++i)
            EXPECT_EQ(take_block(burst_us + latency_us() + uint64_t(i) * 10000), c_block) << "block " << i;
    }

    // The warnings shown and logged so far. A warning the audio thread found goes out with the
    // client's next message: one more is relayed and handled first.
    std::pair<size_t, size_t> warnings()
    {
        const std::string name = "mark " + std::to_string(++marks);
        relay->send_text_to_receivers(json{{"message_type", "s2b_session_name"}, {"session_name", name}}.dump());
        EXPECT_TRUE(pump_until([&] { return client->session_name() == name; }));
        std::lock_guard<std::mutex> lock(owner.mx);
        size_t shown = 0;
        for (const auto& text : owner.errors)
            shown += text == c_warning_text;
        return {shown, log.count(c_warning_line)};
    }

    log_capture_t log;
    std::unique_ptr<fake_relay_t> relay; // made once the fixture has settled websocketpp
    int marks = 0;

    void SetUp() override
    {
        ws_client_recv_test::SetUp();
        relay = std::make_unique<fake_relay_t>(relay_options());
        coordinator->reply_to("find_agent", fake_http_reply_t::json(agent_reply(*relay)));
    }
};

// Each case leaves the client with a burst whose audio has not played and an empty decoder,
// and returns the time of the host blocks taken then (past the end of any pre-roll). The same
// stretch of audio then plays, runs out, and the host keeps taking blocks.
TEST_F(ws_client_recv_underrun_test, only_audio_that_began_to_play_warns_when_it_runs_short)
{
    const struct
    {
        const char* name;
        std::function<uint64_t()> lead_in;
    } cases[] = {
        {"a stream's format, before its first audio", [] { return steady_clock_us(); }},
        {"a latency change in a playing stream, before the new decoder's audio",
         [this]
         {
             play(send_audio(10), 5);
             const size_t changes = latency_changes();
             relay->send_text_to_receivers(R"({"message_type":"s2b_latency","latency":0.4})");
             EXPECT_TRUE(pump_until([&] { return latency_changes() > changes; }));
             return steady_clock_us();
         }},
        {"a new burst after a pause, the decoder emptied as its pre-roll ends",
         [this]
         {
             const uint64_t first = send_audio(10);
             play(first, 5);
             std::this_thread::sleep_for(std::chrono::microseconds(latency_us()) + 200ms);
             const uint64_t second = send_audio(1);
             EXPECT_GT(second, first) << "the pause began no new burst";
             client->prepare_to_play();
             return second + latency_us();
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        start_stream();
        if (HasFatalFailure())
            return;
        const auto before = warnings();
        const uint64_t at = c.lead_in();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(take_block(at + uint64_t(i) * 10000), 0u);
        const auto pre_roll = warnings();
        EXPECT_EQ(pre_roll, before) << "a warning before the burst's audio played";

        // Its pre-roll is silence and takes nothing; then all of it plays, and no more.
        const uint64_t burst = send_audio(10);
        EXPECT_EQ(take_block(burst + latency_us() / 2), 0u);
        play(burst, 10);
        const auto played = warnings();
        EXPECT_EQ(played, pre_roll) << "a warning while the burst played";
        const uint64_t end = burst + latency_us() + 100000;
        EXPECT_EQ(take_block(end), 0u);
        const std::pair<size_t, size_t> once{played.first + 1, played.second + 1};
        EXPECT_EQ(warnings(), once) << "a real underrun went unreported";
        for (int i = 1; i <= 3; ++i)
            take_block(end + uint64_t(i) * 10000);
        EXPECT_EQ(warnings(), once) << "warned again within the interval";

        client.reset();
        ASSERT_TRUE(relay->wait_until([](const fake_relay_t& r) { return r.open_receivers() == 0; }));
    }
}
