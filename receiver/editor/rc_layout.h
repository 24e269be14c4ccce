#pragma once
// The receiver window's style record: window size, row heights, gaps, corner radii, every colour
// and every font that the window, its controls and its panels use.
//
// One record is shared by all receiver windows of the process (g_layout). It is made on first use,
// by whichever code reads it first, and released when the last window closes; the next window
// makes a new one. Making it registers the kit's typefaces and checks that the window's main
// typeface is known; when it is not, the user is told once per record (a "Font error" box) and
// the window still opens with the fonts as made.
//
// The record lives in namespace rc: the transmitter's window has a record of the same name with
// its own values. Fields marked "not read" belong to the record but nothing of the receiver uses
// them.

#include <functional>
#include <memory>
#include <string>

#include <juce_graphics/juce_graphics.h>

namespace rc
{
/// Typeface names the fonts are made from: the main family, the style name of its bold cut, and
/// the family with wide character coverage (user names, session names).
extern std::string normal_font;
extern std::string bold_font;
extern std::string extra_font;

struct layout_t
{
    /// Makes the fonts and runs the font check.
    layout_t();

    int window_width = 303; ///< also the width of the main column
    int window_height = 622;
    int unused_58 = 58; ///< not read
    int unused_29 = 29; ///< not read
    int field_width = 187;
    int wide_field_width = 245;
    int row_height = 20; ///< the quality row is 0.7 of it, the MIDI latency row all of it
    int unused_30 = 30;  ///< not read
    int small_button_height = 15;
    float button_radius = 6.0f;
    float switch_radius = 5.0f;
    int panel_radius = 8;
    int info_icon_size = 22;
    int info_panel_width = 250;
    int info_panel_height = 60;
    int unused_14 = 14;  ///< not read
    int unused_30b = 30; ///< not read
    int meter_height = 60;
    int wave_height = 30;

    juce::Colour background_colour{0xff303136};
    juce::Colour panel_colour{0xff37393f};
    juce::Colour transparent_colour{0x00ffff00};
    juce::Colour text_colour{0xffffffff};
    juce::Colour black_colour{0xff000000};
    juce::Colour light_grey_colour{0xffcccccc};
    juce::Colour dark_grey_colour{0xff565656};
    juce::Colour link_colour{0xff999999};
    juce::Colour red_colour{0xffff0000};
    juce::Colour purple_colour{0xff8656ef};
    juce::Colour yellow_colour{0xfffdfd90};
    juce::Colour unused_orange_colour{0xffff7b23}; ///< not read
    juce::Colour field_colour{0xff41444b};
    juce::Colour ok_button_colour{0xff4d4d4d};
    juce::Colour status_colour{0xffffffff}; ///< status line without error
    juce::Colour alert_colour{0xffcb291a};  ///< status line on error
    juce::Colour menu_text_colour{0xff999999};
    juce::Colour combo_colour{0xff303030};
    juce::Colour meter_back_colour{0xff363636};
    juce::Colour meter_low_colour{0xffa4dda5};
    juce::Colour meter_mid_colour{0xfffeb686};
    juce::Colour meter_high_colour{0xffda5c79};
    juce::Colour meter_peak_colour{0xfff7c643};
    juce::Colour recorder_colour{0xff40444b}; ///< background of the recordings row
    juce::Colour approval_colour{0xff00f498};

    juce::Font bold_7_84;
    juce::Font bold_9_52;
    juce::Font bold_10_08;
    juce::Font extra_11_1;
    juce::Font extra_11_66;
    juce::Font bold_11_76;
    juce::Font regular_12_88;
    juce::Font extra_16_1;
    juce::Font bold_16_24;
    juce::Font bold_24_64; ///< not read
    juce::Font regular_29_68;
};

/// g_layout: the shared record, made now when there is none. Message thread.
std::shared_ptr<const layout_t> get_layout();

/// A window opens: counts it and returns the record it keeps.
std::shared_ptr<const layout_t> acquire_layout();

/// A window closes: when it was the last one, g_layout is released (the record itself goes when
/// nothing keeps a copy any more).
void release_layout();

/// The number of open windows and whether g_layout holds a record (tests).
int layout_window_count();
bool layout_exists();

/// The text of the missing-typeface box for a family name.
std::string font_error_text(const std::string& family);

/// How the missing-typeface box is shown. The default shows JUCE's native box asynchronously (a
/// plug-in never runs a modal loop inside its host); the window's desktop layer or a test puts
/// its own here. An empty function restores the default. Returns the previous one (empty for the
/// default). Message thread only.
using font_alert_fn = std::function<void(const std::string& title, const std::string& text)>;
font_alert_fn set_font_alert(font_alert_fn alert);
} // namespace rc
