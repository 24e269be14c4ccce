// Saving and restoring the host state through the transmitter processor.

#include <gtest/gtest.h>

#include <ctime>

#include "tests/transmitter/plugin/tr_proc_fixture.h"
#include "tests/transmitter/core/tr_test_processor.h"
#include "common/shared_utils.h"
#include "common/string_utils.h"
#include "transmitter/core/tr_host_state.h"
#include "transmitter/core/tr_settings_file.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace
{
// The JUCE block copies the bytes, so it outlives the temporary string that restorable() hands in.
juce::MemoryBlock block_of(const std::string& bytes)
{
    return juce::MemoryBlock(bytes.data(), bytes.size());
}

// A text behind its 8-byte length field.
std::string framed(const std::string& text)
{
    // The length is copied in the machine's own byte order: on a little-endian one, a text of 2
    // bytes starts with 02 and seven zero bytes.
    std::string b(8, '\0');
    const uint64_t n = text.size();
    std::memcpy(&b[0], &n, 8);
    return b + text;
}

struct tr_state_fixture_t : tr_proc_fixture_t
{
    // The tests call this before make(), and the name and password written here are the ones the
    // login request is later checked for.
    void store_password()
    {
        tr_settings_t s;
        s.creds.username = "ann";
        s.creds.enc_password = shared::credentials_t::encode_password("pw", 2);
        s.creds.keep_signed_in = true;
        s.creds.auto_login = true;
        home.write_settings(tr_settings_to_json(s).dump(4));
    }

    // Counts over everything the fixture's coordinator has received, so the number adds up across
    // the processors one test makes one after another.
    size_t logins() const
    {
        size_t n = 0;
        for (const auto& r : coordinator.requests())
            n += r.message_type() == "login";
        return n;
    }

    // A block saved `age` seconds ago by an instance that was signed in. Only the age and whether
    // it was transmitting vary, so a difference between two restores comes from one of these.
    static std::string restorable(int64_t age, bool transmits)
    {
        tr_host_state_t s;
        s.session_name = "Restored";
        s.format = {44100, 0, false, 2, 3, 96000, 0};
        s.output_id = "out-9";
        s.has_connection_state = true;
        s.is_logged_in = true;
        s.transmits = transmits;
        s.save_time = int64_t(std::time(nullptr)) - age;
        return tr_host_state_block(s);
    }
};
} // namespace

TEST_F(tr_state_fixture_t, round_trip_into_a_new_instance)
{
    auto a = make(false);
    // Both instances get six channels, so the two channels expected at the end can only come from
    // the restored subset flag.
    a->setBusesLayout(layout(juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::create5point1()));
    prepare(*a, 48000, 512);
    a->set_session_name("Studio A");
    a->set_req_password("door", true);
    a->set_latency(1.5);
    a->change_quality({2, 0, 128000});
    a->channel_subset.store(true);
    // Changing a copy and setting it back keeps the output's id, which b must take over along with
    // the name and base number.
    shared::output_t o = a->output();
    o.name = "Stems";
    o.base_num = 4;
    a->set_output(o, false);
    juce::MemoryBlock saved;
    a->getStateInformation(saved);
    const std::string a_talkback = a->talkback_id();

    auto b = make(false);
    const std::string b_talkback = b->talkback_id();
    b->setBusesLayout(layout(juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::create5point1()));
    // Rate and block size differ from a's on purpose: with 48000 on both sides, a rate wrongly
    // taken from the state would go unnoticed.
    prepare(*b, 96000, 256);
    counting_listener_t l;
    b->add_listener(&l);
    b->setStateInformation(saved.getData(), int(saved.getSize()));
    EXPECT_EQ(l.restored.load(), 1);
    EXPECT_EQ(b->session_name(), "Studio A");
    EXPECT_EQ(b->req_password(), std::make_pair(std::string("door"), true));
    EXPECT_DOUBLE_EQ(b->latency(), 1.5);
    EXPECT_TRUE(b->channel_subset.load());
    EXPECT_EQ(b->output().id, o.id);
    EXPECT_EQ(b->output().name, "Stems");
    EXPECT_EQ(b->output().base_num, 4);
    EXPECT_EQ(b->output().num_channels, 2); // the subset
    const shared::audio_format f = b->audio_format();
    EXPECT_EQ(f.codec, 2);
    EXPECT_EQ(f.bitrate, 128000);
    EXPECT_EQ(f.sample_rate, 96000); // from the host, not the state
    EXPECT_EQ(f.num_channels, 2);
    // a still reports under its id: b keeps its own.
    EXPECT_EQ(b->talkback_id(), b_talkback);
    EXPECT_NE(b_talkback, a_talkback);
    EXPECT_EQ(logins(), 0u); // saved signed out

    // An id nobody uses is adopted.
    const tr_host_state_read_t r = tr_host_state_read(saved.getData(), int(saved.getSize()));
    ASSERT_EQ(r.result, tr_host_state_read_e::ok);
    tr_host_state_t moved = r.state;
    // Only the id differs from the block restored before, and no instance in this test holds it.
    moved.talkback_plugin_id = "00000000-1111-2222-3333-444444444444-t-Test";
    const std::string moved_block = tr_host_state_block(moved);
    b->setStateInformation(moved_block.data(), int(moved_block.size()));
    EXPECT_EQ(b->talkback_id(), *moved.talkback_plugin_id);
    // The listener is declared after the processor and so destroyed before it; without this the
    // processor would be left with a dangling pointer.
    b->remove_listener(&l);
}

