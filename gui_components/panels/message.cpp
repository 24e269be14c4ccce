/*
 * Creates, shows and destroys toasts that delete themselves. launch adds one to the anchor's
 * top-level component and starts its timer; from there the timer, close_all or the deletion of
 * that component ends it. s_toasts is the shared list behind both the duplicate check and
 * close_all: a toast enters it in the constructor and leaves it in the destructor, or earlier when
 * there is no native window to show it in.
 */
#include "gui_components/panels/message.h"

#include <algorithm>

int message_t::s_display_ms = 2000;
std::vector<message_t*> message_t::s_toasts;

namespace
{
constexpr int c_orphan_delete_ms = 100;
}

message_t::message_t(const juce::String& t, bool red, juce::Colour c)
    : component_t(name_for(t)), colour(c), red_text(red), text(t)
{
    setOpaque(false);
    setVisible(false);
    s_toasts.push_back(this);
}

message_t::~message_t()
{
    stopTimer();
    s_toasts.erase(std::remove(s_toasts.begin(), s_toasts.end(), this), s_toasts.end());
    if (auto* owner = getParentComponent())
        owner->removeChildComponent(this);
}

void message_t::launch(const juce::String& text, juce::Component* anchor, bool red_text, juce::Point<int> offset,
                       juce::Colour colour)
{
    if (anchor == nullptr)
        return;
    const auto name = name_for(text);
    // Names are built from the text alone, so the same text under another anchor is held back too.
    for (auto it = s_toasts.rbegin(); it != s_toasts.rend(); ++it)
        if ((*it)->getName() == name)
            return;

    auto* toast = new message_t(text, red_text, colour);
    toast->setSize(toast->font.getStringWidth(text) + 20, static_cast<int>(toast->font.getHeight() + 6.0f));
    auto* top = anchor->getTopLevelComponent();
    const auto a = top->getLocalArea(anchor, anchor->getLocalBounds());
    toast->host_peer = top->getPeer();
    if (toast->host_peer == nullptr)
    {
        // Not shown; it must not block the same text, so it leaves the list at once.
        s_toasts.erase(std::remove(s_toasts.begin(), s_toasts.end(), toast), s_toasts.end());
        juce::Timer::callAfterDelay(c_orphan_delete_ms, [toast] { delete toast; });
        return;
    }
    // On top of the window's own children, which never change their order once it is built.
    toast->setAlwaysOnTop(true);
    top->addChildComponent(toast);
    // With no offset, an anchor at x = 100, 80 wide, with its bottom at 60 puts a 120-wide toast
    // at (80, 65).
    toast->setTopLeftPosition(a.getX() + (a.getWidth() - toast->getWidth()) / 2 + offset.x,
                              a.getBottom() + offset.y + 5);
    toast->setVisible(true);
    toast->watch.watched = top;
    top->addComponentListener(&toast->watch);
    toast->startTimer(s_display_ms);
}

void message_t::close_all()
{
    // A copy, since close() deletes the toast and its destructor erases it from s_toasts; the
    // search skips pointers that died meanwhile without dereferencing them.
    const auto toasts = s_toasts;
    for (auto it = toasts.rbegin(); it != toasts.rend(); ++it)
        if (std::find(s_toasts.begin(), s_toasts.end(), *it) != s_toasts.end())
            (*it)->close();
}

void message_t::close()
{
    stopTimer();
    setVisible(false);
    // Has to stay the last statement: no member exists after it.
    delete this;
}

void message_t::mouseDown(const juce::MouseEvent&)
{
    // The toast stays in s_toasts until it is deleted, so until then the same text is not launched
    // again.
    setVisible(false);
}

void message_t::timerCallback()
{
    close();
}

void message_t::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colours::transparentBlack);
    g.setColour(fill_colour);
    g.fillRoundedRectangle(getLocalBounds().toFloat(), 10.0f);
    g.setColour(red_text ? juce::Colours::red : juce::Colours::white);
    g.setFont(font);
    // The whole badge, not the clip: a partial repaint must not move the text.
    g.drawText(text, getLocalBounds(), juce::Justification::centred, true);
}

message_t::host_watch::~host_watch()
{
    if (watched != nullptr)
        watched->removeComponentListener(this);
}

void message_t::host_watch::componentBeingDeleted(juce::Component& c)
{
    c.removeComponentListener(this);
    // Keeps the destructor of host_watch from reaching for the window later.
    watched = nullptr;
    // Out of the window now; deleted from the message loop, outside the listener call.
    toast.stopTimer();
    toast.setVisible(false);
    c.removeChildComponent(&toast);
    // The safe pointer covers a close_all() that deletes the toast before this message is handled.
    juce::MessageManager::callAsync(
        [safe = juce::Component::SafePointer<message_t>(&toast)]
        {
            if (safe != nullptr)
                delete safe.getComponent();
        });
}
