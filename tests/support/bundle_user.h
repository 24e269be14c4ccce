#pragma once
// A user at the screen who drives the windows of built bundles loaded in this process: opens a
// bundle's window in the host, finds where its controls are on the screen, clicks them, types
// into text fields, picks drop-down items with the keyboard and keeps pictures of the window.
//
// The pointer and keyboard are the display's (x11_user_t); the controls are read through the
// bundle's own JUCE (bundle_gui_t). Whenever it waits for the window to follow (a control to
// appear, a field to take the focus, a menu to open), it runs the test's own loop, which plays
// the host's blocks and runs the message loop as the test needs.
//
// Message thread only.

#include "tests/support/bundle_gui.h"
#include "tests/support/headless_host.h"
#include "tests/support/x11_user.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <functional>
#include <memory>

namespace sonvia::test
{
/// One built bundle in the host, with its window on the screen once opened.
struct hosted_bundle_t
{
    juce::File binary;
    std::unique_ptr<headless_host_t> host;
    std::unique_ptr<juce::AudioProcessorEditor> host_window;
    std::unique_ptr<bundle_gui_t> gui;
    juce::Component* plugin_window = nullptr; // the bundle's top-level component inside the host's window

    /// Closes the window, lets the bundle handle that, then releases and unloads the plug-in.
    void close();
};

class bundle_user_t
{
public:
    /// The test's loop: runs until cond holds (true) or the time is up (false).
    using settle_fn = std::function<bool(const std::function<bool()>& cond, std::chrono::milliseconds timeout)>;

    bundle_user_t(x11_user_t& user, settle_fn settle);

    /// Opens the loaded bundle's window in a host window at `top_left` of the screen, waits until
    /// the bundle shows `a_control` (for up to `timeout`) and the window manager has placed the
    /// host's window.
    void open_window(hosted_bundle_t& b, juce::Point<int> top_left, const char* a_control,
                     std::chrono::milliseconds timeout);

    /// Where a control of the bundle is on the screen. The plug-in window is embedded at the
    /// top-left corner of the host's window; the bundle's other windows (panels, menus) are
    /// top-level.
    juce::Rectangle<int> on_screen(const hosted_bundle_t& b, juce::Component& c) const;

    /// A point of c that a click reaches c at: not covered by a named part of it (a switch's
    /// caption label, a button's icon), nearest to its centre.
    juce::Point<int> click_point(const hosted_bundle_t& b, juce::Component& c) const;

    void click(const hosted_bundle_t& b, juce::Component& c);

    /// Clicks into a text field, waits up to `focus_timeout` for its keyboard focus, replaces its
    /// text by typing.
    void type_into(const hosted_bundle_t& b, juce::Component& field, const juce::String& text,
                   std::chrono::milliseconds focus_timeout);

    /// Opens a drop-down with a click and picks the item with the keyboard, as in any menu;
    /// `timeout` for the menu to open and to close.
    void choose(const hosted_bundle_t& b, juce::ComboBox& box, const juce::String& item,
                std::chrono::milliseconds timeout);

    /// Keeps what the screen shows of the bundle's plug-in window as a PNG file.
    bool save_picture(const hosted_bundle_t& b, const juce::File& png);

    /// The text a control shows (text field, label, button), or `missing` for anything else.
    static juce::String text_of(const juce::Component* c, const juce::String& missing = "<no such control>");

    /// Whether c is there and it and all its parents are visible (JUCE's isShowing asks the
    /// test's desktop, which does not hold the bundle's windows).
    static bool showing(const juce::Component* c);

    /// A panel's own text field or button: the first visible one without a name (a window names
    /// what it adds to a panel, the panel's own parts are unnamed).
    template <typename T>
    static T* part_of(juce::Component& panel)
    {
        for (auto* child : panel.getChildren())
            if (auto* t = dynamic_cast<T*>(child); t != nullptr && child->isVisible() && child->getName().isEmpty())
                return t;
        return nullptr;
    }

    x11_user_t& user;

private:
    settle_fn m_settle;
};
} // namespace sonvia::test
