/*
 * Resolves an image name to embedded bytes and decodes them, with the error text prepared before
 * the lookup.
 */
#include "gui_components/widgets/named_resource.h"

#include "gui_components/layout/misuse.h"

namespace gui
{
std::unique_ptr<juce::Drawable> load_named_drawable(const char* name, const char* owner_message)
{
    // Building a std::string from null is undefined, so a null name becomes empty text.
    const std::string shown_name = name != nullptr ? name : "";
    const std::string message = std::string(owner_message) + shown_name + " is wrong.";
    int size = 0;
    const char* data = BinaryData::getNamedResource(name, size);
    if (data == nullptr || size <= 0)
        helper::report_misuse(message);
    return juce::Drawable::createFromImageData(data, static_cast<size_t>(size));
}
} // namespace gui
