#pragma once
// One host pass over a built bundle through the dynamic loader and the plug-in API directly,
// as a scanner does (JUCE's own hosting keeps a loaded module for the life of the process):
// load, make one instance, restore a state, wait until the instance is busy as wanted (or use
// it as a host does), remove it, unload the module. The removal and the unload are timed apart,
// as a host pays each.

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include "tests/support/thread_names.h"

namespace sonvia::test
{
/// The component's state bytes as a host hands them back.
class memory_stream_t final : public Steinberg::IBStream
{
public:
    explicit memory_stream_t(std::string bytes) : m_bytes(std::move(bytes)) {}

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID id, void** obj) override
    {
        const Steinberg::TUID unknown = INLINE_UID(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
        const Steinberg::TUID stream = INLINE_UID(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
        if (std::memcmp(id, unknown, sizeof(Steinberg::TUID)) == 0 ||
            std::memcmp(id, stream, sizeof(Steinberg::TUID)) == 0)
        {
            addRef();
            *obj = this;
            return Steinberg::kResultOk;
        }
        *obj = nullptr;
        return Steinberg::kNoInterface;
    }
    Steinberg::uint32 PLUGIN_API addRef() override { return ++m_refs; }
    Steinberg::uint32 PLUGIN_API release() override { return --m_refs; } // owned by the caller
    Steinberg::tresult PLUGIN_API read(void* buffer, Steinberg::int32 n, Steinberg::int32* done) override
    {
        const size_t count = std::min(size_t(std::max(n, 0)), m_bytes.size() - m_at);
        std::memcpy(buffer, m_bytes.data() + m_at, count);
        m_at += count;
        if (done)
            *done = Steinberg::int32(count);
        return Steinberg::kResultTrue;
    }
    Steinberg::tresult PLUGIN_API write(void*, Steinberg::int32, Steinberg::int32*) override
    {
        return Steinberg::kResultFalse;
    }
    Steinberg::tresult PLUGIN_API seek(Steinberg::int64 pos, Steinberg::int32 mode, Steinberg::int64* result) override
    {
        const Steinberg::int64 base = mode == kIBSeekSet   ? 0
                                      : mode == kIBSeekCur ? Steinberg::int64(m_at)
                                                           : Steinberg::int64(m_bytes.size());
        m_at = size_t(std::clamp<Steinberg::int64>(base + pos, 0, Steinberg::int64(m_bytes.size())));
        if (result)
            *result = Steinberg::int64(m_at);
        return Steinberg::kResultTrue;
    }
    Steinberg::tresult PLUGIN_API tell(Steinberg::int64* pos) override
    {
        if (pos)
            *pos = Steinberg::int64(m_at);
        return Steinberg::kResultTrue;
    }

private:
    std::string m_bytes;
    size_t m_at = 0;
    Steinberg::uint32 m_refs = 1;
};

inline double ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct cycle_times_t
{
    double load_ms = 0;    // load, module entry, the instance made and its state restored
    double removal_ms = 0; // the instance and the factory released
    double unload_ms = 0;  // module exit and the module closed
};

/// One pass: load `binary`, make its first class's instance, restore `state` (unless empty),
/// call `busy` until it says the instance is doing what is wanted (it returns an error text to
/// give up, "" to go on, or sets `ready`), remove the instance, unload. Returns an error text,
/// empty on success; the times are set as far as the pass got.
using busy_check_t = std::function<std::string(bool& ready)>;

/// Ready once `done` holds, and `settle` later (what it shows handed on to where it waits);
/// gives up after ten seconds with `what` and the threads running.
inline busy_check_t busy_when(std::function<bool()> done, std::string what,
                              std::chrono::milliseconds settle = std::chrono::milliseconds(20))
{
    const auto waiting = std::chrono::steady_clock::now();
    return [=](bool& ready)
    {
        if (done())
        {
            std::this_thread::sleep_for(settle);
            ready = true;
            return std::string();
        }
        if (ms_since(waiting) > 10000)
        {
            std::string error = what + "; threads:";
            for (const auto& name : thread_names())
                error += " [" + name + "]";
            return error;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return std::string();
    };
}

/// What a pass does with the instance between its state restored and its removal, as a host
/// does with it (set it up, play blocks, stop it again); returns an error text, empty on success.
using instance_use_t = std::function<std::string(Steinberg::Vst::IComponent& component)>;

/// The same pass as load_remove_unload (below), with `use` (unless empty) in place of the wait
/// for `busy`.
inline std::string load_use_remove_unload(const char* binary, const std::string& state, const instance_use_t& use,
                                          cycle_times_t& times)
{
    auto start = std::chrono::steady_clock::now();
    void* handle = dlopen(binary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return std::string("dlopen: ") + dlerror();
    using entry_fn = bool (*)(void*);
    using exit_fn = bool (*)();
    using factory_fn = Steinberg::IPluginFactory* (*)();
    const auto module_entry = reinterpret_cast<entry_fn>(dlsym(handle, "ModuleEntry"));
    const auto module_exit = reinterpret_cast<exit_fn>(dlsym(handle, "ModuleExit"));
    const auto get_factory = reinterpret_cast<factory_fn>(dlsym(handle, "GetPluginFactory"));
    if (!module_entry || !module_exit || !get_factory || !module_entry(handle))
        return "no module entry";

    std::string error;
    Steinberg::IPluginFactory* factory = get_factory();
    Steinberg::PClassInfo info{};
    Steinberg::Vst::IComponent* component = nullptr;
    const Steinberg::TUID component_iid = INLINE_UID(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
    if (factory == nullptr || factory->getClassInfo(0, &info) != Steinberg::kResultOk ||
        factory->createInstance(info.cid, component_iid, reinterpret_cast<void**>(&component)) !=
            Steinberg::kResultOk ||
        component == nullptr)
        error = "no instance";
    if (error.empty() && !state.empty())
    {
        memory_stream_t stream(state);
        if (component->setState(&stream) != Steinberg::kResultTrue)
            error = "state refused";
    }
    times.load_ms = ms_since(start);
    if (error.empty() && use)
        error = use(*component);

    start = std::chrono::steady_clock::now();
    if (component)
        component->release();
    if (factory)
        factory->release();
    times.removal_ms = ms_since(start);

    start = std::chrono::steady_clock::now();
    module_exit();
    dlclose(handle);
    times.unload_ms = ms_since(start);
    if (error.empty() && dlopen(binary, RTLD_NOW | RTLD_NOLOAD) != nullptr)
        error = "the bundle stayed loaded";
    return error;
}

inline std::string load_remove_unload(const char* binary, const std::string& state, const busy_check_t& busy,
                                      cycle_times_t& times)
{
    const auto wait = [&](Steinberg::Vst::IComponent&)
    {
        std::string error;
        for (bool ready = false; error.empty() && !ready;)
            error = busy ? busy(ready) : (ready = true, "");
        return error;
    };
    return load_use_remove_unload(binary, state, wait, times);
}
} // namespace sonvia::test
