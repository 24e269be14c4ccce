#pragma once
// plugin_editor_t: the editor window of both transmitter plug-ins.
//
// The processor's createEditor builds one each time the host opens the plug-in's window and
// inserts it into the session core's listener set; the host deletes it when the window closes.
// Several windows of several instances may live in one host process; they share the style
// record (tr::layout_t), which the last window to close releases.
//
// The window is 430 x 620 and not resizable: three columns (sign-in and session settings, a
// divider, stream format, meter, clock and listeners) and the info icon over the top-left
// corner. Floating panels ("info_window", "password_window") that were open when a window of
// this processor last closed reopen at the same offsets 100 ms after the next window is first
// painted. The window reads the processor's play-position text and MIDI time on its 20 ms timer
// rather than taking a job from the audio thread for each block.
//
// Message thread only; processor events reach it through its controller (base_tr_editor_t).

#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

#include "common/meter_info.h"
#include "gui_components/layout/block.h"
#include "gui_components/layout/redraw_manager.h"
#include "gui_components/widgets/tooltip_host.h"
#include "transmitter/editor/base_tr_editor.h"
#include "transmitter/editor/extra_components.h"
#include "transmitter/editor/tr_layout.h"
#include "transmitter/plugin/plugin_processor.h"

class plugin_editor_t : public juce::AudioProcessorEditor,
                        public block_t,
                        public juce::FocusChangeListener,
                        public base_tr_editor_t
{
public:
    explicit plugin_editor_t(plugin_processor_t& processor);
    ~plugin_editor_t() override;

    void mouseDown(const juce::MouseEvent& e) override;
    void paint(juce::Graphics& g) override;

    void connection_status_changed() override;
    void time_changed(const std::string& text) override;
    void buttonClicked(juce::Button* button) override;
    void globalFocusChanged(juce::Component* focused) override;
    void setup_channel_subset_dropdown() override;
    void comboBoxChanged(juce::ComboBox* box) override;
    void state_restored() override;
    void fast_timer_tick() override;

    /// The latency drop-down's items: {id in milliseconds, text}.
    static std::vector<std::pair<int, std::string>> latency_items();
    /// Modifier flags of the server-selection gesture on the info icon: alt + command + left
    /// button and nothing else.
    static int server_gesture_flags();

    plugin_processor_t& processor;

private:
    /// Counts the window while it lives and keeps the style record.
    struct layout_ref_t
    {
        layout_ref_t() : record(tr::acquire_layout()) {}
        ~layout_ref_t() { tr::release_layout(); }
        std::shared_ptr<const tr::layout_t> record;
    };

    void lay_out();
    void restore_panels();
    /// The transmit button's icon and padding for the transmission state.
    void show_transmit_icon();
    void select_channel_subset();
    /// The fast timer stops while the MIDI light is off and the time text stands still.
    bool fast_timer_has_work() const;
    void rest_fast_timer();

    layout_ref_t style;
    /// The processor feeds its meter while a window draws it.
    mtr::reader_t meter_reader{processor.meter.get()};
    extra_components_t panels;
    redraw_manager_t redraw;
    bool first_paint_done = false;
    uint32_t shown_time_version = 0;
    std::string shown_time_text;
    gui::tooltip_host_t tooltips{*this};

    JUCE_DECLARE_NON_COPYABLE(plugin_editor_t)
};
