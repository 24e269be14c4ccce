/*
 * Replaces the C allocator's entry points for the whole process and passes each call on to glibc's
 * own implementation. Between start() and stop(), each wrapper first notes its caller's return
 * address in a thread-local record, so the two must run on the same thread. Addresses become
 * object names only after counting has ended, which keeps the recording path free of allocations.
 */
#include "tests/support/alloc_counter.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

extern "C"
{
    void* __libc_malloc(size_t size);
    void* __libc_calloc(size_t count, size_t size);
    void* __libc_realloc(void* ptr, size_t size);
    void* __libc_memalign(size_t alignment, size_t size);
    void __libc_free(void* ptr);
}

namespace
{
constexpr int c_max_records = 4096;

struct counter_state_t
{
    bool counting;
    int count;
    void* callers[c_max_records];
    int free_count;
    void* free_callers[c_max_records];
};

// The initial-exec model reads the record at a fixed thread offset; lazily allocated thread
// storage could call malloc from inside malloc.
__attribute__((tls_model("initial-exec"))) thread_local counter_state_t t_state;

inline void record(void* caller)
{
    counter_state_t& s = t_state;
    if (!s.counting)
        return;
    // Past the cap only the count grows: 4100 allocations keep 4096 addresses, and names() fills
    // the last four with "?".
    if (s.count < c_max_records)
        s.callers[s.count] = caller;
    ++s.count;
}

inline void record_free(void* caller)
{
    counter_state_t& s = t_state;
    if (!s.counting)
        return;
    if (s.free_count < c_max_records)
        s.free_callers[s.free_count] = caller;
    ++s.free_count;
}

std::vector<std::string> names(void* const* callers, int count)
{
    const int n = count < c_max_records ? count : c_max_records;
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
    {
        Dl_info info{};
        const bool found = dladdr(callers[i], &info) != 0 && info.dli_fname;
        out.push_back(found ? info.dli_fname : "?");
    }
    for (int i = n; i < count; ++i)
        out.push_back("?");
    return out;
}
} // namespace

#define SONVIA_EXPORT extern "C" __attribute__((visibility("default")))

SONVIA_EXPORT void* malloc(size_t size)
{
    record(__builtin_return_address(0));
    return __libc_malloc(size);
}

SONVIA_EXPORT void* calloc(size_t count, size_t size)
{
    record(__builtin_return_address(0));
    return __libc_calloc(count, size);
}

SONVIA_EXPORT void* realloc(void* ptr, size_t size)
{
    record(__builtin_return_address(0));
    return __libc_realloc(ptr, size);
}

SONVIA_EXPORT void free(void* ptr)
{
    // Freeing null does nothing, so it is not counted.
    if (ptr)
        record_free(__builtin_return_address(0));
    __libc_free(ptr);
}

SONVIA_EXPORT int posix_memalign(void** out, size_t alignment, size_t size)
{
    record(__builtin_return_address(0));
    void* p = __libc_memalign(alignment, size);
    // The error is the return value, and *out stays untouched on failure.
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

SONVIA_EXPORT void* aligned_alloc(size_t alignment, size_t size)
{
    record(__builtin_return_address(0));
    return __libc_memalign(alignment, size);
}

SONVIA_EXPORT void* memalign(size_t alignment, size_t size)
{
    record(__builtin_return_address(0));
    return __libc_memalign(alignment, size);
}

namespace alloc_counter
{
void start()
{
    t_state.count = 0;
    t_state.free_count = 0;
    t_state.counting = true;
}

std::vector<std::string> stop()
{
    // Must come before names(), whose vector and strings allocate and would otherwise be counted
    // too.
    t_state.counting = false;
    return names(t_state.callers, t_state.count);
}

std::vector<std::string> frees()
{
    return names(t_state.free_callers, t_state.free_count);
}
} // namespace alloc_counter
