/*
 * Shows one drawable inside a component's padded area and passes mouse presses on to a callback.
 * The drawable is loaded from a named resource or copied from a template.
 */
#include "gui_components/widgets/image.h"

#include "gui_components/layout/misuse.h"
#include "gui_components/widgets/named_resource.h"

image_t::image_t(const juce::String& name) : component_t(name)
{
    addMouseListener(&click_listener, false);
    click_listener.on_mouse_down = [this](const juce::MouseEvent& e)
    {
        // Looked up at each press, so on_click may be set or replaced at any time after
        // construction.
        if (on_click)
            on_click(e);
    };
}

image_t::~image_t()
{
    // click_listener is a member and is destroyed before the Component base, so it has to be
    // deregistered here.
    removeMouseListener(&click_listener);
}

void image_t::add_image(const char* resource_name)
{
    image = gui::load_named_drawable(resource_name, "image_t::add_image - file_name:");
    repaint();
}

void image_t::copy_parameters(const image_t* tmpl)
{
    if (tmpl == nullptr)
        return;
    if (tmpl->image == nullptr)
        helper::report_misuse("image_t::copy_parameters - the template has no image, component name: " +
                              tmpl->getName().toStdString());
    setSize(tmpl->getWidth(), tmpl->getHeight());
    copy_margins(*tmpl);
    justification_t::justification = tmpl->justification_t::justification;
    bool on_self = true, on_children = true;
    tmpl->getInterceptsMouseClicks(on_self, on_children);
    // If the template lets clicks through, this image does too, and on_click is then not called.
    setInterceptsMouseClicks(on_self, on_children);
    image = tmpl->image->createCopy();
    repaint();
}

void image_t::paint(juce::Graphics& g)
{
    if (image != nullptr)
        image->drawWithin(g, padded(getLocalBounds()).toFloat(), juce::RectanglePlacement(placement), 1.0f);
}
