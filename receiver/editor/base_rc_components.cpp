#include "receiver/editor/base_rc_components.h"

// Every control is built by its member initialiser; the look comes from extra_components_t.
base_rc_components_t::base_rc_components_t()
{
    // The kit's text buttons start with their component name as caption; these start blank and
    // get their captions from the styling and the controller.
    for (auto* button : {&connect, &midi_activity, &rec, &paste_link})
        button->setButtonText({});
}

base_rc_components_t::~base_rc_components_t() = default;
