#include "gui_components/platform/alert_box.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace gui
{
void show_alert_later(const std::string& title, const std::string& text)
{
    const juce::String t = juce::String::fromUTF8(title.c_str());
    const juce::String x = juce::String::fromUTF8(text.c_str());
    // A plug-in must never run a modal loop inside the host: the box itself is asynchronous too.
    juce::MessageManager::callAsync(
        [t, x] { juce::NativeMessageBox::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon, t, x); });
}
} // namespace gui
