#include "gui_components/fonts/kit_fonts.h"

#include "common/logger.h"
#include "gui_components/fonts/font_rename.h"

#include "kit_font_data.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <cstring>

namespace gui
{
namespace
{
struct embedded_face
{
    const char* data;
    int size;
    const char* family;
    const char* style;
    const char* file_name;
};

const embedded_face c_faces[] = {
    {KitFontData::LiberationSansNarrowRegular_ttf, KitFontData::LiberationSansNarrowRegular_ttfSize,
     c_kit_normal_family, c_kit_regular_style, "Avenir-Regular.ttf"},
    {KitFontData::LiberationSansNarrowBold_ttf, KitFontData::LiberationSansNarrowBold_ttfSize, c_kit_normal_family,
     c_kit_black_style, "Avenir-Black.ttf"},
    {KitFontData::DejaVuSansCondensed_ttf, KitFontData::DejaVuSansCondensed_ttfSize, c_kit_extra_family,
     c_kit_regular_style, "ArialUnicodeMS-Regular.ttf"},
};

std::string default_folder()
{
    juce::File base;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
        base = juce::File(xdg);
    else
        base = juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile(".cache");
    return base.getChildFile("com.kestrova.sonvia").getChildFile("fonts").getFullPathName().toStdString();
}

bool system_has(const juce::String& family, const juce::String& style)
{
    return juce::Font::findAllTypefaceStyles(family).contains(style, true);
}

/// Writes bytes to file unless it already holds exactly them.
bool write_if_changed(const juce::File& file, const std::vector<uint8_t>& bytes)
{
    if (file.existsAsFile() && file.getSize() == static_cast<juce::int64>(bytes.size()))
    {
        juce::MemoryBlock current;
        if (file.loadFileAsData(current) && current.getSize() == bytes.size() &&
            std::memcmp(current.getData(), bytes.data(), bytes.size()) == 0)
            return true;
    }
    juce::TemporaryFile temp(file);
    if (!temp.getFile().replaceWithData(bytes.data(), bytes.size()))
        return false;
    return temp.overwriteTargetFileWithTemporary();
}
} // namespace

bool register_kit_fonts_in(const std::string& folder_path)
{
    const juce::File folder(folder_path);
    if (!folder.createDirectory())
    {
        lgr_err(lgr_area_ui, "register_kit_fonts - cannot create the font folder %s\n", folder_path.c_str());
        return false;
    }
    bool written = false;
    for (const auto& face : c_faces)
    {
        if (system_has(face.family, face.style))
            continue;
        const auto bytes = rename_font_family(face.data, static_cast<size_t>(face.size), face.family, face.style);
        const auto file = folder.getChildFile(face.file_name);
        if (bytes.empty() || !write_if_changed(file, bytes))
        {
            lgr_err(lgr_area_ui, "register_kit_fonts - cannot write %s\n", file.getFullPathName().toRawUTF8());
            return false;
        }
        written = true;
    }
    if (written)
    {
        juce::Typeface::scanFolderForFonts(folder);
        // Fonts asked for before this point may have been resolved to a fallback face.
        juce::Typeface::clearTypefaceCache();
    }
    lgr_dbg(lgr_area_ui, "register_kit_fonts - fonts registered from %s\n", folder_path.c_str());
    return true;
}

bool register_kit_fonts()
{
    // Looked at every time, not once per process: the framework's font list can forget the
    // registered faces while this code stays loaded (a host that shuts the plug-in's framework
    // down and starts it again without unloading the module), and the cached files can be
    // removed meanwhile. Known families cost nothing more than this look.
    if (kit_fonts_known())
        return true;
    return register_kit_fonts_in(default_folder());
}

bool kit_fonts_known()
{
    for (const auto& face : c_faces)
        if (!system_has(face.family, face.style))
            return false;
    return true;
}

std::vector<std::string> known_font_families()
{
    std::vector<std::string> names;
    for (const auto& name : juce::Font::findAllTypefaceNames())
        names.push_back(name.toStdString());
    return names;
}
} // namespace gui
