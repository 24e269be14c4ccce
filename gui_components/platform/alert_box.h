#pragma once
// A warning box for the user, shown without holding up the caller.
//
// JUCE's asynchronous message box still waits for the message thread when it is called from
// another thread; a plug-in's window can be built on the host's thread while the plug-in's own
// message thread waits for that very thread (a host opening the window before it attaches its
// event loop), so that wait never ends. Here the box is only queued for the message thread.

#include <string>

namespace gui
{
/// Any thread: queues a warning box with `title` and `text` for the message thread.
void show_alert_later(const std::string& title, const std::string& text);
} // namespace gui
