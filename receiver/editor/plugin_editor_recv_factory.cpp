// The processor's window. Compiled into each binary that carries the window (the bundle, the
// window tests), so that the processor library itself never depends on it.

#include "common/logger.h"
#include "receiver/editor/plugin_editor_recv.h"
#include "receiver/plugin/plugin_processor_recv.h"

juce::AudioProcessorEditor* make_rc_editor(plugin_processor_recv_t& processor)
{
    try
    {
        // The window joins the session core's listener set as the last step of its construction.
        return new plugin_editor_recv_t(processor);
    }
    catch (const std::exception& e)
    {
        // A window that cannot be built (an image missing from the bundle) must not take the
        // host down: the host shows no window.
        lgr_err(lgr_area_ui, "plugin_processor_recv_t::createEditor - the window was not built: %s", e.what());
        return nullptr;
    }
}
