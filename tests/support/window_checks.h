#pragma once
// Checks that the plug-ins' windows share, run on a window built in the test's process: the
// window's fixed size and the place of each named control, and that opening and closing many
// windows leaves no window, panel or memory behind.

#include "gui_components/layout/find_child.h"
#include "gui_components/panels/child_window.h"
#include "tests/support/message_pump.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <functional>
#include <cstddef>

namespace sonvia::test
{
/// A control by its component name, and its bounds in the window's coordinates.
struct control_place_t
{
    const char* name;
    juce::Rectangle<int> bounds;
};

/// The window has its fixed size, cannot be resized, and holds every control of the table at
/// its place. A missing control is a fatal failure (the caller checks HasFatalFailure()).
template <size_t N>
void expect_window_layout(juce::AudioProcessorEditor& window, int width, int height, const control_place_t (&table)[N])
{
    EXPECT_EQ(window.getWidth(), width);
    EXPECT_EQ(window.getHeight(), height);
    EXPECT_FALSE(window.isResizable());
    for (const auto& row : table)
    {
        auto* control = shared::findChildWithName(&window, row.name, true);
        ASSERT_NE(control, nullptr) << row.name;
        EXPECT_EQ(window.getLocalArea(control, control->getLocalBounds()), row.bounds) << row.name;
    }
}

/// Runs `open_use_and_close(i)` for fifty windows, i from 0, each of which opens a window, may
/// use it and closes it again. Afterwards the desktop holds as many windows and panels as before,
/// and the forty windows after the first ten have kept no memory beyond allocator noise. A fatal
/// failure in a round ends the rounds (the caller checks HasFatalFailure()).
inline void expect_windows_leave_nothing_behind(const std::function<void(int i)>& open_use_and_close)
{
    const int components = juce::Desktop::getInstance().getNumComponents();
    const size_t panels = child_window_t::s_children.size();
    size_t heap_after_warm_up = 0;
    for (int i = 0; i < 50; ++i)
    {
        open_use_and_close(i);
        if (::testing::Test::HasFatalFailure())
            return;
        sonvia_test::pump_messages(5);
        if (i == 9)
            heap_after_warm_up = mallinfo2().uordblks;
    }
    sonvia_test::pump_messages(150); // a panel restore scheduled by a closed window
    EXPECT_EQ(juce::Desktop::getInstance().getNumComponents(), components);
    EXPECT_EQ(child_window_t::s_children.size(), panels);
    const size_t heap_now = mallinfo2().uordblks;
    EXPECT_LT(heap_now, heap_after_warm_up + 512 * 1024) << heap_now - heap_after_warm_up << " bytes kept";
}
} // namespace sonvia::test
