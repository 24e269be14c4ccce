#pragma once
// Helpers of the receiver window's part tests: the kit's fonts, a receiver processor in a
// temporary HOME, and mouse events for code that only looks at the event's presence.

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "gui_components/fonts/kit_fonts.h"
#include "receiver/plugin/plugin_processor_recv.h"
#include "tests/support/message_pump.h"
#include "tests/support/tr_temp_home.h"

namespace rc_test
{
inline void use_kit_fonts()
{
    static const bool s_done = gui::register_kit_fonts_in(SONVIA_EDITOR_TEST_OUTPUT_DIR "/fonts");
    (void)s_done;
}

/// A receiver processor of its own temporary HOME, with no talkback service to report to.
struct processor_scope_t
{
    tr_temp_home_t home;
    std::unique_ptr<plugin_processor_recv_t> processor;

    explicit processor_scope_t(juce::AudioProcessor::WrapperType wrapper = juce::AudioProcessor::wrapperType_Undefined)
    {
        // JUCE hands the wrapper type to the next processor made, as a host's wrapper does.
        juce::AudioProcessor::setTypeOfNextNewPlugin(wrapper);
        rc_processor_options_t o;
        o.host_type = 0;
        o.core.talkback_socket_path = (home.path / "no-talkback").string();
        processor = std::make_unique<plugin_processor_recv_t>(o);
    }
    ~processor_scope_t()
    {
        processor.reset();
        sonvia_test::pump_messages(10);
    }
};

/// A left-button press at (1, 1) of c.
inline juce::MouseEvent press_on(juce::Component& c)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {1.0f, 1.0f},
                            juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), 1.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                            &c, &c, now, {1.0f, 1.0f}, now, 1, false);
}
} // namespace rc_test
