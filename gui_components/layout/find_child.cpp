/*
 * Finds a component by exact name, testing a parent's direct children before descending, so a
 * direct child wins over a deeper match under an earlier sibling.
 */
#include "gui_components/layout/find_child.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace shared
{
juce::Component* findChildWithName(juce::Component* parent, const char* name, bool recursive)
{
    if (parent == nullptr)
        return nullptr;
    const auto wanted = juce::String::fromUTF8(name != nullptr ? name : "");
    for (auto* child : parent->getChildren())
        if (child->getName() == wanted)
            return child;
    // From here the search is depth-first: one child's subtree is exhausted before the next.
    if (recursive)
        for (auto* child : parent->getChildren())
            if (auto* found = findChildWithName(child, name, true))
                return found;
    return nullptr;
}
} // namespace shared
