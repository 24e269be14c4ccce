/*
 * Draws level meters as stripes, for all channels or a chosen one, with a peak line, an optional
 * peak box and scale marks. While the meter runs, a timer repaints it from the live state. After a
 * stop it switches to its own snapshot, whose levels fall a step in each paint until they reach
 * the floor. Painting also decides when the timer may end, and wake starts it again. Channel
 * records are read under their state's lock and copied out before anything is drawn.
 */
#include "gui_components/widgets/meter_gui.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace
{
// One repaint every 40 ms is at most 25 pictures a second.
constexpr int c_repaint_ms = 40;
// Where a stripe changes from the middle to the high colour. This is a fixed number, so it marks 0
// dB only while the floor lies six times as far below 0 as the ceiling lies above it, as with -60
// and 10.
constexpr float c_zero_db_fraction = 6.0f / 7.0f;
// Used for the colour of the peak text only; the colour of the box follows threshold_db.
constexpr float c_text_threshold_db = -6.0f;
} // namespace

meter_gui_t::meter_gui_t(const juce::String& name) : component_t(name)
{
    redraw_component = this;
    setOpaque(true);
}

meter_gui_t::~meter_gui_t()
{
    stopTimer();
}

float meter_gui_t::level_fraction(float db)
{
    // Maps the floor to 0 and the ceiling to 1, in proportion between them; values outside are
    // held at the ends.
    return std::clamp((db - mtr::c_floor_db) / (mtr::c_ceiling_db - mtr::c_floor_db), 0.0f, 1.0f);
}

juce::String meter_gui_t::peak_text(float db)
{
    // Rounds down, not towards zero: -0.5 shows as -1, so a value below 0 dB never reads as 0.
    return juce::String(static_cast<int>(std::floor(db)));
}

void meter_gui_t::start_meter(bool run, bool)
{
    // Done on each call, even when the running state stays the same and the method returns below.
    enable_optimized_drawing(run);
    if (running == run)
        return;
    if (run)
    {
        startTimer(c_repaint_ms);
        running = true;
        source = live;
        return;
    }
    // The timer is not stopped here: it has to drive the decay, and paint stops it once decaying
    // is false.
    decaying = true;
    running = false;
    source = &snapshot;
    if (live == nullptr)
        return;
    // Both locks are held during the copy, the live one taken first, so the snapshot shows one
    // moment. The fields are copied one by one because a state holds a mutex and cannot be
    // assigned whole.
    const std::unique_lock<std::mutex> live_lock = mtr::lock_for_reading(*live);
    const std::lock_guard<std::mutex> snapshot_lock(snapshot.mutex);
    snapshot.channels = live->channels;
    snapshot.num_channels = live->num_channels;
    snapshot.sample_rate = live->sample_rate;
    snapshot.overall_max = live->overall_max;
    snapshot.overall_min = live->overall_min;
    snapshot.values = live->values;
}

void meter_gui_t::timerCallback()
{
    repaint();
}

void meter_gui_t::wake()
{
    // Restarts a timer that paint stopped while the levels were still. A stopped meter is not
    // woken.
    if (running && !isTimerRunning())
    {
        startTimer(c_repaint_ms);
        repaint();
    }
}

int meter_gui_t::channel_count() const
{
    if (source == nullptr)
        return 0;
    const std::unique_lock<std::mutex> lock = mtr::lock_for_reading(*source);
    // The smaller of the stated count and the records that exist, and never below 0.
    return std::max(0, std::min(source->num_channels, static_cast<int>(source->channels.size())));
}

meter_gui_t::levels meter_gui_t::read_channel(int ch) const
{
    levels out;
    if (source == nullptr || ch < 0)
        return out;
    // Held just long enough to copy one record, so drawing never keeps the lock.
    const std::unique_lock<std::mutex> lock = mtr::lock_for_reading(*source);
    // A widget set to a channel the processor no longer has (a stream with fewer channels)
    // draws an empty stripe instead of reading past the records.
    if (ch >= source->num_channels || static_cast<size_t>(ch) >= source->channels.size())
        return out;
    const auto& record = source->channels[static_cast<size_t>(ch)];
    out.level = record.level_db;
    // The peak line follows the fast-falling held peak; the numeric box shows the longer-held
    // maximum.
    out.peak = record.hold_db;
    out.hold = record.peak_db;
    out.present = true;
    return out;
}

