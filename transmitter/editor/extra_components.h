#pragma once
// extra_components_t: the transmitter window's extra labels and divider, the look of every
// control of the controls record, and the composite blocks: the contents of the floating panels
// "info_window" and "password_window", the icons inside fields and buttons, the labels inside
// the "latency" and "quality" drop-downs, the listener controls holder, the listener list's
// scrolling area and the meter's colours.
//
// Built once on the message thread, right after the controls record; registers no listener.
// Every image named here is in the transmitter's image table; a missing one throws (the kit's
// error) and the window is not built.

#include <memory>

#include "gui_components/layout/component.h"
#include "gui_components/widgets/label.h"
#include "transmitter/editor/base_tr_components.h"
#include "transmitter/editor/tr_layout.h"

class extra_components_t
{
public:
    extra_components_t(base_tr_components_t& controls, const tr::layout_t& layout);
    ~extra_components_t();

    extra_components_t(const extra_components_t&) = delete;
    extra_components_t& operator=(const extra_components_t&) = delete;

    label_t session_settings_label{"session_settings_label", "Session settings"};
    component_t section_divider{"section_divider"};
    label_t playhead_label{"playhead_label", "00:00:00"};

    /// Inner parts the panels hold (the window finds them by name; tests look at them).
    std::shared_ptr<label_t> set_password_label;
    std::shared_ptr<component_t> password_controls_holder;
    std::shared_ptr<label_t> latency_label;
    std::shared_ptr<label_t> quality_label;
};
