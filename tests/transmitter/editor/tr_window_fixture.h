#pragma once
// The transmitter window on the real editor of an in-process processor, with the fake
// coordinator and relay of the processor fixture and a recording desktop.

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "tests/transmitter/editor/tr_editor_test_util.h"
#include "tests/transmitter/plugin/tr_proc_fixture.h"
#include "transmitter/editor/plugin_editor.h"

namespace tr_test
{
struct window_fixture : tr_proc_fixture_t
{
    tr_test::desktop_scope_t desktop;
    std::unique_ptr<tr_test_plugin_t> proc;

    void SetUp() override
    {
        tr_proc_fixture_t::SetUp();
        tr_test::use_kit_fonts();
        proc = make(false);
        prepare(*proc, 48000, 512);
    }
    void TearDown() override
    {
        proc.reset();
        sonvia_test::pump_messages(20);
        tr_proc_fixture_t::TearDown();
    }

    /// A window as a host makes it: createEditor, then on the desktop.
    std::unique_ptr<plugin_editor_t> open(plugin_processor_t& p)
    {
        std::unique_ptr<plugin_editor_t> w(dynamic_cast<plugin_editor_t*>(p.createEditor()));
        if (!w)
            return nullptr;
        w->setTopLeftPosition(100, 80);
        w->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
        w->setVisible(true);
        tr_test::settle([&] { return w->isShowing(); });
        sonvia_test::pump_messages(150); // first paint, queued restore and refresh
        return w;
    }

    bool settle_on(const std::function<bool()>& cond) { return tr_test::settle(cond, dispatcher.get()); }

    // Signs in from outside the window and lets the processor stream (silent blocks).
    void connect_and_wait(plugin_editor_t& w)
    {
        ASSERT_TRUE(connect(*proc));
        ASSERT_TRUE(settle_on([&] { return w.controls.transmit.getButtonText() == "stop streaming"; }))
            << w.controls.transmit.getButtonText();
    }
};
} // namespace tr_test
