#pragma once
// Finding a control of a panel by its component name.

namespace juce
{
class Component;
}

namespace shared
{
/// The first direct child of parent whose component name equals name exactly (UTF-8; a null
/// name is the empty name). When none matches and recursive is true, each child is searched the
/// same way in child order and the first result is returned. Null when nothing matches or parent
/// is null.
juce::Component* findChildWithName(juce::Component* parent, const char* name, bool recursive);
} // namespace shared
