#include "common/config_alert.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

void config_alert_default(const std::string& title, const std::string& text)
{
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return;
    const juce::String t = juce::String::fromUTF8(title.c_str());
    const juce::String m = juce::String::fromUTF8(text.c_str());
    juce::MessageManager::callAsync(
        [t, m] { juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon, t, m); });
}
