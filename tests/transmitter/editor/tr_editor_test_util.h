#pragma once
// Helpers of the transmitter window tests: a desktop that records what the window asks of it,
// the kit's fonts, finding controls by name, pumping both the JUCE message loop and the HTTP
// completions, and saving pictures of the window into the build tree.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "gui_components/fonts/kit_fonts.h"
#include "gui_components/layout/find_child.h"
#include "tests/support/message_pump.h"
#include "tests/support/pumped_dispatcher.h"
#include "tests/support/rendered_image.h"
#include "transmitter/editor/tr_desktop.h"

namespace tr_test
{
struct recording_desktop_t : tr_desktop_t
{
    std::vector<std::string> clipboard, urls, alerts;
    uint32_t now = 0;
    bool use_real_clock = true;

    void copy_to_clipboard(const std::string& text) override { clipboard.push_back(text); }
    bool open_url(const std::string& url) override
    {
        urls.push_back(url);
        return true;
    }
    void show_alert(const std::string& title, const std::string& text) override
    {
        alerts.push_back(title + ": " + text);
    }
    uint32_t now_ms() const override { return use_real_clock ? juce::Time::getMillisecondCounter() : now; }
};

/// Installs a recording desktop for the life of the object.
struct desktop_scope_t
{
    std::shared_ptr<recording_desktop_t> desktop = std::make_shared<recording_desktop_t>();
    desktop_scope_t() { tr_desktop_t::install(desktop); }
    ~desktop_scope_t() { tr_desktop_t::install(nullptr); }
};

inline void use_kit_fonts()
{
    static const bool s_done = gui::register_kit_fonts_in(SONVIA_EDITOR_TEST_OUTPUT_DIR "/fonts");
    (void)s_done;
}

/// Runs JUCE messages and the dispatcher's completions until cond holds or the time is up.
inline bool settle(const std::function<bool()>& cond, pumped_dispatcher_t* dispatcher = nullptr,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (dispatcher)
            dispatcher->run_pending();
        sonvia_test::pump_messages(2);
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
    }
}

template <typename T = juce::Component>
T* find(juce::Component& root, const char* name)
{
    return dynamic_cast<T*>(shared::findChildWithName(&root, name, true));
}

/// Bounds of c in root's coordinates.
inline juce::Rectangle<int> bounds_in(juce::Component& root, juce::Component& c)
{
    return root.getLocalArea(&c, c.getLocalBounds());
}

/// Paints the window into an image and keeps it as rendered/<name>.png in the build tree.
inline juce::Image snapshot(juce::Component& window, const std::string& name)
{
    juce::Image image(juce::Image::ARGB, window.getWidth(), window.getHeight(), true);
    {
        juce::Graphics g(image);
        window.paintEntireComponent(g, true);
    }
    sonvia::test::keep_rendered(image, juce::File(SONVIA_EDITOR_TEST_OUTPUT_DIR), name);
    return image;
}

inline bool near(juce::Colour a, juce::Colour b, int tolerance = 8)
{
    return std::abs(a.getRed() - b.getRed()) <= tolerance && std::abs(a.getGreen() - b.getGreen()) <= tolerance &&
           std::abs(a.getBlue() - b.getBlue()) <= tolerance;
}

/// The share of the pixels of area that are near colour.
inline double share_of(const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour)
{
    int hits = 0, all = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x, ++all)
            hits += near(image.getPixelAt(x, y), colour) ? 1 : 0;
    return all ? double(hits) / all : 0.0;
}
} // namespace tr_test
