// Handlers of the controller whose behaviour is not built yet: each does nothing.

#include "receiver/editor/base_rc_editor.h"

void base_rc_editor_t::setup_mtc_window_handlers() {}
void base_rc_editor_t::fill_mtc_window_devices(juce::ComboBox*, mtc_output_t, const juce::MidiDeviceInfo&) {}
