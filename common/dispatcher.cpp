#include "common/dispatcher.h"

#include <juce_events/juce_events.h>

namespace
{

class message_thread_dispatcher_t final : public dispatcher_t
{
public:
    bool post(std::function<void()> task) override
    {
        // callAsync refuses (and frees the task) when no message manager exists
        // any more, which happens while a bundle is being unloaded.
        return juce::MessageManager::callAsync(std::move(task));
    }
};

} // namespace

std::shared_ptr<dispatcher_t> message_thread_dispatcher()
{
    static const auto s_dispatcher = std::make_shared<message_thread_dispatcher_t>();
    return s_dispatcher;
}
