#pragma once
// tooltip_host_t: the tooltips of one window, looked after only while the mouse is over it.
//
// JUCE's TooltipWindow looks at the mouse eight times a second for as long as it exists, so a
// window that keeps one all the time wakes the framework's timer thread that often while it
// sits untouched. This one exists from the moment the mouse enters the window (or any component
// in it) until the mouse leaves the window's area; a tooltip can only appear in between.
//
//     class my_editor_t : public juce::AudioProcessorEditor
//     {
//         gui::tooltip_host_t tooltips{*this};
//     };
//
// Message thread only. The window must outlive the host (make it a member of the window).

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace gui
{
class tooltip_host_t : private juce::MouseListener
{
public:
    explicit tooltip_host_t(juce::Component& window, int delay_ms = 700);
    ~tooltip_host_t() override;
    tooltip_host_t(const tooltip_host_t&) = delete;
    tooltip_host_t& operator=(const tooltip_host_t&) = delete;

    /// Whether the tooltip window exists now: the mouse is over the window.
    bool active() const { return tooltips != nullptr; }

private:
    void mouseEnter(const juce::MouseEvent& e) override;
    void mouseExit(const juce::MouseEvent& e) override;

    juce::Component& window;
    const int delay_ms;
    std::unique_ptr<juce::TooltipWindow> tooltips;
};
} // namespace gui
