#pragma once
// A transmitter bundle as a test streams with it: loaded with stereo buses, restored signed in and
// streaming 24-bit PCM stereo (no encoder delay, so its clocks carry the host's positions as
// they are), and blocks played until the relay has what the test waits for. Message thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/bundle_checks.h"
#include "tests/support/bundle_env.h"
#include "tests/support/bundle_states.h"
#include "tests/support/message_pump.h"
#include "transmitter/core/tr_host_state.h"

namespace sonvia::test
{
/// The bundle at `binary`, prepared for `block_size` frames at `sample_rate`, streaming on output
/// `output_id` of `session`; null (with a test failure) when it does not load.
inline std::unique_ptr<headless_host_t> load_streaming_transmitter(const char* binary, const std::string& session,
                                                                   const std::string& output_id, double sample_rate,
                                                                   int block_size)
{
    auto tx = load_stereo_bundle(binary, sample_rate, block_size);
    if (tx)
        tx->set_state(as_host_state(tr_host_state_block(
            streaming_transmitter_state(session, {sample_rate, 24, false, 2, 0, 0, 0}, 0.25, output_id, 2))));
    return tx;
}

/// Plays blocks (`block` plays one) until the relay has received a message of `type`, or the
/// time is up; whether it came.
inline bool play_until_relay_has(const fake_relay_t& relay, const std::string& type, const std::function<void()>& block,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (relay_messages(relay, type).empty() && std::chrono::steady_clock::now() < until)
        block();
    return !relay_messages(relay, type).empty();
}
} // namespace sonvia::test