TEST_F(tr_state_fixture_t, broken_blocks_change_nothing)
{
    auto p = make(false);
    prepare(*p, 48000, 512);
    p->set_session_name("Kept");
    counting_listener_t l;
    p->add_listener(&l);

    // Starts from a valid default state, so the version is the only reason to leave the new name
    // unapplied.
    json v4 = json::parse(tr_host_state_text(tr_host_state_t{}));
    v4["version"] = 4;
    v4["session_name"] = "Changed";
    // One member of the wrong type spoils the whole block, the good members included.
    json bad_type = json::parse(tr_host_state_text(tr_host_state_t{}));
    bad_type["session_name"] = "Changed";
    bad_type["latency"] = "fast";
    // On a little-endian machine the field reads 0xb3000000, or 3,003,121,664, more than a signed
    // 32-bit int holds, while only two bytes follow it.
    std::string too_long(8, '\0');
    too_long[3] = char(0xb3); // about 3 GB
    const struct
    {
        const char* name;
        std::string block;
        // How often the listener must be told of a restore. The version 4 block is reported once
        // although none of its values are applied.
        int restored;
    } cases[] = {
        {"eight zero bytes", std::string(8, '\0'), 0},
        {"3 GB length field", too_long + "{}", 0},
        {"cut short", tr_host_state_block(tr_host_state_t{}).substr(0, 40), 0},
        {"wrong type", framed(bad_type.dump()), 0},
        {"version 4", framed(v4.dump()), 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // One listener serves all the cases, so a count left from the case before would add to
        // this one.
        l.restored = 0;
        p->setStateInformation(c.block.data(), int(c.block.size()));
        EXPECT_EQ(l.restored.load(), c.restored);
        EXPECT_EQ(p->session_name(), "Kept");
        EXPECT_DOUBLE_EQ(p->latency(), 0.5);
    }
    p->remove_listener(&l);
}

// States 2 and 3 seconds old sign in again, one 5 seconds old does not. The login count therefore
// goes 1, 2 and stays at 2.
TEST_F(tr_state_fixture_t, recent_state_resumes_the_sign_in)
{
    store_password();
    {
        auto p = make(false);
        prepare(*p, 48000, 512);
        const auto b = block_of(restorable(2, false));
        p->setStateInformation(b.getData(), int(b.getSize()));
        ASSERT_TRUE(eventually([&] { return p->auth_con_info().code == 0; }));
        EXPECT_FALSE(p->is_sending_enabled()); // saved signed in but not transmitting
        const tr_uistate_t ui = p->uistate();
        EXPECT_TRUE(ui.signed_in);
        EXPECT_EQ(ui.status_text, "logged in");
        // Takes the newest request, so this relies on nothing else reaching the coordinator after
        // the login.
        const json login = coordinator.requests().back().json();
        EXPECT_EQ(login["login"], "ann");
        EXPECT_EQ(login["password"], "pw");
    }
    {
        auto p = make(false);
        prepare(*p, 48000, 512);
        const auto b = block_of(restorable(3, true));
        p->setStateInformation(b.getData(), int(b.getSize()));
        // Checked before waiting for the login: sending is switched on by the restore itself.
        EXPECT_TRUE(p->is_sending_enabled());
        ASSERT_TRUE(eventually([&] { return p->auth_con_info().code == 0; }));
        EXPECT_EQ(logins(), 2u);
    }
    {
        auto p = make(false);
        prepare(*p, 48000, 512);
        const auto b = block_of(restorable(5, true));
        p->setStateInformation(b.getData(), int(b.getSize()));
        // Age only stops the sign-in and the sending; the rest of an old state, such as its name,
        // still applies.
        EXPECT_EQ(p->session_name(), "Restored");
        EXPECT_FALSE(p->is_sending_enabled());
        // The condition never holds, so this pumps for the full 200 ms and gives an unwanted login
        // time to show up.
        dispatcher->pump_until([] { return false; }, 200ms);
        EXPECT_EQ(logins(), 2u);
    }
}

// The relay compares the proof with the one listeners compute from the session
// id they joined, so the proof must follow the session id: the restored one,
// and after a rename the new one.
TEST_F(tr_state_fixture_t, restored_password_proof_follows_the_restored_session)
{
    store_password();
    auto p = make(false);
    prepare(*p, 48000, 512);
    // A name unlike the restored one, so a proof made from the session id before the restore would
    // not match.
    p->set_session_name("Before");

    const tr_host_state_read_t r = tr_host_state_read(restorable(1, true).data(), int(restorable(1, true).size()));
    ASSERT_EQ(r.result, tr_host_state_read_e::ok);
    tr_host_state_t s = r.state;
    s.req_password = "door";
    s.req_password_on = true;
    const std::string b = tr_host_state_block(s);
    p->setStateInformation(b.data(), int(b.size()));

    // Reads the relay's messages afresh on each call, so it can be polled while more arrive.
    const auto proofs = [&]
    {
        std::vector<std::string> out;
        for (const auto& m : relay_messages("p2s_set_password"))
            out.push_back(m["enc_pwd"]);
        return out;
    };
    const std::string restored = shared::sha256_hex("door" + shared::gen_session_id("ann", "Restored"));
    ASSERT_TRUE(eventually([&] { return !proofs().empty(); }));
    EXPECT_EQ(proofs().front(), restored);
    EXPECT_EQ(p->enc_sess_password().enc_pwd, restored);

    // A live rename moves the stream to a new connection, which announces the new proof.
    p->set_session_name("Renamed");
    const std::string renamed = shared::sha256_hex("door" + shared::gen_session_id("ann", "Renamed"));
    // The first proof stays in the list, so the rename shows as a second entry and the last one is
    // compared.
    ASSERT_TRUE(eventually([&] { return proofs().size() >= 2; }));
    EXPECT_EQ(proofs().back(), renamed);
}