void meter_gui_t::advance_decay()
{
    int n = 0;
    {
        // Released again before the update call and taken anew afterwards, which is why the last
        // loop checks the record count once more.
        std::lock_guard<std::mutex> lock(snapshot.mutex);
        n = std::max(0, std::min(snapshot.num_channels, static_cast<int>(snapshot.channels.size())));
    }
    int first = 0, count = n;
    if (channel >= 0)
    {
        // A chosen channel that the snapshot lacks, such as 5 of 2, gives a count of 0 and ends
        // the decay at once.
        first = channel;
        count = channel < n ? 1 : 0;
    }
    if (count == 0)
    {
        decaying = false;
        return;
    }
    // When now_us is set, its time drives the decay.
    if (now_us)
        mtr::update_meters_at(snapshot, nullptr, count, first, 1, now_us());
    else
        mtr::update_meters(snapshot, nullptr, count, first, 1);

    std::lock_guard<std::mutex> lock(snapshot.mutex);
    // One channel above the floor is enough to keep the decay going.
    bool above = false;
    for (int i = first; i < first + count && static_cast<size_t>(i) < snapshot.channels.size(); ++i)
        above = above || snapshot.channels[static_cast<size_t>(i)].level_db > mtr::c_floor_db;
    decaying = above;
}

void meter_gui_t::paint(juce::Graphics& g)
{
    if (source == nullptr)
        return;
    // Read before the records: a state that rises after this read is drawn by the wake-up
    // its rise brings (see the end).
    const bool still = running && source == live && !live->above_floor.load(std::memory_order_relaxed);
    const auto area = getLocalBounds();
    // Runs before the stripes read the snapshot, so they show the new levels. If this step ends
    // the decay, the stripes are drawn empty in this same picture and the timer stops below.
    if (decaying)
        advance_decay();
    const int n = channel_count();
    // A box of 12 with a gap of 3 takes 15 from the stripe; without a box the gap goes too.
    const int box_cut = peak_box_size > 0 ? peak_box_size + peak_box_gap : 0;

    if (vertical)
    {
        if (channel >= 0)
            paint_stripe(g, area.withTrimmedTop(box_cut), channel);
        else
        {
            g.setColour(background_colour);
            g.fillRect(area);
            if (n > 0)
            {
                const int stripe_height = area.getHeight() - box_cut;
                // The width is that of 16 stripes with 15 gaps of 2, whatever n is. In an area 190
                // wide, sw = 160 / 16 = 10; two channels then take 22 and start at (190 - 24 + 2)
                // / 2 = 84, which centres them.
                const int sw = (area.getWidth() - 30) / 16;
                const int x0 = area.getX() + (area.getWidth() - (sw + 2) * n + 2) / 2;
                for (int i = 0; i < n; ++i)
                    paint_stripe(g, {x0 + i * (sw + 2), area.getBottom() - stripe_height, sw, stripe_height}, i);
            }
        }
    }
    else
    {
        g.setColour(background_colour);
        g.fillRect(area);
        auto stripes = area;
        const int mh = mark_row_height;
        int width = area.getWidth();
        if (mh != 0)
        {
            left_inset = 10;
            // Ten pixels on each side give labels centred on the end marks some room.
            width = std::max(0, area.getWidth() - 20);
            stripes.removeFromTop(std::min(mh, stripes.getHeight()));
        }
        const int x = area.getX() + left_inset;
        const int stripe_width = std::max(0, width - box_cut);
        if (channel >= 0)
            paint_stripe(g, {x, stripes.getY(), stripe_width, stripes.getHeight()}, channel);
        else
        {
            // At least one row, so that an empty stripe shows when there are no channels.
            const int rows = std::max(1, n);
            const int free_height = stripes.getHeight() - (rows - 1) * stripe_gap;
            const int h = std::max(1, free_height / rows);
            // Half of the pixels left over go above the rows: height 48 with 3 rows and gap 2
            // leaves 44, so h = 14, the remainder is 2 and the first row starts 1 lower.
            int y = stripes.getY() + std::max(0, free_height % rows) / 2;
            for (int i = 0; i < rows; ++i, y += h + stripe_gap)
                paint_stripe(g, {x, y, stripe_width, h}, i);
        }
        // After the stripes, so the labels sit at the positions of this picture.
        if (mh != 0)
            paint_mark_labels(g, area, mh);
    }

    if (!running && !decaying)
        stopTimer();
    else if (still && isTimerRunning())
    {
        // Stopped before on_still runs, so a wake from inside the callback can start it again.
        stopTimer();
        if (on_still)
            on_still();
        // A rise between the read above and the owner's arming wakes nobody: look once more.
        if (live->above_floor.load(std::memory_order_relaxed))
            startTimer(c_repaint_ms);
    }
}

