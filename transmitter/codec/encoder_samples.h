#pragma once
// Small helpers the encoders share for reading host blocks.

#include <cstdint>
#include <cstring>
#include <vector>

namespace encoder_samples
{
/// A non-finite sample (NaN, +-inf) becomes 0: integer conversion of such a
/// value is undefined, and a codec fed one can fail or carry it in its state.
/// Integer masking rather than a branch, so that sample loops vectorise.
inline float finite_or_zero(float x)
{
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const uint32_t finite = (bits & 0x7f800000u) != 0x7f800000u; // exponent not all ones
    bits &= 0u - finite;
    std::memcpy(&x, &bits, sizeof bits);
    return x;
}

/// Per-block channel pointers that read silence where the host gives none.
/// Sized at construction; point_at allocates nothing.
class channel_view_t
{
public:
    channel_view_t(int channels, int max_frames)
        : zeros(static_cast<size_t>(max_frames > 0 ? max_frames : 1), 0.0f),
          ptrs(static_cast<size_t>(channels > 0 ? channels : 0), nullptr)
    {
    }

    /// Pointers to frames [offset, offset + frames) of each channel; frames
    /// must not exceed max_frames.
    float const* const* point_at(float const* const* channels, int offset)
    {
        for (size_t c = 0; c < ptrs.size(); ++c)
        {
            float const* src = channels ? channels[c] : nullptr;
            ptrs[c] = src ? src + offset : zeros.data();
        }
        return ptrs.data();
    }

    int max_frames() const { return static_cast<int>(zeros.size()); }

private:
    std::vector<float> zeros;
    std::vector<float const*> ptrs;
};
} // namespace encoder_samples
