#pragma once
// A transmitter processor and receiver processors in one process, against the
// fake coordinator (sign-in and discovery) and the fake relay, which relays
// the transmitter's stream to the receivers. The receivers share a fake
// machine MIDI, so their virtual ports and external outputs are the test's.

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <websocketpp/common/network.hpp>

#include "receiver/plugin/plugin_processor_recv.h"
#include "tests/receiver/midi/fake_midi_devices.h"
#include "tests/transmitter/plugin/tr_proc_fixture.h"

struct rc_proc_fixture_t : tr_proc_fixture_t
{
    void SetUp() override
    {
        // websocketpp finds the byte order through an unguarded static: settle it first.
        websocketpp::lib::net::_htonll(1);
        tr_proc_fixture_t::SetUp();
        coordinator.reply_to("find_agent",
                             fake_http_reply_t::json({{"http_status", 200}, {"host", relay.host()}, {"tracker", "t"}}));
    }

    std::shared_ptr<fake_midi_devices_t> midi_devices = std::make_shared<fake_midi_devices_t>();
    /// How long the receivers' clients let a closing handshake run.
    std::chrono::milliseconds receiver_close_grace{100};

    /// midi_clock: the wall clock of received MIDI and time code (empty: the system's).
    std::unique_ptr<plugin_processor_recv_t> make_receiver(std::function<int64_t()> wall_clock_s = {},
                                                           wall_clock_t midi_clock = {})
    {
        rc_processor_options_t o;
        o.wall_clock_s = std::move(wall_clock_s);
        o.core.midi_devices = midi_devices;
        o.core.midi_clock = std::move(midi_clock);
        o.host_type = 0;
        o.core.talkback_socket_path = (home.path / "no-talkback").string();
        o.core.client_options.ca_file = ca_file;
        o.core.client_options.reconnect_delay = std::chrono::milliseconds(100);
        o.core.client_options.close_grace = receiver_close_grace;
        return std::make_unique<plugin_processor_recv_t>(o);
    }

    /// The transmitter's link with the fake coordinator as its host.
    std::string link(const std::string& sess = "sess1", const std::string& out = "out1") const
    {
        return "https://127.0.0.1:" + std::to_string(coordinator.port()) + "/sessions/?sess_id=" + sess + "#" + out;
    }

    static void prepare_rc(plugin_processor_recv_t& p, double rate, int block, int channels = 2)
    {
        juce::AudioProcessor::BusesLayout l;
        const auto set = juce::AudioChannelSet::canonicalChannelSet(channels);
        l.inputBuses.add(set);
        l.outputBuses.add(set);
        p.setBusesLayout(l);
        p.setRateAndBufferSizeDetails(rate, block);
        p.prepareToPlay(rate, block);
    }

    static bool connected(plugin_processor_recv_t& p)
    {
        const auto c = p.get_ws(p.current_session());
        return c && (c->state_bits.load() & rc_state_connected) == rc_state_connected;
    }
};
