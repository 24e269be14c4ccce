#pragma once
// What the receiver's session client tells its owner (the receiver's session
// core). Every call carries the owner's session number first.
//
// Threads: most calls come from the client's network thread; after a failed
// discovery connection_status_changed comes from the message thread; the time
// code and video calls come from the audio thread inside take_audio. The
// owner locks what it touches and must not call back into the client's
// destructor from any of them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/shared_data.h"
#include "receiver/client/rc_messages.h"

namespace shared
{
/// One received MIDI message: its bytes and its time in seconds from the
/// sender's clock reset point.
struct midi_bytes_timed_t
{
    std::vector<uint8_t> bytes;
    long double time = 0;
};
} // namespace shared

class ws_client_events_recv_t
{
public:
    virtual ~ws_client_events_recv_t() = default;

    virtual void connection_status_changed(uint32_t index) = 0;
    virtual void push_error(uint32_t index, const std::string& text) = 0;
    /// The session's outputs in ascending base number.
    virtual void send_new_streams(uint32_t index, const std::vector<std::shared_ptr<shared::output_t>>& outputs) = 0;
    virtual void mute_has_changed(uint32_t index, bool muted) = 0;
    virtual void stream_has_changed(uint32_t index, const std::string& output_id,
                                    const rc_channel_names_t& channel_names) = 0;
    virtual void midi_stream_has_changed(uint32_t index, const std::string& midi_output_id) = 0;
    /// The relay wants a password and none is stored.
    virtual void request_password(uint32_t index) = 0;
    virtual void latency_has_changed(uint32_t index, double seconds) = 0;
    virtual void set_transmission_time(uint32_t index, double seconds,
                                       const std::optional<shared::timecode_frame_rate_t>& rate) = 0;
    /// Listener-list messages ("s2a_chat_*"), whole.
    virtual void received_auth_message(uint32_t index, nlohmann::json message) = 0;
    virtual void disable_remote_recorder(uint32_t index, bool value) = 0;
    virtual void channel_names_changed(uint32_t index, const rc_channel_names_t& channel_names) = 0;
    virtual void received_midi_data(uint32_t index, const shared::midi_bytes_timed_t& midi, const clock_rst_t& clock,
                                    long double offset) = 0;
    virtual void video_packet_arrived(uint32_t index) = 0;
    virtual void samples_arrived(uint32_t index, size_t bytes) = 0;
    /// Audio thread: the time code of the block just delivered.
    virtual void set_mtc_time_for_next_audio_buffer(uint32_t index, double mtc_seconds, double block_time_seconds) = 0;
    /// Audio thread: the sender's clock was reset. Never waits: false when the event could
    /// not be taken just then, and the next block reports it again.
    virtual bool schedule_mtc_event(uint32_t index, bool reset, bool playing, double mtc_seconds,
                                    double block_time_seconds, double offset_seconds) = 0;

    virtual void display_s2b_error_message(uint32_t /*index*/, const std::string& /*text*/) {}
    /// Audio thread: a video record playback reached. The record stays the
    /// client's: whatever outlives the call is copied off the audio thread.
    virtual void apply_video_message(uint32_t /*index*/, const nlohmann::json& /*message*/, uint64_t /*time*/) {}
    virtual void play_video_packet(uint32_t /*index*/, const std::vector<uint8_t>& /*packet*/, uint64_t /*time*/) {}
    virtual void sess_edit_origin_changed(uint32_t /*index*/, double /*seconds*/) {}
    virtual void sess_frame_rate_changed(uint32_t /*index*/,
                                         const std::optional<shared::timecode_frame_rate_t>& /*rate*/)
    {
    }
};
