#pragma once
// Toasts: a short text shown for 2 seconds just under a widget, as a blue rounded badge on top of
// the plug-in window's content. A click hides it at once; it is removed and deleted when its 2
// seconds are over, when any panel hides (close_all), or when the plug-in window it sits in is
// destroyed. The same text is never shown twice at a time.
//
// A toast is a component inside the anchor's top-level component (the plug-in window), not a
// native window of its own: a native child window of the host's window would be destroyed by
// the X server together with that window, and the next call on it would end the host with an
// X error.
//
// Toasts own themselves: launch creates one, nothing else keeps a pointer to it.
// Message thread only.

#include "gui_components/layout/component.h"

#include <vector>

class message_t : public component_t, public juce::Timer
{
public:
    /// Shows text centred under anchor, moved by offset and 5 pixels down. red_text draws it red
    /// (every window passes false); colour is kept but not drawn. Nothing when the same text is
    /// showing. An anchor without a native window gets no toast.
    static void launch(const juce::String& text, juce::Component* anchor, bool red_text, juce::Point<int> offset,
                       juce::Colour colour);

    /// Removes and deletes every toast at once.
    static void close_all();

    /// Every live toast, oldest first.
    static std::vector<message_t*> s_toasts;

    /// The component name of the toast of text.
    static juce::String name_for(const juce::String& text) { return "message_t - " + text; }

    ~message_t() override;

    /// Hides the toast; its timer still deletes it.
    void mouseDown(const juce::MouseEvent&) override;
    void paint(juce::Graphics& g) override;
    /// Removes and deletes the toast.
    void timerCallback() override;

    /// 2 s; tests shorten it.
    static int s_display_ms;

    juce::Font font{"Avenir", "Regular", 19.0f};
    juce::Colour colour;
    bool red_text = false;
    juce::String text;
    juce::Colour fill_colour{0xFF00ADFF};
    juce::ComponentPeer* host_peer = nullptr;

private:
    message_t(const juce::String& text, bool red_text, juce::Colour colour);

    /// Takes the toast off the desktop and deletes it.
    void close();

    /// A toast must not outlive the window it is drawn in.
    struct host_watch : juce::ComponentListener
    {
        message_t& toast;
        juce::Component::SafePointer<juce::Component> watched;

        explicit host_watch(message_t& t) : toast(t) {}
        ~host_watch() override;
        void componentBeingDeleted(juce::Component&) override;
    };

    host_watch watch{*this};
};
