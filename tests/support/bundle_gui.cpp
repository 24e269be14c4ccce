#include "tests/support/bundle_gui.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>
#include <link.h>

namespace sonvia::test
{
namespace
{
struct found_object_t
{
    std::string path;
    uintptr_t base = 0;
    bool found = false;
};

std::string canonical(const std::string& path)
{
    std::error_code ec;
    const auto p = std::filesystem::canonical(path, ec);
    return ec ? path : p.string();
}

// The load address of the shared object at `path` (compared after resolving links).
bool load_base(const std::string& path, uintptr_t& base)
{
    found_object_t want;
    want.path = canonical(path);
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data)
        {
            auto& w = *static_cast<found_object_t*>(data);
            // The main program and the kernel's object have no path.
            if (info->dlpi_name == nullptr || info->dlpi_name[0] != '/' || canonical(info->dlpi_name) != w.path)
                return 0;
            w.base = info->dlpi_addr;
            w.found = true;
            return 1;
        },
        &want);
    base = want.base;
    return want.found;
}

template <typename T>
bool read_at(std::ifstream& in, uint64_t offset, T* out, size_t count = 1)
{
    in.seekg(std::streamoff(offset));
    in.read(reinterpret_cast<char*>(out), std::streamsize(sizeof(T) * count));
    return bool(in);
}

// The value of `name` in the file's full symbol table (.symtab, which holds the local symbols
// too), or 0.
uint64_t symbol_value(const std::string& path, const std::string& name, juce::String& error)
{
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr header{};
    if (!read_at(in, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr))
    {
        error = "not a 64-bit ELF object: " + juce::String(path);
        return 0;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (sections.empty() || !read_at(in, header.e_shoff, sections.data(), sections.size()))
    {
        error = "no section headers in " + juce::String(path);
        return 0;
    }
    for (const auto& s : sections)
    {
        if (s.sh_type != SHT_SYMTAB || s.sh_link >= sections.size() || s.sh_entsize != sizeof(Elf64_Sym))
            continue;
        const auto& strings = sections[s.sh_link];
        std::vector<char> names(strings.sh_size + 1, '\0');
        std::vector<Elf64_Sym> symbols(s.sh_size / sizeof(Elf64_Sym));
        if (!read_at(in, strings.sh_offset, names.data(), strings.sh_size) ||
            !read_at(in, s.sh_offset, symbols.data(), symbols.size()))
            break;
        for (const auto& sym : symbols)
            if (sym.st_name < strings.sh_size && ELF64_ST_TYPE(sym.st_info) == STT_OBJECT &&
                name == &names[sym.st_name])
                return sym.st_value;
    }
    error =
        "symbol " + juce::String(name) + " not in the symbol table of " + juce::String(path) + " (a stripped build?)";
    return 0;
}
} // namespace

void* bundle_gui_t::loaded_symbol(const juce::File& binary, const std::string& mangled_name, juce::String& error)
{
    const std::string path = binary.getFullPathName().toStdString();
    uintptr_t base = 0;
    if (!load_base(path, base))
    {
        error = "not loaded: " + binary.getFullPathName();
        return nullptr;
    }
    const uint64_t value = symbol_value(path, mangled_name, error);
    return value == 0 ? nullptr : reinterpret_cast<void*>(base + value);
}

bundle_gui_t::bundle_gui_t(const juce::File& binary)
{
    // juce::Desktop::instance (the singleton's pointer) and juce::Component::currentlyFocusedComponent.
    m_desktop = static_cast<juce::Desktop**>(loaded_symbol(binary, "_ZN4juce7Desktop8instanceE", m_error));
    m_focus = static_cast<juce::Component**>(
        loaded_symbol(binary, "_ZN4juce9Component25currentlyFocusedComponentE", m_error));

    // Each copy of JUCE knows only its own empty-string constant: the test's JUCE counts
    // references on the bundle's one when it copies an empty juce::String out of a bundle's
    // component, and would write to read-only memory. That constant's page is made writable and
    // its count high enough that no release ever frees it.
    if (auto* empty = static_cast<std::atomic<int>*>(loaded_symbol(binary, "_ZN4juceL11emptyStringE", m_error)))
    {
        const long page = sysconf(_SC_PAGESIZE);
        auto* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(empty) & ~uintptr_t(page - 1));
        if (mprotect(start, size_t(page) * 2, PROT_READ | PROT_WRITE) == 0)
            empty->store(1 << 30);
        else
            m_error = "the bundle's empty string cannot be shared";
    }
    else
    {
        m_desktop = nullptr;
    }
}

juce::Component* bundle_gui_t::find_below(juce::Component& root, const juce::String& name)
{
    if (root.getName() == name)
        return &root;
    for (auto* child : root.getChildren())
        if (auto* found = find_below(*child, name))
            return found;
    return nullptr;
}

juce::Component* bundle_gui_t::find(const juce::String& name) const
{
    auto* d = desktop();
    if (d == nullptr)
        return nullptr;
    for (int i = 0; i < d->getNumComponents(); ++i)
        if (auto* window = d->getComponent(i))
            if (auto* found = find_below(*window, name))
                return found;
    return nullptr;
}
} // namespace sonvia::test
