#pragma once
// The windows of a plug-in bundle loaded in this process, for tests that drive them as a user.
//
// Each bundle carries its own copy of JUCE (hidden symbols, -Bsymbolic), so its windows live on
// its own juce::Desktop, which the test's JUCE does not see, and the host's editor only embeds
// the bundle's native window. The bundle's Desktop singleton and its keyboard focus are found
// through the bundle's ELF symbol table (local symbols: test builds are not stripped) and the
// address it was loaded at. Bundle and test are compiled against one JUCE build (sonvia_juce),
// so the test reads the bundle's components with its own JUCE code: names, bounds, texts,
// toggle states, children. Whatever acts on them (clicks, keys) goes through the display, as a
// user's input does; nothing here calls into the bundle.
//
// Message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>

namespace sonvia::test
{
class bundle_gui_t
{
public:
    /// Looks the bundle's JUCE globals up; ok() is false (see error()) when `binary` (the shared
    /// object inside the bundle) is not loaded or has no symbol table.
    explicit bundle_gui_t(const juce::File& binary);

    bool ok() const { return m_desktop != nullptr && m_focus != nullptr; }
    const juce::String& error() const { return m_error; }

    /// The bundle's desktop; null until the bundle has made one (its first window).
    juce::Desktop* desktop() const { return m_desktop ? *m_desktop : nullptr; }
    /// The component that has the bundle's keyboard focus, or null.
    juce::Component* focused() const { return m_focus ? *m_focus : nullptr; }

    /// The first component named `name` in the bundle's windows (each window, then its children
    /// depth first, windows in desktop order). Null when none.
    juce::Component* find(const juce::String& name) const;

    /// The first component named `name` below `root` (root included), depth first.
    static juce::Component* find_below(juce::Component& root, const juce::String& name);

    /// The address of a data symbol (local or global) of a loaded shared object, or null with
    /// `error` set.
    static void* loaded_symbol(const juce::File& binary, const std::string& mangled_name, juce::String& error);

private:
    juce::Desktop** m_desktop = nullptr;
    juce::Component** m_focus = nullptr;
    juce::String m_error;
};
} // namespace sonvia::test
