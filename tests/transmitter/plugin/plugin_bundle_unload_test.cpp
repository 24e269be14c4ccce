// A host that unloads and loads the bundle again, many times over, must not
// collect its log files' descriptors. The bundle is opened and closed with the
// dynamic loader directly, as a DAW's scanner does (JUCE's own hosting keeps a
// loaded module for the life of the process).

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <pluginterfaces/base/ipluginbase.h>

#include "tests/support/tr_temp_home.h"

namespace
{
// Descriptors of this process open on files inside `dir`.
int open_fds_in(const std::filesystem::path& dir)
{
    int n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec))
    {
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string().rfind(dir.string(), 0) == 0)
            ++n;
    }
    return n;
}

// One scanner pass: load, create and release one instance, unload.
// Returns false when a step fails.
bool load_create_unload(const char* binary)
{
    void* handle = dlopen(binary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return false;
    using entry_fn = bool (*)(void*);
    using exit_fn = bool (*)();
    using factory_fn = Steinberg::IPluginFactory* (*)();
    const auto module_entry = reinterpret_cast<entry_fn>(dlsym(handle, "ModuleEntry"));
    const auto module_exit = reinterpret_cast<exit_fn>(dlsym(handle, "ModuleExit"));
    const auto get_factory = reinterpret_cast<factory_fn>(dlsym(handle, "GetPluginFactory"));
    bool ok = module_entry && module_exit && get_factory && module_entry(handle);
    if (ok)
    {
        Steinberg::IPluginFactory* factory = get_factory();
        Steinberg::PClassInfo info{};
        ok = factory != nullptr && factory->getClassInfo(0, &info) == Steinberg::kResultOk;
        if (ok)
        {
            // Any interface will do: creating the object builds the processor.
            const Steinberg::TUID unknown_iid = INLINE_UID(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
            Steinberg::FUnknown* object = nullptr;
            ok = factory->createInstance(info.cid, unknown_iid, reinterpret_cast<void**>(&object)) ==
                     Steinberg::kResultOk &&
                 object != nullptr;
            if (object)
                object->release();
        }
        if (factory)
            factory->release();
        module_exit();
    }
    dlclose(handle);
    return ok;
}
} // namespace

TEST(plugin_bundle_unload, each_unload_closes_the_log_file)
{
    tr_temp_home_t home;
    setenv("XDG_STATE_HOME", (home.path / "state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home.path.c_str(), 1);
    const auto log_dir = home.path / "state";

    for (int i = 0; i < 10; ++i)
    {
        ASSERT_TRUE(load_create_unload(SONVIA_FX_BINARY)) << "pass " << i;
        // Only meaningful when the module really went away.
        ASSERT_EQ(dlopen(SONVIA_FX_BINARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the bundle stayed loaded";
    }
    EXPECT_FALSE(std::filesystem::is_empty(log_dir / "com.kestrova.sonvia")); // the instances did log
    EXPECT_EQ(open_fds_in(log_dir), 0);
    unsetenv("XDG_STATE_HOME");
    unsetenv("XDG_RUNTIME_DIR");
}
