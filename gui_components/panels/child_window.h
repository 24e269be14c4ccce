#pragma once
// Floating panels: small draggable windows of their own (a password prompt, an information box)
// shown above the plug-in window.
//
// A panel lives on the desktop as a native window with a drop shadow, kept above the host's
// plug-in window (shared::attach_child_window), centred over the widget that opened it. It can be
// dragged within that widget's screen bounds and, once the user has moved it, keeps its offset
// from the widget when the plug-in window moves. It closes with its own buttons.
//
// Lifecycle: constructed (registered in s_children) -> init (bound to its parent) -> show / hide
// any number of times -> deinit from the window's destructor -> destroyed with the window's
// members (unregistered). Without a compositor the transparent corners may show opaque.
//
// Message thread only.

#include "gui_components/layout/component.h"
#include "gui_components/widgets/text_button.h"
#include "gui_components/widgets/text_editor.h"

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

class child_window_t : public component_t
{
public:
    /// A 300 x 150 panel (position unchanged) with the given component name; both buttons hide
    /// it. Registers it in s_children.
    explicit child_window_t(const juce::String& name);
    ~child_window_t() override;

    /// Binds the panel to parent and centres it over parent's top-level component. A panel
    /// without a look-and-feel of its own takes its parent's.
    void init(juce::Component* parent);

    /// Puts the panel on the desktop above the plug-in window, centred over its parent (modal
    /// when `modal`). Nothing when unbound, already visible, the parent's window is not on
    /// screen or a size is zero.
    void show();

    /// Takes the panel off the desktop and closes every toast. Nothing when it is not visible.
    void hide();

    /// Unbinds every panel whose parent lies in top_level (and drops the look-and-feel it took
    /// from there). Windows call it from their destructors.
    static void deinit(juce::Component* top_level);

    /// One open panel as a window remembers it for its successor: the panel's component name and
    /// its offset (x, y) from the panel's origin.
    using open_panel_t = std::tuple<std::string, int32_t, int32_t>;
    /// The screen point a panel's remembered offset is measured from (its parent's or its
    /// window's position, as the window chooses).
    using origin_fn = std::function<juce::Point<int>(const child_window_t& panel)>;

    /// The visible panels bound inside top_level, in s_children order, each with its offset from
    /// origin(panel) now. The offset is taken from where the origin is now, not from where the
    /// panel last saw it: the window manager may have moved the window since.
    static std::vector<open_panel_t> open_panels(juce::Component* top_level, const origin_fn& origin);

    /// Shows each panel bound inside top_level whose name is in rows at origin(panel) plus the
    /// remembered offset, following its parent from there on (as a panel the user has placed).
    /// rows is a copy: showing a panel runs code that may change the list it came from.
    static void reopen_panels(juce::Component* top_level, std::vector<open_panel_t> rows, const origin_fn& origin);

    /// Follows the parent when the panel moved (and the user has placed it); relays out the
    /// children when it was resized.
    void componentMovedOrResized(juce::Component& source, bool moved, bool resized) override;

    bool modal = false;
    mouse_listener_t drag_listener;
    /// The widget the panel belongs to; null when unbound or when that widget is gone.
    juce::Component::SafePointer<juce::Component> parent;
    juce::Point<int> parent_position;
    juce::Point<int> drag_start;
    juce::Point<int> parent_offset;
    text_button_t ok_button;
    text_button_t close_button;
    text_editor_t text_area;
    bool keep_inside_parent = true;
    bool follow_parent = false;
    int frame_inset = 0;

    /// Every live panel of the process, in construction order; not owning.
    static std::vector<child_window_t*> s_children;

private:
    /// X11 window managers do not move a transient window with its parent, so the panel also
    /// watches the top-level component of its parent.
    struct top_level_watch : juce::ComponentListener
    {
        child_window_t& panel;
        juce::Component::SafePointer<juce::Component> watched;

        explicit top_level_watch(child_window_t& p) : panel(p) {}
        ~top_level_watch() override { watch(nullptr); }
        void watch(juce::Component* c);
        void componentMovedOrResized(juce::Component&, bool moved, bool) override;
    };

    void follow();

    top_level_watch watch{*this};
    bool own_look_and_feel = false;
};
