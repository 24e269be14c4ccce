#pragma once
// no_denormals_t: flushes denormal floats to zero for the life of the object (an audio
// block), as juce::ScopedNoDenormals does, but inline and without touching the control
// register when the host already runs with the flags set, which most do. A block that
// starts with cold caches then runs no out-of-line code and no register write for it.

#if defined(__SSE__)
#include <xmmintrin.h>

class no_denormals_t
{
public:
    no_denormals_t() noexcept : saved(_mm_getcsr())
    {
        if ((saved & c_flags) != c_flags)
            _mm_setcsr(saved | c_flags);
    }
    ~no_denormals_t()
    {
        if ((saved & c_flags) != c_flags)
            _mm_setcsr(saved);
    }
    no_denormals_t(const no_denormals_t&) = delete;
    no_denormals_t& operator=(const no_denormals_t&) = delete;

private:
    static constexpr unsigned c_flags = 0x8040; ///< flush-to-zero and denormals-are-zero
    const unsigned saved;
};
#else
#include <juce_audio_basics/juce_audio_basics.h>

class no_denormals_t
{
    juce::ScopedNoDenormals scoped;
};
#endif
