#pragma once
// Checks that the plug-ins' windows share, run on a window built in the test's process: the
// window's fixed size and the place of each named control, that every text shows whole, and that
// opening and closing many windows leaves no window, panel or memory behind.

#include "gui_components/layout/find_child.h"
#include "gui_components/panels/child_window.h"
#include "gui_components/widgets/combobox.h"
#include "gui_components/widgets/hyper_link.h"
#include "gui_components/widgets/label.h"
#include "gui_components/widgets/text_button.h"
#include "gui_components/widgets/text_editor.h"
#include "gui_components/widgets/text_measure.h"
#include "tests/support/message_pump.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace sonvia::test
{
/// A control by its component name, and its bounds in the window's coordinates.
struct control_place_t
{
    const char* name;
    juce::Rectangle<int> bounds;
};

/// The window has its fixed size, cannot be resized, and holds every control of the table at
/// its place. A missing control is a fatal failure (the caller checks HasFatalFailure()).
template <size_t N>
void expect_window_layout(juce::AudioProcessorEditor& window, int width, int height, const control_place_t (&table)[N])
{
    EXPECT_EQ(window.getWidth(), width);
    EXPECT_EQ(window.getHeight(), height);
    EXPECT_FALSE(window.isResizable());
    for (const auto& row : table)
    {
        auto* control = shared::findChildWithName(&window, row.name, true);
        ASSERT_NE(control, nullptr) << row.name;
        EXPECT_EQ(window.getLocalArea(control, control->getLocalBounds()), row.bounds) << row.name;
    }
}

/// One line of text as a window draws it: the component it belongs to (the names from the root
/// down), the text, its width in the font it is drawn in, the width its box leaves it and how far
/// the drawing may squeeze it.
struct shown_text_t
{
    std::string where;
    juce::String text;
    juce::String font;
    float width = 0.0f;
    float room = 0.0f;
    float min_scale = 1.0f;

    bool fits() const { return gui::fits_line(width, room, min_scale); }
};

inline std::ostream& operator<<(std::ostream& os, const shown_text_t& t)
{
    return os << t.where << " \"" << t.text << "\" in " << t.font << ": " << t.width << " px in " << t.room
              << " px (squeezed to " << t.min_scale << " at most)";
}

namespace detail
{
inline void add_line(std::vector<shown_text_t>& out, const std::string& where, const juce::String& text,
                     const juce::Font& font, float room, float min_scale)
{
    if (text.trim().isEmpty())
        return;
    const auto face = font.getTypefacePtr();
    const auto described = (face != nullptr ? face->getName() + " " + face->getStyle() : juce::String("no typeface")) +
                           " " + juce::String(font.getHeightInPoints(), 2) + " pt";
    out.push_back({where, text, described, gui::line_width(font, text), room, min_scale});
}

/// Lines JUCE's fitted text breaks a text into, a line of words at a time, when it may use
/// several lines: a line is a whole line's room, one word longer than that stays one line.
inline juce::StringArray wrapped_lines(const juce::Font& font, const juce::String& text, float room)
{
    juce::StringArray words, lines;
    words.addTokens(text.trim(), " ", "");
    words.removeEmptyStrings();
    juce::String line;
    for (const auto& word : words)
    {
        const auto longer = line.isEmpty() ? word : line + " " + word;
        if (line.isNotEmpty() && gui::line_width(font, longer) > room)
        {
            lines.add(line);
            line = word;
        }
        else
            line = longer;
    }
    if (line.isNotEmpty())
        lines.add(line);
    return lines;
}

/// A label's text laid out as juce::Label and label_t draw it: lines as the box's height allows,
/// each line squeezed down to the label's minimum horizontal scale; a text with its own line
/// breaks is laid out line by line without squeezing.
inline void add_label_text(std::vector<shown_text_t>& out, const std::string& where, const juce::String& text,
                           const juce::Font& font, juce::Rectangle<int> area, float min_scale)
{
    if (min_scale <= 0.0f)
        min_scale = juce::Font::getDefaultMinimumHorizontalScaleFactor();
    const float room = float(area.getWidth());
    const int lines = std::max(1, font.getHeight() > 0.0f ? int(float(area.getHeight()) / font.getHeight()) : 1);
    if (text.containsAnyOf("\r\n"))
    {
        juce::StringArray parts;
        parts.addLines(text.trim());
        for (const auto& part : parts)
            add_line(out, where + " (line)", part, font, room, 1.0f);
        const bool tall_enough = float(parts.size()) * font.getHeight() <= float(area.getHeight()) + 1.0f;
        if (!tall_enough)
            out.push_back(
                {where + " (" + std::to_string(parts.size()) + " lines in " + std::to_string(area.getHeight()) + " px)",
                 text,
                 {},
                 1.0f,
                 0.0f,
                 1.0f});
        return;
    }
    const float width = gui::line_width(font, text);
    if (lines == 1 || gui::fits_line(width, room, min_scale))
    {
        add_line(out, where, text, font, room, min_scale);
        return;
    }
    const auto wrapped = wrapped_lines(font, text, room);
    for (const auto& line : wrapped)
        add_line(out, where + " (wrapped)", line, font, room, min_scale);
    if (wrapped.size() > lines)
        out.push_back(
            {where + " (" + std::to_string(wrapped.size()) + " lines, room for " + std::to_string(lines) + ")",
             text,
             {},
             1.0f,
             0.0f,
             1.0f});
}

inline std::string name_of(const juce::Component& c)
{
    return c.getName().isNotEmpty() ? c.getName().toStdString() : std::string("(unnamed)");
}

inline void collect(juce::Component& c, const std::string& path, std::vector<shown_text_t>& out)
{
    const std::string where = path.empty() ? name_of(c) : path + "/" + name_of(c);

    if (auto* label = dynamic_cast<juce::Label*>(&c))
    {
        const auto area = label->getBorderSize().subtractedFrom(label->getLocalBounds());
        const auto font = label->getFont();
        const float scale = label->getMinimumHorizontalScale();
        add_label_text(out, where, label->getText(), font, area, scale);
        if (auto* kit = dynamic_cast<label_t*>(label); kit != nullptr && kit->getText().isEmpty())
            add_line(out, where + " (placeholder)", kit->placeholder, font, float(area.getWidth()),
                     gui::c_min_text_scale);
        // A drop-down's own text label (a plain juce::Label; the kit's labels inside a drop-down
        // are captions of their own): every choice is shown there once chosen. The text for no
        // choices is a row of the open menu, which is as wide as its rows.
        auto* box = dynamic_cast<combobox_t*>(label->getParentComponent());
        if (box != nullptr && dynamic_cast<label_t*>(label) == nullptr)
        {
            for (int i = 0; i < box->getNumItems(); ++i)
                add_label_text(out, where + " (choice)", box->getItemText(i), font, area, scale);
            const auto empty_area = box->padded(area);
            add_line(out, where + " (nothing selected)", box->getTextWhenNothingSelected(), font,
                     float(empty_area.getWidth()), gui::c_min_text_scale);
        }
    }
    else if (auto* button = dynamic_cast<text_button_t*>(&c))
    {
        add_line(out, where, button->getButtonText(), button->button_font,
                 float(button->padded(button->getLocalBounds()).getWidth()), gui::c_min_text_scale);
    }
    else if (auto* link = dynamic_cast<hyper_link_t*>(&c))
    {
        // juce::HyperlinkButton draws its text one pixel in from each side, never squeezed.
        add_line(out, where, link->getButtonText(), link->link_font, float(link->getWidth() - 2), 1.0f);
    }
    else if (auto* editor = dynamic_cast<text_editor_t*>(&c))
    {
        const auto border = editor->getBorder();
        // The height the editor's text takes counts the top indent (juce::TextEditor's own rule).
        const int inner_height = editor->getHeight() - border.getTopAndBottom();
        // What the user types scrolls; texts the window writes into a read-only editor must fit.
        if (editor->isReadOnly() && editor->getText().isNotEmpty())
        {
            if (editor->isMultiLine())
            {
                if (editor->getTextHeight() > inner_height)
                    out.push_back({where + " (" + std::to_string(editor->getTextHeight()) + " px high in " +
                                       std::to_string(inner_height) + " px)",
                                   editor->getText(),
                                   {},
                                   1.0f,
                                   0.0f,
                                   1.0f});
            }
            else
                add_line(out, where, editor->getText(), editor->getFont(),
                         float(editor->getWidth() - border.getLeftAndRight() - editor->getLeftIndent()), 1.0f);
        }
        if (editor->getText().isEmpty())
            add_line(out, where + " (placeholder)", editor->placeholder, editor->getFont(),
                     float(editor->getWidth() - editor->padding_left - editor->padding_right), 1.0f);
    }

    for (auto* child : c.getChildren())
        collect(*child, where, out);
}
} // namespace detail

/// Every line of text that the components below each root draw (labels, drop-down choices,
/// button texts, links, placeholders and the texts the window writes into read-only editors),
/// measured in its font against its box; hidden components are measured too, since the window
/// may show them in the state it is in. What the user types is not measured (an editor scrolls).
inline std::vector<shown_text_t> shown_texts(const std::vector<juce::Component*>& roots)
{
    std::vector<shown_text_t> out;
    for (auto* root : roots)
        if (root != nullptr)
            detail::collect(*root, {}, out);
    return out;
}

/// The window and every floating panel of it.
inline std::vector<juce::Component*> window_and_panels(juce::Component& window)
{
    std::vector<juce::Component*> roots{&window};
    for (auto* panel : child_window_t::s_children)
    {
        auto* owner = panel->parent.getComponent();
        if (owner != nullptr && (owner == &window || window.isParentOf(owner)) && !window.isParentOf(panel))
            roots.push_back(panel);
    }
    return roots;
}

/// Every text of the window and its panels shows whole in the state the test named; returns how
/// many lines were measured.
inline size_t expect_texts_shown_whole(juce::Component& window, const std::string& state)
{
    const auto texts = shown_texts(window_and_panels(window));
    for (const auto& t : texts)
        EXPECT_TRUE(t.fits()) << state << ": " << t;
    return texts.size();
}

/// Runs `open_use_and_close(i)` for fifty windows, i from 0, each of which opens a window, may
/// use it and closes it again. Afterwards the desktop holds as many windows and panels as before,
/// and the forty windows after the first ten have kept no memory beyond allocator noise. A fatal
/// failure in a round ends the rounds (the caller checks HasFatalFailure()).
inline void expect_windows_leave_nothing_behind(const std::function<void(int i)>& open_use_and_close)
{
    const int components = juce::Desktop::getInstance().getNumComponents();
    const size_t panels = child_window_t::s_children.size();
    size_t heap_after_warm_up = 0;
    for (int i = 0; i < 50; ++i)
    {
        open_use_and_close(i);
        if (::testing::Test::HasFatalFailure())
            return;
        sonvia_test::pump_messages(5);
        if (i == 9)
            heap_after_warm_up = mallinfo2().uordblks;
    }
    sonvia_test::pump_messages(150); // a panel restore scheduled by a closed window
    EXPECT_EQ(juce::Desktop::getInstance().getNumComponents(), components);
    EXPECT_EQ(child_window_t::s_children.size(), panels);
    const size_t heap_now = mallinfo2().uordblks;
    EXPECT_LT(heap_now, heap_after_warm_up + 512 * 1024) << heap_now - heap_after_warm_up << " bytes kept";
}
} // namespace sonvia::test
