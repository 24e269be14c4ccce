// Handlers of the controller whose behaviour is not built yet: each does nothing.

#include "receiver/editor/base_rc_editor.h"


void base_rc_editor_t::show_records(const juce::String&) {}
void base_rc_editor_t::show_recorder_player_state() {}
void base_rc_editor_t::show_disable_remote_recorder() {}
void base_rc_editor_t::show_time(const std::string&) {}
void base_rc_editor_t::show_wave_form(const thumbnail_buffer_t&) {}
void base_rc_editor_t::choose_recording() {}


void base_rc_editor_t::setup_mtc_window_handlers() {}
void base_rc_editor_t::fill_mtc_window_devices(juce::ComboBox*, mtc_output_t, const juce::MidiDeviceInfo&) {}
