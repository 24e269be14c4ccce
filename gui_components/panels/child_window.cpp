/*
 * Runs small draggable native windows tied to a plug-in window. Panels enter s_children when
 * constructed, and the static functions walk that list to find those whose parent sits in a given
 * window. Position is kept as parent_position plus parent_offset: show, reopen_panels and a
 * finished drag set the offset, and follow reapplies it when the panel or the watched top-level
 * component moves, provided follow_parent is on. init must come before show, and deinit must run
 * while the parent is still inside its window, since it matches panels by top-level component.
 */
#include "gui_components/panels/child_window.h"

#include "common/desktop_utils.h"
#include "common/logger.h"
#include "common/wire_constants.h"
#include "gui_components/panels/message.h"

#include <algorithm>

std::vector<child_window_t*> child_window_t::s_children;

child_window_t::child_window_t(const juce::String& name)
    : component_t(name), ok_button({}), close_button({}), text_area({})
{
    ok_button.setButtonText({});
    close_button.setButtonText({});
    s_children.push_back(this);
    setOpaque(false);
    setSize(300, 150);
    // False leaves out events of child components, so pressing a button or the text area does not
    // start a drag.
    addMouseListener(&drag_listener, false);

    drag_listener.on_mouse_down = [this](const juce::MouseEvent& e)
    {
        drag_start = e.position.roundToInt();
        // Each move during the drag ends in follow(); with the flag on, the panel would jump back
        // to its old offset.
        follow_parent = false;
    };
    drag_listener.on_mouse_drag = [this](const juce::MouseEvent& e)
    {
        const auto p = e.getScreenPosition();
        int x = p.x - drag_start.x, y = p.y - drag_start.y;
        if (keep_inside_parent && parent != nullptr)
        {
            const auto b = parent->getScreenBounds();
            // With the parent at 100..600 and a panel 300 wide, x = 50 becomes 100 and x = 400
            // becomes 300.
            x = x < b.getX() ? b.getX() : std::min(x, b.getRight() - getWidth());
            y = y < b.getY() ? b.getY() : std::min(y, b.getBottom() - getHeight());
        }
        setBounds(x, y, getWidth(), getHeight());
    };
    drag_listener.on_mouse_up = [this](const juce::MouseEvent&)
    {
        parent_offset = getScreenPosition() - parent_position;
        follow_parent = true;
    };
    ok_button.onClick = [this] { hide(); };
    close_button.onClick = [this] { hide(); };

    paint_fn = [this](juce::Graphics& g)
    {
        g.fillAll(juce::Colours::transparentBlack);
        const float a = static_cast<float>(frame_inset) + 0.8f;
        const juce::Rectangle<float> body(a, a, std::max(0.0f, getWidth() - 2.0f * a),
                                          std::max(0.0f, getHeight() - 2.0f * a));
        g.setColour(bg_colour);
        const auto path = get_outline_path(body, -1.0f, false);
        if (!path.isEmpty())
            g.fillPath(path);
    };
}

child_window_t::~child_window_t()
{
    watch.watch(nullptr);
    if (isOnDesktop())
        removeFromDesktop();
    s_children.erase(std::remove(s_children.begin(), s_children.end(), this), s_children.end());
    if (parent != nullptr)
        lgr_dbg(lgr_area_ui,
                "Place child_window_t::deinit(any_component.getTopLevelComponent()) to editor destructor\n");
    if (own_look_and_feel)
        setLookAndFeel(nullptr);
    removeMouseListener(&drag_listener);
}

void child_window_t::init(juce::Component* new_parent)
{
    parent = new_parent;
    if (new_parent == nullptr)
        return;
    const auto top = new_parent->getTopLevelComponent()->getScreenBounds();
    setTopLeftPosition(top.getX() + (top.getWidth() - getWidth()) / 2,
                       top.getY() + (top.getHeight() - getHeight()) / 2);
    auto& fallback = juce::LookAndFeel::getDefaultLookAndFeel();
    // Borrowed only when the panel still uses the default one and the parent does not; the flag
    // lets deinit and the destructor undo just this case.
    if (&getLookAndFeel() == &fallback && &new_parent->getLookAndFeel() != &fallback)
    {
        setLookAndFeel(&new_parent->getLookAndFeel());
        own_look_and_feel = true;
    }
}

