#pragma once
// plugin_editor_recv_t: the receiver's editor window.
//
// The processor's createEditor builds one each time the host opens the plug-in's window and
// inserts it into the session core's listener set; the host deletes it when the window closes.
// Several windows of several instances may live in one host process; they share the style
// record (rc::layout_t), which the last window to close releases.
//
// The window is 303 x 622 and not resizable: one column (logo, session bar, connect button,
// status line, quality line, time display, level meter, the stream panel with the stream and
// MIDI choices and the listener name, the sync switch, and the recordings row with the waveform
// view) and the info icon over it. It is bound to the processor's current session when it is
// built and follows each newly accepted link. Floating panels that were open when a window of
// this processor last closed reopen at the same offsets 100 ms after the next window is first
// painted.
//
// Message thread only; processor events reach it through its controller (base_rc_editor_t).

#include <functional>
#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

#include "common/meter_info.h"
#include "gui_components/layout/block.h"
#include "gui_components/layout/redraw_manager.h"
#include "gui_components/widgets/tooltip_host.h"
#include "receiver/editor/base_rc_editor.h"
#include "receiver/editor/extra_components.h"
#include "receiver/editor/rc_layout.h"
#include "receiver/plugin/plugin_processor_recv.h"

class plugin_editor_recv_t : public juce::AudioProcessorEditor,
                             public block_t,
                             public juce::FocusChangeListener,
                             public base_rc_editor_t
{
public:
    explicit plugin_editor_recv_t(plugin_processor_recv_t& processor);
    ~plugin_editor_recv_t() override;

    void paint(juce::Graphics& g) override;
    void globalFocusChanged(juce::Component* focused) override;

    /// The controller's status work, then the window's own: quality, stream and MIDI lines.
    void connection_status_changed(uint32_t index) override;
    /// Rebuilds the quality and latency line; the value is read from the session.
    void latency_changed(uint32_t index, double seconds) override;

    bool mtc_generator_on() const override;
    std::optional<uint32_t> last_midi_ms() const override;
    void midi_light_resting() override;

    /// "PCM 24   0.5 sec": codec, bit depth or bit rate in kbit/s, and the stream latency.
    void handle_quality_latency_change();

    /// The quality line for a format and a latency in seconds.
    static juce::String quality_latency_text(const shared::audio_format& format, double latency);
    /// The stream line for a format and the host's sample rate.
    static juce::String stream_text(const shared::audio_format& format, double host_rate);

    /// The recordings menu's actions: show the folder, copy the chosen take's file URL.
    void show_recording_folder();
    void copy_recording();

    plugin_processor_recv_t& processor;

private:
    /// Counts the window while it lives and keeps the style record.
    struct layout_ref_t
    {
        layout_ref_t() : record(rc::acquire_layout()) {}
        ~layout_ref_t() { rc::release_layout(); }
        std::shared_ptr<const rc::layout_t> record;
    };

    void lay_out();
    void restore_panels();
    /// The window's step of the status work.
    void show_stream_state();
    /// The stream latency of the window's session: the client's, or 0.5 without one.
    double stream_latency() const;

    layout_ref_t style;
    /// The processor feeds its meter while a window draws it.
    mtr::reader_t meter_reader{processor.get_meter()};
    redraw_manager_t redraw;
    extra_components_t panels;
    bool first_paint_done = false;
    gui::tooltip_host_t tooltips{*this};

    JUCE_DECLARE_NON_COPYABLE(plugin_editor_recv_t)
};
