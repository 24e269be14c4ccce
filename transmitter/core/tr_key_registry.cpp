/*
 * Maps numeric keys to processor pointers, so that a late reply can learn whether its processor is
 * still registered. The functions share one map and one counter under a single mutex, and the map
 * does not own the processors. One processor may hold several keys at once, which is why erase_all
 * walks the whole map.
 */
#include "transmitter/core/tr_key_registry.h"

#include <map>
#include <mutex>

namespace
{
std::map<uint64_t, base_tr_processor_t*> sKey2PointerTRProc;
std::mutex sKey2PointerTRProcMx;
uint64_t sLastKeyTRProc = 0; // guarded by sKey2PointerTRProcMx
} // namespace

namespace tr_key_registry
{
uint64_t add(base_tr_processor_t* p)
{
    std::lock_guard<std::mutex> lock(sKey2PointerTRProcMx);
    // Incrementing before use makes the first key 1.
    const uint64_t key = ++sLastKeyTRProc;
    sKey2PointerTRProc[key] = p;
    return key;
}

base_tr_processor_t* take(uint64_t key)
{
    std::lock_guard<std::mutex> lock(sKey2PointerTRProcMx);
    const auto it = sKey2PointerTRProc.find(key);
    if (it == sKey2PointerTRProc.end())
        return nullptr;
    base_tr_processor_t* p = it->second;
    sKey2PointerTRProc.erase(it);
    return p;
}

base_tr_processor_t* find(uint64_t key)
{
    std::lock_guard<std::mutex> lock(sKey2PointerTRProcMx);
    const auto it = sKey2PointerTRProc.find(key);
    return it == sKey2PointerTRProc.end() ? nullptr : it->second;
}

size_t erase_all(const base_tr_processor_t* p)
{
    std::lock_guard<std::mutex> lock(sKey2PointerTRProcMx);
    size_t n = 0;
    for (auto it = sKey2PointerTRProc.begin(); it != sKey2PointerTRProc.end();)
    {
        if (it->second == p)
        {
            // erase returns the following entry, so only the other branch advances the iterator.
            it = sKey2PointerTRProc.erase(it);
            ++n;
        }
        else
            ++it;
    }
    return n;
}
} // namespace tr_key_registry
