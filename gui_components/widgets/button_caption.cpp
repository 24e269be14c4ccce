/*
 * Sets a button's caption, skipping the text change and the repaint when it already matches.
 */
#include "gui_components/widgets/button_caption.h"

namespace gui
{
void set_button_caption(juce::Button& button, const juce::String& caption)
{
    if (button.getButtonText() == caption)
        return;
    button.setButtonText(caption);
    button.repaint();
}
} // namespace gui
