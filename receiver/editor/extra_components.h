#pragma once
// extra_components_t: the receiver window's panels and the look of its controls.
//
// Built once per window on the message thread, right after the controls record and the
// controller. It makes three widgets of its own (the quality line, the stream line and the name
// row), styles the top of the window (information icon, logo, session bar with its saved-session
// menu button, connect button), fills the four floating panels (information, session password,
// listener name, waiting for approval) and then styles the remaining controls (status line, time
// display, meter, stream and MIDI rows, sync switch, name row, recorder controls and waveform).
// Where the rows go is the window's business; what the panels' buttons do is the controller's.
//
// Two actions are bound here and live in the controls: the information panel's close button
// (refuses to close while the listener name is blank) and a press on the session bar (opens the
// saved-session menu 100 ms later, unless the window is gone by then).
//
// Every image named here is in the receiver's image table; a missing one throws (the kit's
// error) and the window is not built.

#include <cstdint>

#include "gui_components/layout/component.h"
#include "gui_components/widgets/label.h"
#include "receiver/editor/base_rc_components.h"
#include "receiver/editor/rc_layout.h"

class plugin_processor_recv_t;

class extra_components_t
{
public:
    /// The text the MIDI latency drop-down looks for: the seconds in JUCE's shortest decimal
    /// form and " sec" ("0.1 sec", "1 sec").
    static juce::String midi_latency_item_text(double seconds);

    /// How long after the processor last passed a time code frame the time display still opens
    /// green.
    static constexpr int64_t c_mtc_recent_ms = 500;

    /// controls: the window's controls; processor: its processor (the MIDI latency and host
    /// wrapper are read); last_mtc_frame_ms: when the processor last passed a time code frame to
    /// the windows (wall clock, ms since 1970; 0 for never). Keeps no reference to either.
    extra_components_t(base_rc_components_t& controls, const plugin_processor_recv_t& processor,
                       int64_t last_mtc_frame_ms);
    ~extra_components_t();

    extra_components_t(const extra_components_t&) = delete;
    extra_components_t& operator=(const extra_components_t&) = delete;

    /// Quality and latency of the stream; the window fills it.
    label_t quality_latency_label{"quality_latency_label", ""};
    /// The received stream's parameters; holds the MIDI activity light at its right end.
    label_t stream_parameters{"stream_parameters", ""};
    /// "Your name" and the listener name field. The name begins with a blank.
    component_t user_name_holder{" user_name_holder"};

private:
    /// The controls below the session bar (status line to waveform).
    void style_controls(base_rc_components_t& c, const rc::layout_t& l, const plugin_processor_recv_t& processor);
};
