#pragma once
// Changing a button's caption from status updates that arrive again and again with the same text.

#include <juce_gui_basics/juce_gui_basics.h>

namespace gui
{
/// Sets the button's text and repaints it, only when the text differs from what it shows: a
/// repeated status update then costs no repaint.
void set_button_caption(juce::Button& button, const juce::String& caption);
} // namespace gui
