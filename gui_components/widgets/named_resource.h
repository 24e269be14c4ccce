#pragma once
// The bundle's table of embedded images, as the kit's loaders see it.
//
// Each plug-in bundle links exactly one table (resources/transmitter or resources/receiver),
// generated at build time by JUCE's resource generator into the namespace BinaryData; the kit
// only declares its lookup and never knows which table it gets.

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>

namespace BinaryData
{
/// The bytes of the named resource and their length in size_out; null and 0 for a null, empty
/// or unknown name. Defined by the generated table the binary links.
const char* getNamedResource(const char* resourceNameUTF8, int& dataSizeInBytes);
} // namespace BinaryData

namespace gui
{
/// A drawable made from the named resource. A name missing from the table logs and throws the
/// kit's error (helper::report_misuse) with owner_message + name + " is wrong."; owner_message names
/// the loader, e.g. "image_t::add_image - file_name:". Data that is no image gives null.
std::unique_ptr<juce::Drawable> load_named_drawable(const char* name, const char* owner_message);
} // namespace gui
