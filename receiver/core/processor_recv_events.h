#pragma once
// What the receiver's session core tells its windows.
//
// Every call goes to every open window, in the set's order, while the core's
// listeners_lock is held shared, on whatever thread the event happened: the
// message thread, a session client's network thread, the recorder's or the
// player's thread; never the audio thread (the sender time playback reached
// is left in the core for the windows to take, take_time_report). An
// implementation must return quickly and queue its work for the message
// thread; it must not call back into anything that adds or removes a listener.
//
// The first unsigned argument is the session index.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <juce_core/juce_core.h>
#include <nlohmann/json.hpp>

#include "common/shared_data.h"
#include "receiver/recorder/audio_thumbnail.h"

class processor_recv_events_t
{
public:
    virtual ~processor_recv_events_t() = default;

    virtual void midi_state_changed() = 0;
    virtual void midi_error_state_changed() = 0;
    virtual void mtc_frame_changed(const shared::timecode_t& frame) = 0;
    virtual void draw_wave_form(thumbnail_buffer_t buffer) = 0;
    virtual void mtc_open_midi_device_error(const std::string& device_name) = 0;
    virtual void time_changed(uint32_t index, const std::string& time_text) = 0;
    virtual void recorder_player_state_changed(bool value) = 0;
    virtual void update_records(const juce::String& file_name, bool value) = 0;
    virtual void state_restored(uint32_t index) = 0;
    virtual void disable_remote_recorder(uint32_t index) = 0;
    virtual void connection_status_changed(uint32_t index) = 0;
    virtual void mute_has_changed(uint32_t index, bool muted) = 0;
    /// {"message_type": "auth_status", "is_authorized": bool}
    virtual void handle_auth_message(uint32_t index, const nlohmann::json& message) = 0;
    virtual void latency_changed(uint32_t index, double seconds) = 0;
    virtual void midi_output_changed(uint32_t index, const std::string& midi_output_id) = 0;
    virtual void send_new_streams(uint32_t index, const std::vector<std::shared_ptr<shared::output_t>>& outputs) = 0;
    virtual void output_changed(uint32_t index, const std::string& output_id,
                                const std::vector<std::pair<int, std::string>>& channel_names) = 0;
    /// The processor accepted a new link: index is its current session from now on, and every
    /// window shows it. Message thread.
    virtual void session_bound(uint32_t /*index*/) {}
};
