#pragma once
// The level meter of the plug-in windows: stripes drawn from a processor's meter state.
//
// One widget shows one channel or all channels of an mtr::meter_info_t, horizontal or vertical,
// on a fixed scale from -72 dB to +12 dB (0 dB at 6/7 of the stripe), with three colour zones, a
// peak line, an optional numeric box showing the held maximum and optional scale marks. While it
// runs it repaints every 40 ms; stopped, it freezes on a copy of the state and lets the levels
// fall to the floor before it stops repainting. A running meter whose live state has nothing
// above the floor also stops repainting once it has drawn that, until wake() (the owner wakes
// it when the state rises again, see on_still).
//
// The audio thread writes the meter state under its mutex, or leaves its block extremes for the
// reader (mtr::push_block_peaks); the widget takes the state with mtr::lock_for_reading, which
// turns those into levels first, and holds it only to copy the records it draws, never while
// drawing. Message thread only.

#include "common/meter_info.h"
#include "gui_components/layout/component.h"
#include "gui_components/layout/redraw_manager.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/// One scale mark of a meter.
struct meter_mark_t
{
    float db = 0.0f;
    juce::Colour mark_colour;
    bool full_width = false; ///< one line across stripe and insets, else two ticks in the insets
    bool show_label = false; ///< horizontal meters with a mark row: tick and label above the stripes
    std::string label;       ///< empty: the level written as a number
    float position = 0.0f;   ///< pixel position computed when the mark was last drawn
    float label_offset = 0.0f;
};

class meter_gui_t : public juce::Timer, public component_t, public redraw_client_t
{
public:
    explicit meter_gui_t(const juce::String& name = {});
    ~meter_gui_t() override;

    /// true: shows the live state and repaints every 40 ms. false: freezes on a copy of the live
    /// state (taken under its mutex) and lets it fall to the floor. Repeating the current state
    /// only re-enables optimized drawing.
    void start_meter(bool run, bool unused = false);

    void timerCallback() override;
    void paint(juce::Graphics& g) override;

    /// A running meter whose repaints stopped for a still state repaints again.
    void wake();
    /// Called when a running meter stops repainting because its live state has nothing
    /// above the floor (mtr::meter_info_t::above_floor): the owner arranges for wake() to
    /// be called when the state rises again.
    std::function<void()> on_still;

    /// Fraction of a stripe's length that a level fills: min(1, (db + 72) / 84), never below 0.
    static float level_fraction(float db);

    /// The numeric box's text for a held level: floor(db) as a whole number.
    static juce::String peak_text(float db);

    /// Draws the marks along one stripe (the stripe's area before its inset is taken off).
    void paint_meter_marks(juce::Graphics& g, juce::Rectangle<int> cell);

    float corner_radius = 0.0f;
    mtr::meter_info_t* source = nullptr;
    mtr::meter_info_t* live = nullptr;
    mtr::meter_info_t snapshot;
    bool running = false;
    bool decaying = false;
    bool vertical = false;
    /// >= 0: that channel only; < 0: all channels; -1: all channels drawn empty.
    int channel = -2;
    double threshold_db = -6.0;
    juce::Colour background_colour{0xffffffff};
    juce::Colour low_colour{0xff0000ff};
    juce::Colour mid_colour{0xff0000ff};
    juce::Colour high_colour{0xff0000ff};
    juce::Colour empty_colour{0xff888888};
    juce::Colour peak_colour{0xffff0000};
    bool show_peak_text = false;
    int peak_box_size = 0;
    int peak_box_gap = 0;
    /// Numeric box fill: [0] at or above 0 dB, [1] below threshold_db, [2] threshold_db up to 0 dB.
    std::array<juce::Colour, 3> peak_box_colours{};
    /// Numeric box text: [0] at or above 0 dB, [1] below -6 dB, [2] -6 dB up to 0 dB.
    std::array<juce::Colour, 3> peak_text_colours{};
    std::vector<meter_mark_t> marks;
    int stripe_inset = 0;
    int stripe_gap = 1;
    int mark_row_height = 0;
    juce::Font mark_font;
    juce::Colour mark_text_colour{0};
    int left_inset = 0;

    /// The clock (steady_clock_us() µs) for the decay of a frozen meter; empty means the
    /// system's. Tests set it.
    std::function<uint64_t()> now_us;

private:
    struct levels
    {
        float level = mtr::c_floor_db;
        float peak = mtr::c_floor_db;
        float hold = mtr::c_floor_db;
        bool present = false;
    };

    /// The shown record of channel ch, copied under the state's mutex; absent when ch is not a
    /// channel of the state.
    levels read_channel(int ch) const;
    int channel_count() const;
    void advance_decay();
    void paint_stripe(juce::Graphics& g, juce::Rectangle<int> cell, int ch);
    void paint_peak_box(juce::Graphics& g, juce::Rectangle<int> box, float value);
    void paint_mark_labels(juce::Graphics& g, juce::Rectangle<int> area, int mark_height);
};
