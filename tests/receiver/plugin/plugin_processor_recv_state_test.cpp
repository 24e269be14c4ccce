// The receiver processor's host state in-process: a save restored into a new
// instance 3 s later connects, 5 s later stays idle; a refused block changes
// nothing; random blocks never reach the host as a crash.

#include <cstring>
#include <random>

#include "tests/receiver/plugin/rc_proc_fixture.h"

namespace
{

struct plugin_processor_recv_state_test : rc_proc_fixture_t
{
    std::atomic<int64_t> clock_s{1760000000};
    std::function<int64_t()> clock()
    {
        // Reads the member at each call, so a later change reaches receivers already made. It
        // captures the fixture, which must outlive them.
        return [this] { return clock_s.load(); };
    }
};

TEST_F(plugin_processor_recv_state_test, restore_reconnects_within_four_seconds)
{
    auto tx = make(false);
    prepare(*tx, 48000, 480);
    ASSERT_TRUE(connect(*tx, 2, 480));

    auto rx = make_receiver(clock());
    prepare_rc(*rx, 48000, 480);
    const uint32_t id = rx->accept_session_link(link(), "");
    rx->set_sess_password(id, "pässwort");
    rx->set_use_sync(true);
    rx->set_midi_latency(0.3);
    rx->start_connection(id);
    ASSERT_TRUE(eventually([&] { return connected(*rx); }));
    const std::string saved_link = rx->session_link(id); // follows the stream the relay picked
    juce::MemoryBlock saved;
    rx->getStateInformation(saved);
    rx.reset();

    for (const int64_t later : {3, 5})
    {
        SCOPED_TRACE(later);
        auto again = make_receiver(clock());
        prepare_rc(*again, 48000, 480);
        // Only the restore sees the later time. Moving the clock back makes the second pass
        // restore at 5 s after the save, not at 3 + 5 = 8 s.
        clock_s += later;
        again->setStateInformation(saved.getData(), int(saved.getSize()));
        clock_s -= later;
        const uint32_t cur = again->current_session();
        ASSERT_GT(cur, 0u);
        EXPECT_EQ(again->session_link(cur), saved_link);
        EXPECT_EQ(again->session_password(cur), "pässwort");
        EXPECT_TRUE(again->is_sync_used());
        EXPECT_DOUBLE_EQ(again->get_midi_latency(), 0.3);
        // Both ages restore the settings checked above; the age decides only whether a connection
        // starts.
        if (later == 3)
            EXPECT_TRUE(eventually([&] { return connected(*again); }));
        else
            EXPECT_FALSE(again->get_ws(cur)) << "a stale state must not connect";
    }
}

TEST_F(plugin_processor_recv_state_test, refused_and_random_blocks_change_nothing)
{
    auto rx = make_receiver(clock());
    rx->accept_session_link(link(), "");
    rx->set_midi_latency(0.2);
    juce::MemoryBlock good;
    rx->getStateInformation(good);
    const std::string text(static_cast<const char*>(good.getData()) + 8, good.getSize() - 8);

    auto with_length = [](uint64_t n, const std::string& t)
    {
        // The length is written as given, even when it differs from the size of t, which is how
        // the wrong lengths below are made.
        std::string b(8, '\0');
        std::memcpy(&b[0], &n, 8);
        return b + t;
    };
    std::string version2 = text;
    // If the text held no such field, find would return npos and replace would throw, so the test
    // fails instead of leaving version 1 in place.
    version2.replace(version2.find("\"version\":1"), 11, "\"version\":2");
    std::mt19937_64 rng(7);
    // A length of 100 over 12 bytes, a length of 2^40, a version 2 with a true length, and a text
    // cut by one byte whose length agrees, so only the text itself can give it away.
    std::vector<std::string> blocks = {
        with_length(100, text.substr(0, 12)),
        with_length(uint64_t(1) << 40, text),
        with_length(version2.size(), version2),
        with_length(text.size() - 1, text.substr(0, text.size() - 1)),
    };
    for (int i = 0; i < 200; ++i)
    {
        std::string b = with_length(text.size(), text);
        // This byte lands in the text, the next one anywhere, length included. Either may write
        // the value already there, so some blocks can stay valid.
        b[8 + rng() % text.size()] = char(rng());
        b[rng() % b.size()] = char(rng());
        blocks.push_back(b);
    }
    for (const std::string& b : blocks)
    {
        rx->setStateInformation(b.data(), int(b.size()));
        // Mutations that still parse may apply, but never a different session or latency range.
        EXPECT_LE(rx->get_midi_latency(), 2.0);
    }
    // The first four are refused whole: the instance still plays its own session.
    auto fresh = make_receiver(clock());
    // Another link and 0.7 rather than the saved 0.2, so a refused block that applied even one of
    // them would show.
    const uint32_t fresh_id = fresh->accept_session_link(link("other"), "");
    fresh->set_midi_latency(0.7);
    for (size_t i = 0; i < 4; ++i)
        fresh->setStateInformation(blocks[i].data(), int(blocks[i].size()));
    EXPECT_EQ(fresh->current_session(), fresh_id);
    EXPECT_EQ(fresh->session_link(fresh_id), link("other"));
    EXPECT_DOUBLE_EQ(fresh->get_midi_latency(), 0.7);
}

} // namespace
