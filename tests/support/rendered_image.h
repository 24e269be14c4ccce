#pragma once
// Pictures that GUI tests keep in the build tree for a person to look at after a run.

#include <juce_graphics/juce_graphics.h>

#include <string>

namespace sonvia::test
{
/// Writes image as <folder>/rendered/<name>.png, replacing the picture of an earlier run.
inline void keep_rendered(const juce::Image& image, const juce::File& folder, const std::string& name)
{
    const auto rendered = folder.getChildFile("rendered");
    rendered.createDirectory();
    const auto file = rendered.getChildFile(juce::String(name) + ".png");
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat().writeImageToStream(image, out);
}
} // namespace sonvia::test