void child_window_t::show()
{
    if (parent == nullptr || isVisible())
        return;
    auto* top = parent->getTopLevelComponent();
    auto* host_peer = top->getPeer();
    if (host_peer == nullptr || host_peer->getNativeHandle() == nullptr)
        return;
    if (top->getWidth() == 0 || top->getHeight() == 0 || getWidth() == 0 || getHeight() == 0)
        return;
    // The native window must exist before it can be tied to the host's, and the tie is made before
    // the panel becomes visible.
    addToDesktop(juce::ComponentPeer::windowHasDropShadow);
    if (getPeer() == nullptr || getPeer()->getNativeHandle() == nullptr)
        return;
    shared::attach_child_window(host_peer->getNativeHandle(), getPeer()->getNativeHandle(), false);
    setVisible(true);

    const auto p = parent->getScreenPosition();
    const auto position =
        p + juce::Point<int>((parent->getWidth() - getWidth()) / 2, (parent->getHeight() - getHeight()) / 2);
    // Both fields are set before setBounds because that move calls follow(), which after an
    // earlier drag would otherwise restore the old offset. A 400 x 300 parent at (100, 100) and a
    // 300 x 150 panel give offset (50, 75) and position (150, 175).
    parent_position = p;
    parent_offset = position - p;
    setBounds(position.x, position.y, getWidth(), getHeight());
    watch.watch(top);
    if (modal)
        enterModalState(true, nullptr, false);
}

void child_window_t::hide()
{
    if (!isVisible())
        return;
    // False also finds the panel when another modal component is in front of it.
    if (isCurrentlyModal(false))
        exitModalState(0);
    setVisible(false);
    // The reverse of attach_child_window needs no call here: taking the panel off the desktop
    // below destroys its native window together with its tie to the host window.
    watch.watch(nullptr);
    if (parent != nullptr)
        parent_position = parent->getScreenPosition();
    message_t::close_all();
    removeFromDesktop();
    if (parent != nullptr)
        parent->repaint();
}

void child_window_t::deinit(juce::Component* top_level)
{
    for (auto* panel : s_children)
    {
        if (panel->parent == nullptr || panel->parent->getTopLevelComponent() != top_level)
            continue;
        // The look-and-feel came from the window that is going away, so the panel has to let go of
        // it while it still exists.
        if (panel->own_look_and_feel)
        {
            panel->setLookAndFeel(nullptr);
            panel->own_look_and_feel = false;
        }
        panel->parent = nullptr;
        panel->watch.watch(nullptr);
    }
}

std::vector<child_window_t::open_panel_t> child_window_t::open_panels(juce::Component* top_level,
                                                                      const origin_fn& origin)
{
    std::vector<open_panel_t> open;
    for (auto* panel : s_children)
    {
        if (!panel->parent || panel->parent->getTopLevelComponent() != top_level || !panel->isVisible())
            continue;
        // A panel at (250, 200) with its origin at (100, 120) is stored as (150, 80); with a new
        // origin of (400, 300), reopen_panels puts it at (550, 380).
        const auto at = panel->getScreenPosition() - origin(*panel);
        open.emplace_back(panel->getName().toStdString(), at.x, at.y);
    }
    return open;
}

void child_window_t::reopen_panels(juce::Component* top_level, std::vector<open_panel_t> rows, const origin_fn& origin)
{
    for (auto* panel : s_children)
    {
        if (!panel->parent || panel->parent->getTopLevelComponent() != top_level)
            continue;
        for (const auto& [name, x, y] : rows)
        {
            if (panel->getName().toStdString() != name)
                continue;
            // Comes first because show() centres the panel and overwrites parent_offset. If a name
            // occurs twice in rows, the later row decides the position.
            panel->show();
            // It keeps that offset when the window moves (as a new window does while the window
            // manager places it).
            const auto at = origin(*panel) + juce::Point<int>(x, y);
            panel->parent_offset = at - panel->parent->getScreenPosition();
            panel->follow_parent = true;
            panel->setTopLeftPosition(at);
        }
    }
}

void child_window_t::componentMovedOrResized(juce::Component& source, bool moved, bool resized)
{
    if (moved)
        follow();
    if (resized)
        block_t::componentMovedOrResized(source, false, true);
}

void child_window_t::follow()
{
    if (!follow_parent || parent == nullptr)
        return;
    parent_position = parent->getScreenPosition();
    // When the panel's own move led here this does not loop: JUCE reports no further move once the
    // position is unchanged.
    setTopLeftPosition(parent_position + parent_offset);
}

void child_window_t::top_level_watch::watch(juce::Component* c)
{
    if (watched == c)
        return;
    // A component destroyed meanwhile has already turned watched into null, so no dead object is
    // touched.
    if (watched != nullptr)
        watched->removeComponentListener(this);
    watched = c;
    if (c != nullptr)
        c->addComponentListener(this);
}

void child_window_t::top_level_watch::componentMovedOrResized(juce::Component&, bool moved, bool)
{
    if (moved)
        panel.follow();
}
