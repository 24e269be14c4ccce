/*
 * Draws either a scrolling history of the live level or the thumbnail of a chosen take, and lets
 * that take be dragged out as a file. A timer tick only asks for a repaint; paint itself collects
 * the meter's extremes, appends them as one history column and then draws, so the repaint rate
 * sets the scroll speed. When the connected picture has gone silent, paint stops the timer and
 * keeps its period, and a later wake-up starts it again with that period. The width decides how
 * many columns the history holds, so a resize has to come before a useful picture.
 */
#include "receiver/editor/waveform_view.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "gui_components/widgets/text_measure.h"
#include "receiver/recorder/record_file.h"

namespace
{
// Levels come from the audio thread and from files on disk: a value that is not finite draws as
// silence instead of poisoning the geometry.
float finite_or_zero(float v)
{
    return std::isfinite(v) ? v : 0.0f;
}
} // namespace

wave_form_t::wave_form_t() : history(1)
{
    redraw_component = this;
}

wave_form_t::~wave_form_t()
{
    stopTimer();
}

int wave_form_t::step() const
{
    // Both sizes come from the styling; a zero step would divide by zero in resized.
    return std::max(1, column_width + column_gap);
}

juce::String wave_form_t::chosen_name() const
{
    return name_provider ? name_provider() : juce::String();
}

void wave_form_t::clear_gui()
{
    history.clear();
    history.push_back(column_t{0.0f, 0.0f, recording});
    repaint();
}

void wave_form_t::set_thumbnail(const thumbnail_buffer_t& buffer)
{
    thumb_columns = buffer.bars;
    thumb_position = buffer.current;
    if (!optimized)
        repaint();
}

void wave_form_t::resized()
{
    // A width of 300 with a step of 3 gives 100 columns.
    column_count = getWidth() / step();
    // A smaller capacity keeps the oldest columns; the next paints append fresh ones.
    history.set_capacity(static_cast<size_t>(std::max(0, column_count)));
    // Passes the current setting back in, only to recompute the redraw area and the clip outline
    // for the new size.
    enable_optimized_drawing(optimized);
}

void wave_form_t::enable_optimized_drawing(bool on)
{
    redraw_area = {0, 0, getWidth(), getHeight()};
    optimized = on;
    clip_outline = get_outline_path(juce::Rectangle<int>(0, 0, getWidth(), getHeight()), -1.0f, false);
}

void wave_form_t::timerCallback()
{
    repaint();
}

void wave_form_t::wake()
{
    // The saved period is non-zero only after rest_if_still has stopped the timer, so a call at
    // another time starts nothing. It is cleared below even when the timer is not started, so that
    // an old period cannot revive the repaints later.
    if (still_period_ms > 0 && (connected || playing) && !isTimerRunning())
        startTimer(still_period_ms);
    still_period_ms = 0;
}

bool wave_form_t::silent_view() const
{
    // Looks one column further back than paint draws: with 100 columns it checks 52, while paint
    // draws 51. The last sound has therefore left the view before the repaints stop.
    int k = 0;
    for (auto it = history.rbegin(); it != history.rend() && k <= column_count / 2 + 1; ++it, ++k)
        if (it->top != 0.0f || it->bottom != 0.0f)
            return false;
    return true;
}

void wave_form_t::rest_if_still()
{
    if (!connected || playing || !isTimerRunning() || meter_source == nullptr ||
        meter_source->above_floor.load(std::memory_order_relaxed) || !silent_view())
        return;
    // Must be read before stopTimer, since a stopped timer reports an interval of 0 and wake would
    // then have no period to restart with.
    still_period_ms = getTimerInterval();
    stopTimer();
    if (on_still)
        on_still();
    // A rise between the look and the owner's arming wakes nobody: look once more.
    if (meter_source->above_floor.load(std::memory_order_relaxed))
        wake();
}

void wave_form_t::fill_column(juce::Graphics& g, int x, float top, float bottom) const
{
    const float h = static_cast<float>(getHeight());
    // Maps level 1 to the top and -1 to the bottom, leaving two pixels free at both ends: with h =
    // 104, top 1 and bottom -1 give an offset of 2 and a height of 100.
    const float y = static_cast<float>(redraw_area.getY()) + h * (1.0f - top) / 2.0f + 2.0f;
    g.fillRect(juce::Rectangle<float>(static_cast<float>(x), y, static_cast<float>(column_width),
                                      (h - 4.0f) * (top - bottom) / 2.0f));
}