void meter_gui_t::paint_stripe(juce::Graphics& g, juce::Rectangle<int> cell, int ch)
{
    auto s = cell;
    // The inset narrows the stripe across its length, never below 1 pixel: width 10 with inset 2
    // leaves 6.
    if (vertical)
        s = {cell.getX() + stripe_inset, cell.getY(), std::max(1, cell.getWidth() - 2 * stripe_inset),
             cell.getHeight()};
    else
        s = {cell.getX(), cell.getY() + stripe_inset, cell.getWidth(),
             std::max(1, cell.getHeight() - 2 * stripe_inset)};
    const auto sf = s.toFloat();
    const float length = vertical ? sf.getHeight() : sf.getWidth();

    // The part of the stripe from a0 to a1 along its length (vertical stripes grow upwards).
    auto segment = [&](float a0, float a1)
    {
        a0 = std::clamp(a0, 0.0f, length);
        // a0 is the lower limit, so a segment never gets a negative length.
        a1 = std::clamp(a1, a0, length);
        if (vertical)
            return juce::Rectangle<float>(sf.getX(), sf.getBottom() - a1, sf.getWidth(), a1 - a0);
        return juce::Rectangle<float>(sf.getX() + a0, sf.getY(), a1 - a0, sf.getHeight());
    };
    auto fill_segment = [&](juce::Rectangle<float> r)
    {
        if (corner_radius > 0.1f)
            g.fillRoundedRectangle(r, corner_radius);
        else
            g.fillRect(r);
    };

    // At exactly -1 the level, peak line and box value are all drawn at the floor, whatever the
    // records hold.
    const bool all_empty = channel == -1;
    const levels lv = read_channel(ch);
    // Stays at the floor for an empty stripe, so its peak box is still drawn.
    float value = mtr::c_floor_db;
    if ((!running && !decaying) || !lv.present)
    {
        g.setColour(empty_colour);
        fill_segment(segment(0.0f, length));
    }
    else
    {
        juce::ColourGradient gradient =
            vertical ? juce::ColourGradient(low_colour, 0.0f, sf.getBottom(), high_colour, 0.0f, sf.getY(), false)
                     : juce::ColourGradient(low_colour, sf.getX(), 0.0f, high_colour, sf.getRight(), 0.0f, false);
        const double threshold = level_fraction(static_cast<float>(threshold_db));
        // Two colours at one position make a hard edge instead of a blend. JUCE keeps them in the
        // order they are added, so the lower colour has to come first.
        gradient.addColour(threshold, low_colour);
        gradient.addColour(threshold, mid_colour);
        gradient.addColour(c_zero_db_fraction, mid_colour);
        gradient.addColour(c_zero_db_fraction, high_colour);

        const float len = all_empty ? 0.0f : std::min(length, level_fraction(lv.level) * length);
        g.setColour(empty_colour);
        // Starts corner_radius before the end of the level, so the empty colour lies behind the
        // rounded end of the fill: level 50 with radius 3 starts at 47. The fill must therefore be
        // drawn afterwards.
        fill_segment(segment(len - corner_radius, length));
        if (len > 0.0f)
        {
            g.setGradientFill(gradient);
            fill_segment(segment(0.0f, len));
        }
        // Limited to length - 1 so that the one-pixel line stays inside the stripe: at length 100
        // a full peak covers 99 to 100.
        const float peak = all_empty ? 0.0f : std::clamp(level_fraction(lv.peak) * length, 0.0f, length - 1.0f);
        g.setColour(peak_colour);
        g.fillRect(segment(peak, peak + 1.0f));
        value = all_empty ? mtr::c_floor_db : lv.hold;
    }

    if (peak_box_size >= 1)
    {
        if (vertical)
            paint_peak_box(g, {s.getX(), getLocalBounds().getY(), s.getWidth(), peak_box_size}, value);
        else
            paint_peak_box(g, {s.getRight() + peak_box_gap, s.getY(), peak_box_size, s.getHeight()}, value);
    }
    paint_meter_marks(g, cell);
}

