/*
 * Collects widgets switched to optimized drawing and, on a timer tick, repaints one transparent
 * layer instead of addressing those widgets.
 */
#include "gui_components/layout/redraw_manager.h"

#include <algorithm>

void redraw_client_t::enable_optimized_drawing(bool on)
{
    // The area is a snapshot of the current bounds; a later resize does not update it by itself.
    redraw_area = redraw_component != nullptr ? redraw_component->getLocalBounds() : juce::Rectangle<int>();
    optimized = on;
}

redraw_manager_t::redraw_manager_t() : layer(std::make_shared<component_t>("transparent_layer")) {}

redraw_manager_t::~redraw_manager_t()
{
    // Stopped first, so no tick arrives during teardown.
    stopTimer();
    if (layer != nullptr && layer->isOnDesktop())
        layer->removeFromDesktop();
}

void redraw_manager_t::add(redraw_client_t* client)
{
    if (client == nullptr)
        return;
    std::lock_guard<std::mutex> lock(clients_mutex);
    if (std::find(clients.begin(), clients.end(), client) != clients.end())
        return;
    clients.push_back(client);
    client->enable_optimized_drawing(true);
}

void redraw_manager_t::timerCallback()
{
    if (layer != nullptr)
        layer->repaint(layer->getLocalBounds());
}
