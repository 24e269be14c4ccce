#include "gui_components/widgets/tooltip_host.h"

namespace gui
{
tooltip_host_t::tooltip_host_t(juce::Component& window_, int delay_ms_) : window(window_), delay_ms(delay_ms_)
{
    window.addMouseListener(this, true);
}

tooltip_host_t::~tooltip_host_t()
{
    window.removeMouseListener(this);
}

void tooltip_host_t::mouseEnter(const juce::MouseEvent&)
{
    if (!tooltips)
        tooltips = std::make_unique<juce::TooltipWindow>(nullptr, delay_ms);
}

void tooltip_host_t::mouseExit(const juce::MouseEvent& e)
{
    // Moving from one of the window's components to another leaves one and enters the next:
    // only leaving the window's area ends the tooltips.
    if (tooltips && !window.getScreenBounds().contains(e.getScreenPosition()))
        tooltips.reset();
}
} // namespace gui