void meter_gui_t::paint_peak_box(juce::Graphics& g, juce::Rectangle<int> box, float value)
{
    // With threshold_db at -20, a value of -30 takes colour 1, -10 colour 2 and 0 colour 0. The
    // text has its own limit, so at -10 it takes text colour 1.
    g.setColour(value >= 0.0f ? peak_box_colours[0]
                              : (value < threshold_db ? peak_box_colours[1] : peak_box_colours[2]));
    g.fillRect(box);
    if (!show_peak_text)
        return;
    g.setColour(value >= 0.0f ? peak_text_colours[0]
                              : (value < c_text_threshold_db ? peak_text_colours[1] : peak_text_colours[2]));
    g.setFont(juce::Font(static_cast<float>(box.getHeight())));
    g.drawText(peak_text(value), box.withTrimmedTop(1), juce::Justification::centred, true);
}

void meter_gui_t::paint_meter_marks(juce::Graphics& g, juce::Rectangle<int> cell)
{
    // The whole cell, not the inset stripe: the short marks are drawn in the margins the inset
    // leaves free, and with an inset of 0 they have no area.
    auto s = cell.toFloat();
    const float inset = static_cast<float>(stripe_inset);
    for (auto& mark : marks)
    {
        const float f = level_fraction(mark.db);
        g.setColour(mark.mark_colour);
        if (vertical)
        {
            mark.position = s.getBottom() - f * s.getHeight();
            if (mark.full_width)
                g.fillRect(s.getX(), mark.position, s.getWidth(), 1.0f);
            else
            {
                g.fillRect(s.getX(), mark.position, inset, 1.0f);
                g.fillRect(s.getRight() - inset, mark.position, inset, 1.0f);
            }
        }
        else
        {
            // Kept in the mark because paint_mark_labels reads it later. Stacked stripes share the
            // same x and width, so each one stores the same value.
            mark.position = s.getX() + f * s.getWidth();
            if (mark.full_width)
                g.fillRect(mark.position, s.getY(), 1.0f, s.getHeight());
            else
            {
                g.fillRect(mark.position, s.getY(), 1.0f, inset);
                g.fillRect(mark.position, s.getBottom() - inset, 1.0f, inset);
            }
        }
    }
}

void meter_gui_t::paint_mark_labels(juce::Graphics& g, juce::Rectangle<int> area, int mh)
{
    g.setColour(mark_text_colour);
    g.setFont(mark_font);
    const float tick_bottom = static_cast<float>(area.getY() + mh - 2);
    // For a row of 20 the tick is 20 / 2 - 3 = 7 long and ends 2 above the row's bottom; rows of 7
    // or less get no tick.
    const float tick_length = static_cast<float>(mh / 2 - 3);
    for (const auto& mark : marks)
    {
        if (!mark.show_label)
            continue;
        if (tick_length > 0.0f)
            g.fillRect(mark.position, tick_bottom - tick_length, 1.0f, tick_length);
        juce::String text;
        if (!mark.label.empty())
            text = juce::String::fromUTF8(mark.label.c_str());
        else
        {
            char number[32];
            // %g drops trailing zeros, so -6 prints as "-6" and -4.5 as "-4.5".
            std::snprintf(number, sizeof(number), "%g", static_cast<double>(mark.db));
            text = number;
        }
        const int w = mark_font.getStringWidth(text);
        // Centres the text on its mark: position 50, offset 0 and width 12 give x = 44.
        const int x = static_cast<int>(mark.position + mark.label_offset - static_cast<float>(w) / 2.0f);
        g.drawText(text, juce::Rectangle<int>(x, area.getY(), w, mh / 2), juce::Justification::left, true);
    }
}
