#pragma once
// The kit's text field: a juce::TextEditor with the layout mix-in, a fixed prefix, a placeholder
// drawn at the text's own position, an optional outline and text frame, autofit and a focus
// callback.

#include "gui_components/layout/component.h"

class text_editor_t : public juce::TextEditor, public block_t, public juce::TextEditor::Listener
{
public:
    /// password_char 0 for plain text, e.g. 0x2A (an asterisk) for password fields. Indents 1, 1.
    text_editor_t(const juce::String& name, juce::juce_wchar password_char = 0);
    ~text_editor_t() override;

    /// Sets prefix + text (notifying listeners when notify is true), then refits the font.
    void setText(const juce::String& text, bool notify = true);

    /// As label_t::getText: the text from the first occurrence of prefix on.
    juce::String getText() const;

    /// Autofit maximum font height; 0 turns autofit off. Takes effect at the next text change.
    void set_autofit_font_size(float maximum);

    /// Takes the template's look: colours, font, text justification, bounds, block justification
    /// and margins, corner style, multi-line mode, border (and paddings), read-only state and
    /// mouse flags. A null template does nothing.
    void copy_parameters(const text_editor_t* tmpl);

    /// As label_t::adjust_font_size_height; the new font is applied to all the text.
    void adjust_font_size_height();

    /// For a note the window writes in lines of its own (a multi-line editor): squeezes the font
    /// horizontally, never below gui::c_min_text_scale, just enough that none of those lines wraps
    /// at the editor's present width, so the note keeps the height it was laid out for; its
    /// scroll bars are turned off. Call it after the text, font and size are set.
    void keep_own_lines();

    /// The sw x fh box the shown string (text, or placeholder when empty) takes inside the padded
    /// area for text_justification; empty at (0, 0) for a justification without a rule.
    juce::Rectangle<int> text_box() const;

    void paint(juce::Graphics& g) override;
    void paintOverChildren(juce::Graphics& g) override;
    void focusGained(juce::Component::FocusChangeType type) override;
    void textEditorTextChanged(juce::TextEditor&) override;

    std::function<void(juce::Component::FocusChangeType)> on_focus;
    int text_justification = juce::Justification::centred;
    juce::String prefix;
    juce::String placeholder;
    juce::Colour placeholder_colour{0};
    bool text_frame = false;
    float text_frame_radius = 0.0f;
    float text_frame_thickness = 0.0f;
    bool outline = false;
    float outline_radius = 0.0f;
    float outline_thickness = 0.0f;
    float autofit_max_height = 0.0f;

private:
    bool listening_to_self = false;
};
