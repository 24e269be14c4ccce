#pragma once
// The typefaces the windows are designed with, carried inside the plug-in.
//
// The windows ask for "Avenir" (styles "Regular" and "Black") and "Arial Unicode MS", which a
// Linux system does not have. The bundle embeds free fonts with the same roles, renamed to those
// family names, and registers them with JUCE's font list, so that juce::Font finds them by name
// and the windows' font check sees them: Liberation Sans Narrow Regular and Bold for the first,
// DejaVu Sans Condensed with its wide character coverage (the menus' command-key sign) for the
// second. They are chosen by width: at the windows' point sizes the widest captions fit their
// fixed boxes (a drop-down 92 pixels wide holds "Binaural/Stereo (Ch 1-2)" squeezed to no less
// than gui::c_min_text_scale, and the panels' notes keep to their lines), which wider faces such
// as Lato and DejaVu Sans do not.

#include <string>
#include <vector>

namespace gui
{
/// Family and style names the kit registers.
constexpr const char* c_kit_normal_family = "Avenir";
constexpr const char* c_kit_extra_family = "Arial Unicode MS";
constexpr const char* c_kit_regular_style = "Regular";
constexpr const char* c_kit_black_style = "Black";

/// Registers the embedded typefaces unless JUCE's font list already has every family and style
/// of the kit (registered before, or the system's own). A family and style that the system
/// already has is left to the system's font. The renamed files go to a private folder of ours
/// under the user's cache folder ($XDG_CACHE_HOME or ~/.cache, "com.kestrova.sonvia/fonts"),
/// written only when their content changed (to a temporary file, then renamed into place), and
/// that folder is added to JUCE's font list.
/// Returns false (and logs) when the folder cannot be written. Message thread only; call it
/// before the first font of a window is made.
bool register_kit_fonts();

/// As register_kit_fonts, with the folder given (tests use a temporary one).
bool register_kit_fonts_in(const std::string& folder);

/// Whether JUCE's font list has every family and style of the kit now.
bool kit_fonts_known();

/// The family names JUCE knows now, each once (the system's and the registered ones).
std::vector<std::string> known_font_families();
} // namespace gui
