// The processor's window. Compiled into each binary that carries the processor (the bundles,
// the tests), so that the processor library itself never depends on its window.

#include "common/logger.h"
#include "transmitter/editor/plugin_editor.h"
#include "transmitter/plugin/plugin_processor.h"

juce::AudioProcessorEditor* plugin_processor_t::createEditor()
{
    try
    {
        auto editor = std::make_unique<plugin_editor_t>(*this);
        add_listener(editor.get());
        return editor.release();
    }
    catch (const std::exception& e)
    {
        // A window that cannot be built (an image missing from the bundle) must not take the
        // host down: the host shows no window.
        lgr_err(lgr_area_ui, "plugin_processor_t::createEditor - the window was not built: %s", e.what());
        return nullptr;
    }
}
