/*
 * Gives the callbacks of processor_recv_events_t empty bodies, so a test window derives from it
 * and writes only what it checks, as the recording window of the session tests does for status and
 * output changes.
 */
#pragma once
// A receiver window that ignores every notification; tests override the ones
// they watch.

#include "receiver/core/processor_recv_events.h"

// A pure virtual added to the base needs an empty body here, or test windows that don't override
// it become abstract. The override keyword turns a changed signature into a compile error.
struct rc_null_window_t : processor_recv_events_t
{
    void midi_state_changed() override {}
    void midi_error_state_changed() override {}
    void mtc_frame_changed(const shared::timecode_t&) override {}
    void draw_wave_form(thumbnail_buffer_t) override {}
    void mtc_open_midi_device_error(const std::string&) override {}
    void time_changed(uint32_t, const std::string&) override {}
    void recorder_player_state_changed(bool) override {}
    void update_records(const juce::String&, bool) override {}
    void state_restored(uint32_t) override {}
    void disable_remote_recorder(uint32_t) override {}
    void connection_status_changed(uint32_t) override {}
    void mute_has_changed(uint32_t, bool) override {}
    void handle_auth_message(uint32_t, const nlohmann::json&) override {}
    void latency_changed(uint32_t, double) override {}
    void midi_output_changed(uint32_t, const std::string&) override {}
    void send_new_streams(uint32_t, const std::vector<std::shared_ptr<shared::output_t>>&) override {}
    void output_changed(uint32_t, const std::string&, const std::vector<std::pair<int, std::string>>&) override {}
};
