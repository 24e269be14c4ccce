#pragma once
// The transmitter window's style record: window and column sizes, heights, gaps, corner radii,
// every colour and every font that the window, its controls and its panels use.
//
// One record is shared by all transmitter windows of the process (g_layout). It is made on first
// use, by whichever code reads it first, and released when the last window closes; the next
// window makes a new one. Making it registers the kit's typefaces and checks that the window's
// main typeface is known; when it is not, the user is told once per record (a "Font error" box)
// and the window still opens with the fonts as made.
//
// The record lives in namespace tr: the receiver's window has a record of the same name with
// its own values.

#include <memory>
#include <string>

#include <juce_graphics/juce_graphics.h>

namespace tr
{
/// Typeface names the fonts are made from: the main family, the style name of its bold cut, and
/// the family with wide character coverage (user names, session names, passwords).
extern std::string normal_font;
extern std::string bold_font;
extern std::string extra_font;

struct layout_t
{
    /// Makes the fonts and runs the font check.
    layout_t();

    int window_width = 430;
    int window_height = 620;
    int left_column_width = 210;
    int row_indent = 15;
    int divider_width = 3;
    int right_column_width = 217;
    int info_icon_size = 23;
    int info_panel_width = 250;
    int info_panel_height = 60;
    int field_height = 27;
    int panel_radius = 8;
    int row_height = 20;
    int small_button_height = 15;
    int small_radius = 5;
    int field_width = 184;
    int small_gap = 5;
    int label_gap = 6;
    float button_radius = 6.0f;
    float switch_radius = 5.0f;
    int link_height = 15;
    int meter_width = 184;
    int meter_height = 60;

    juce::Colour background_colour{0xff303136};
    juce::Colour panel_colour{0xff37393f};
    juce::Colour transparent_colour{0x00ffffff};
    juce::Colour text_colour{0xffffffff};
    juce::Colour black_colour{0xff000000};
    juce::Colour light_grey_colour{0xffcccccc};
    juce::Colour dark_grey_colour{0xff565656};
    juce::Colour link_colour{0xff999999};
    juce::Colour red_colour{0xffff0000};
    juce::Colour purple_colour{0xff8656ef};
    juce::Colour yellow_colour{0xfffdfd90};
    juce::Colour field_colour{0xff41444b};
    juce::Colour menu_text_colour{0xff666666};
    juce::Colour grey_colour{0xff808080};
    juce::Colour combo_text_colour{0xffffffff};
    juce::Colour ok_button_colour{0xff4d4d4d};
    juce::Colour olive_colour{0xff676306};
    juce::Colour divider_colour{0xff3c3d3c};
    juce::Colour meter_back_colour{0xff363636};
    juce::Colour meter_low_colour{0xffa4dda5};
    juce::Colour meter_mid_colour{0xfffeb686};
    juce::Colour meter_high_colour{0xffda5c79};
    juce::Colour meter_peak_colour{0xffda5c79};
    juce::Colour transmit_text_colour{0xffffffff};
    juce::Colour transmit_colour{0xffed4245};
    juce::Colour transmit_on_text_colour{0xff9f0f0a};
    juce::Colour transmit_on_colour{0xffecc8c8};
    juce::Colour transmit_disabled_text_colour{0xff4d4d4d};
    juce::Colour transmit_disabled_colour{0xffe6e6e6};
    juce::Colour mute_text_colour{0xffffffff};
    juce::Colour mute_colour{0xff37393f};
    juce::Colour mute_on_text_colour{0xffffffff};
    juce::Colour mute_on_colour{0xffed4245};
    juce::Colour alert_colour{0xffcb291a};

    juce::Font bold_8_96;
    juce::Font regular_9_52;
    juce::Font bold_9_52;
    juce::Font extra_9_99;
    juce::Font bold_11_2;
    juce::Font regular_11_76;
    juce::Font bold_11_76;
    juce::Font extra_12_77;
    juce::Font extra_13_88;
    juce::Font regular_20_72;
};

/// g_layout: the shared record, made now when there is none. Message thread.
std::shared_ptr<const layout_t> get_layout();

/// A window opens: counts it (g_layout_num) and returns the record it keeps.
std::shared_ptr<const layout_t> acquire_layout();

/// A window closes: when it was the last one, g_layout is released (the record itself goes when
/// no window keeps a copy any more).
void release_layout();

/// The number of open windows and whether g_layout holds a record (tests).
int layout_window_count();
bool layout_exists();

/// The text of the missing-typeface box for a family name.
std::string font_error_text(const std::string& family);
} // namespace tr
