#pragma once
// Periodic repaints of a transparent layer for widgets that draw often (meters, waveform).

#include "gui_components/layout/component.h"

#include <memory>
#include <mutex>
#include <vector>

/// A widget that can limit its repaints to one area.
class redraw_client_t
{
public:
    virtual ~redraw_client_t() = default;

    /// redraw_area := the client's whole local area; optimized := on.
    virtual void enable_optimized_drawing(bool on);

    juce::Rectangle<int> redraw_area;
    juce::Component* redraw_component = nullptr;
    bool optimized = false;
};

/// Each window holds one. Its timer is never started by the kit: a window that wants periodic
/// repaints of `layer` starts it.
class redraw_manager_t : public juce::Timer
{
public:
    redraw_manager_t();
    ~redraw_manager_t() override;

    /// Appends a client once (null ignored) and enables its optimized drawing.
    void add(redraw_client_t* client);

    /// Repaints the whole layer.
    void timerCallback() override;

    std::mutex clients_mutex;
    std::vector<redraw_client_t*> clients;
    std::shared_ptr<component_t> layer;
};