void wave_form_t::paint(juce::Graphics& g)
{
    if (meter_source == nullptr)
        return;

    {
        // Read and reset together, so no block's extremes are lost between the two.
        const std::unique_lock<std::mutex> lock = mtr::lock_for_reading(*meter_source);
        // Every paint that gets here adds a column, whatever caused the repaint and even while not
        // connected. Once the history is full, the new column pushes out the oldest.
        history.push_back(column_t{std::min(finite_or_zero(meter_source->overall_max), 1.0f),
                                   std::max(finite_or_zero(meter_source->overall_min), -1.0f), recording});
        meter_source->overall_max = 0.0f;
        meter_source->overall_min = 0.0f;
    }
    // Runs after the push, so that the newest column counts in the silence check, and outside the
    // meter's lock, so that on_still is not called while it is held.
    rest_if_still();

    const auto area = redraw_area;
    const int s = step();
    const int c = column_count;

    g.setColour(edge_colour);
    g.fillRect(juce::Rectangle<int>(area.getX(), area.getY(), 5, area.getHeight()));
    g.fillRect(juce::Rectangle<int>(area.getRight() - 5, area.getY(), 5, area.getHeight()));

    // Narrowed only after the edge bars are drawn, so the outline does not cut them; it does cut
    // the columns, the hint and the playhead.
    if (!g.isClipEmpty() && !clip_outline.isEmpty())
        g.reduceClipRegion(clip_outline);

    if (connected)
    {
        // Older columns go to the left from here: with c = 100 and s = 3 the newest starts at 150,
        // the one before at 147, and k = 50 reaches the left edge at 0.
        const int centre = area.getX() + (c * s) / 2;
        bool first = true;
        bool last_recorded = false;
        int k = 0;
        for (auto it = history.rbegin(); it != history.rend() && k <= c / 2; ++it, ++k)
        {
            if (first || it->recorded != last_recorded)
            {
                g.setColour(it->recorded ? recorded_colour : idle_colour);
                last_recorded = it->recorded;
                first = false;
            }
            fill_column(g, centre - k * s, it->top, it->bottom);
        }
    }
    else
    {
        if (chosen_name().isEmpty())
        {
            g.setColour(hint_colour);
            g.setFont(hint_font);
            g.drawFittedText(c_drag_hint, area, juce::Justification::centred, 1, gui::c_min_text_scale);
            return;
        }
        g.setColour(playing ? playing_colour : idle_colour);
        const int origin = area.getX() + c / 2;
        for (int i = static_cast<int>(thumb_columns.size()) - 1; i >= 0; --i)
        {
            const int x = origin + (i - thumb_position) * s;
            if (x + column_width <= area.getX() || x >= area.getRight())
                continue; // outside the view
            const auto& bar = thumb_columns[static_cast<size_t>(i)];
            fill_column(g, x, std::min(finite_or_zero(bar.max_level), 1.0f),
                        std::max(finite_or_zero(bar.min_level), -1.0f));
        }
    }

    g.setColour(playhead_colour.withAlpha(static_cast<juce::uint8>(0xb2)));
    g.fillRect(juce::Rectangle<int>(area.getX() + c / 2, area.getY(), 1, getHeight()));
}

juce::File wave_form_t::take_file(const juce::String& name)
{
    return recording_in_folder(recordings_folder(), name);
}

void wave_form_t::mouseDrag(const juce::MouseEvent& e)
{
    if (chosen_name().isEmpty() || !e.mods.isLeftButtonDown())
        return;
    // The transparent pixel keeps JUCE's own drag without a visible picture. That drag serves only
    // to trigger dragOperationStarted, which hands the file to the desktop.
    juce::Image pixel(juce::Image::ARGB, 1, 1, true);
    startDragging(juce::String(), this, juce::ScaledImage(pixel, 1.0));
}

void wave_form_t::dragOperationStarted(const juce::DragAndDropTarget::SourceDetails&)
{
    const auto file = take_file(chosen_name());
    if (file == juce::File() || !file.existsAsFile())
        return; // the take was deleted or renamed meanwhile
    perform_external_drag(juce::StringArray(file.getFullPathName()));
}

void wave_form_t::perform_external_drag(const juce::StringArray& files)
{
    juce::DragAndDropContainer::performExternalDragDropOfFiles(files, false, nullptr, nullptr);
}
