#pragma once
// wave_form_t: the receiver window's waveform view.
//
// While the window's session is connected it scrolls a live history of the received level, one
// column per repaint, newest in the middle, the recorded part in red. Otherwise it shows the
// chosen take's thumbnail around the play position (or, with no take chosen, a hint), and the
// chosen take can be dragged out of it onto the host's timeline as a file.
//
// The controller feeds it (connected, recording, playing, the thumbnail) and starts and stops
// its timer; the window sets its meter source, name provider and font; the styling sets its
// colours and column sizes. Message thread only; the meter state's overall maximum and minimum
// are read and reset under the meter state's own mutex, which the audio thread only try-locks.

#include <functional>
#include <vector>

#include <boost/circular_buffer.hpp>

#include "common/meter_info.h"
#include "gui_components/layout/component.h"
#include "gui_components/layout/redraw_manager.h"
#include "receiver/recorder/audio_thumbnail.h"

class wave_form_t : public juce::Timer, public component_t, public juce::DragAndDropContainer, public redraw_client_t
{
public:
    /// One column of the live history: highest and lowest level, and whether it was recorded.
    struct column_t
    {
        float top = 0.0f;
        float bottom = 0.0f;
        bool recorded = false;
    };

    /// The text shown when not connected and no take is chosen.
    static constexpr const char* c_drag_hint = "drag to timeline after recording";

    wave_form_t();
    ~wave_form_t() override;

    /// Empties the history, leaves one silent column (marked recorded while recording) and
    /// repaints.
    void clear_gui();

    /// Keeps the player's latest thumbnail; repaints at once unless optimized drawing is on (the
    /// timer then shows it on its next tick).
    void set_thumbnail(const thumbnail_buffer_t& buffer);

    void timerCallback() override;
    /// Repaints again after a stop for stillness (while connected or playing).
    void wake();
    /// Called when the repaints stop while connected because every column in view and the
    /// meter state are silent (a silent column draws nothing, so the picture stands still);
    /// the owner arranges for wake() to be called when the state rises again.
    std::function<void()> on_still;
    void dragOperationStarted(const juce::DragAndDropTarget::SourceDetails& details) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void enable_optimized_drawing(bool on) override;
    void paint(juce::Graphics& g) override;
    void resized() override;

    /// The file a drag hands to the host: the take `name` in the recordings folder, or an empty
    /// file when the name is no plain file name there.
    static juce::File take_file(const juce::String& name);

    mtr::meter_info_t* meter_source = nullptr;

    juce::Colour edge_colour{0};
    juce::Colour back_colour{0}; ///< kept with the others; the view never fills with it
    juce::Colour recorded_colour{0};
    juce::Colour playing_colour{0};
    juce::Colour idle_colour{0};
    juce::Colour hint_colour{0};
    juce::Colour playhead_colour{0};

    int column_width = 1;
    int column_gap = 0;
    /// How many columns fit the width; set by resized.
    int column_count = 1;

    bool recording = false;
    bool connected = false;
    bool playing = false;

    juce::Path clip_outline;
    std::vector<thumb_bar_t> thumb_columns;
    int thumb_position = 0;

    /// The chosen take's name (empty: none). Set by the window.
    std::function<juce::String()> name_provider;
    juce::Font hint_font;

    boost::circular_buffer<column_t> history;

protected:
    /// Hands the files to the desktop as an external drag (moving not allowed). Tests override it.
    virtual void perform_external_drag(const juce::StringArray& files);

private:
    /// column_width + column_gap, at least 1.
    int step() const;
    juce::String chosen_name() const;
    void fill_column(juce::Graphics& g, int x, float top, float bottom) const;
    /// The columns in view are all silent.
    bool silent_view() const;
    /// Stops the repaints while the connected view and the meter state are silent.
    void rest_if_still();

    int still_period_ms = 0; ///< the repaint period a stop for stillness interrupted
};
