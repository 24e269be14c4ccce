#pragma once
// Native window helpers for floating panels and pop-up menus.

namespace shared
{
/// Keeps a floating child window above its parent window.
///
/// parent_view and child_view are native window handles
/// (juce::Component::getWindowHandle(), X11 window ids on Linux); the flag is
/// not used. On Linux this sets the WM_TRANSIENT_FOR hint of the child's
/// top-level window to the parent's top-level window (unless already set to
/// it), so the window manager keeps the child above the host window and
/// moves it with it. Transparency and mouse handling are the JUCE
/// components' own (mouse events are never ignored). Does nothing when a
/// handle is null or no X display can be opened. Message thread only.
void attach_child_window(void* parent_view, void* child_view, bool flag);
} // namespace shared
