/*
 * Checks that a WAV or RF64 file can be played and converts its sample bytes to floats. check_take
 * walks the chunks through the caller's read function, hands the fmt chunk to check_fmt, and works
 * out where the samples start and how many whole frames there are. decode_take_frames then relies
 * on that format, so it must only be given one that check_take accepted with an empty reason.
 * Nothing is kept between calls.
 */
#include "receiver/recorder/take_format.h"

#include <algorithm>
#include <cstring>

namespace
{
constexpr uint16_t c_tag_pcm = 1;
constexpr uint16_t c_tag_float = 3;
constexpr uint16_t c_tag_extensible = 0xFFFE;
/// The sub-format GUID of WAVE_FORMAT_EXTENSIBLE after its first two bytes (the format tag).
constexpr uint8_t c_subformat_tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                          0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
/// An RF64 chunk size that stands for "see ds64".
constexpr uint32_t c_size_in_ds64 = 0xFFFFFFFF;

uint16_t u16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t u32(const uint8_t* p)
{
    // Each byte is widened to unsigned before its shift: as a plain int, a top byte of 0x80 or
    // more would overflow at << 24. Building the value from bytes also works at any address and on
    // any host byte order.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t u64(const uint8_t* p)
{
    return uint64_t(u32(p)) | uint64_t(u32(p + 4)) << 32;
}

bool is_id(const uint8_t* p, const char* id)
{
    return std::memcmp(p, id, 4) == 0;
}

/// A chunk id for the log: its printable characters, '?' for the rest.
std::string id_text(const uint8_t* p)
{
    std::string text = "\"";
    for (int i = 0; i < 4; ++i)
        text += p[i] >= 0x20 && p[i] < 0x7f ? char(p[i]) : '?';
    return text + "\"";
}

/// The fmt chunk's first `size` bytes (at most 40 read) into `format`; empty when playable.
std::string check_fmt(const uint8_t* f, int64_t size, take_format_t& format)
{
    if (size < 16)
        return "fmt chunk shorter than 16 bytes";
    uint16_t tag = u16(f);
    const int channels = u16(f + 2);
    const uint32_t rate = u32(f + 4);
    const int block_align = u16(f + 12);
    const int bits = u16(f + 14);
    if (tag == c_tag_extensible)
    {
        // An extensible chunk has 24 bytes after the basic 16: the extension's size, which must be
        // at least 22, then those 22 bytes.
        if (size < 40 || u16(f + 16) < 22)
            return "extensible fmt chunk shorter than 40 bytes";
        if (std::memcmp(f + 26, c_subformat_tail, sizeof c_subformat_tail) != 0)
            return "unknown extensible sub-format";
        if (u16(f + 18) > bits)
            return "more valid bits than bits per sample";
        // The real format tag is in the sub-format's first two bytes. Putting it in tag lets the
        // checks below treat extensible and plain files alike.
        tag = u16(f + 24);
    }
    if (tag == c_tag_pcm)
    {
        if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
            return std::to_string(bits) + "-bit integer samples (8, 16, 24 or 32 play)";
    }
    else if (tag == c_tag_float)
    {
        if (bits != 32)
            return "float format with " + std::to_string(bits) + "-bit samples (32 play)";
    }
    else
        return "format tag " + std::to_string(tag) + " (only PCM and float play)";
    if (channels < 1 || channels > c_take_max_channels)
        return std::to_string(channels) + " channels (1 to " + std::to_string(c_take_max_channels) + " play)";
    if (rate < (uint32_t)c_take_min_rate || rate > (uint32_t)c_take_max_rate)
        return std::to_string(rate) + " Hz (" + std::to_string(c_take_min_rate) + " to " +
               std::to_string(c_take_max_rate) + " play)";
    // Samples must be packed without padding, since decoding finds each channel by bits / 8: 2
    // channels of 24 bits need a block align of 6.
    if (block_align != channels * bits / 8)
        return "block align " + std::to_string(block_align) + " for " + std::to_string(channels) + " channels of " +
               std::to_string(bits) + " bits";
    // Filled only after all checks pass. From here frame_bytes is at least 1, so check_take can
    // divide by it.
    format.channels = channels;
    format.rate = (int)rate;
    format.bits = bits;
    format.is_float = tag == c_tag_float;
    format.frame_bytes = block_align;
    return {};
}
} // namespace

std::string check_take(const take_read_t& read, int64_t file_size, take_format_t& format)
{
    format = take_format_t{};
    uint8_t head[12];
    if (file_size < 12 || read(0, head, 12) != 12)
        return "shorter than a WAV header";
    const bool rf64 = is_id(head, "RF64");
    if ((!rf64 && !is_id(head, "RIFF")) || !is_id(head + 8, "WAVE"))
        return "not a RIFF WAVE file";

    bool have_fmt = false;
    bool have_data = false;
    bool have_ds64 = false;
    uint64_t ds64_data = 0;
    int64_t data_bytes = 0;
    int64_t at = 12;
    // fmt and data may come in either order, and the walk stops once both are found, so chunks
    // after them are not looked at.
    for (int chunks = 0; !(have_fmt && have_data); ++chunks)
    {
        if (chunks == c_take_max_chunks)
            return "more than " + std::to_string(c_take_max_chunks) + " chunks before its samples";
        uint8_t chunk[8];
        // Also keeps room below from going negative: at least the 8 header bytes lie between at
        // and the file's end.
        if (at > file_size - 8 || read(at, chunk, 8) != 8)
            return have_fmt ? "no data chunk" : "no fmt chunk before the end of the file";
        const uint32_t size32 = u32(chunk + 4);
        const int64_t body = at + 8;
        const int64_t room = file_size - body;
        if (is_id(chunk, "data"))
        {
            if (have_data)
                return "two data chunks";
            uint64_t claimed = size32;
            if (rf64 && size32 == c_size_in_ds64)
            {
                if (!have_ds64)
                    return "RF64 data chunk without a ds64 chunk";
                claimed = ds64_data;
            }
            have_data = true;
            format.data_offset = body;
            // A size larger than the file is cut to what is there: 1000 bytes claimed with 600
            // left gives 600.
            data_bytes = (int64_t)std::min<uint64_t>(claimed, (uint64_t)room);
            if (claimed >= (uint64_t)room)
                break; // the samples run to the end of the file: no chunk follows them
            // Reached when the samples end before the file does; the walk goes on in case fmt
            // comes later. Chunks start at even offsets, so an odd size is followed by a pad byte:
            // 5 bytes take up 6.
            at = body + (int64_t)claimed + (int64_t)(claimed & 1);
            continue;
        }
        // Sizes a ds64 table gives other chunks are not taken: such a chunk claims 4 GiB.
        const int64_t size = size32;
        // Unlike data, which is shortened, another chunk that does not fit ends the check.
        if (size > room)
            return id_text(chunk) + " chunk runs past the end of the file";
        if (is_id(chunk, "ds64"))
        {
            // ds64 must be the first chunk of an RF64 file, so its size is known before any data
            // chunk needs it.
            if (!rf64 || chunks != 0)
                return "ds64 chunk out of place";
            if (size < 28)
                return "ds64 chunk shorter than 28 bytes";
            uint8_t ds64[28];
            if (read(body, ds64, 28) != 28)
                return "ds64 chunk unreadable";
            // The 64-bit data size follows the 8-byte RIFF size.
            ds64_data = u64(ds64 + 8);
            have_ds64 = true;
        }
        else if (is_id(chunk, "fmt "))
        {
            if (have_fmt)
                return "two fmt chunks";
            uint8_t fmt[40] = {};
            // A longer fmt chunk is allowed, but only its first 40 bytes are read; the step to the
            // next chunk still uses the full size.
            const int64_t want = std::min<int64_t>(size, 40);
            if (read(body, fmt, want) != want)
                return "fmt chunk unreadable";
            const std::string reason = check_fmt(fmt, size, format);
            if (!reason.empty())
                return reason;
            have_fmt = true;
        }
        at = body + size + (size & 1);
    }
    // Needed for the break above, which can leave the loop with data found but no fmt.
    if (!have_fmt)
        return "no fmt chunk before the end of the file";
    // A trailing part of a frame is left out: 1003 bytes of 4-byte frames give 250 frames.
    format.frames = data_bytes / format.frame_bytes;
    if (format.frames < 1)
        return "no whole frame of samples";
    return {};
}

void decode_take_frames(const take_format_t& format, const uint8_t* bytes, int frames, float* const* out) noexcept
{
    const int channels = format.channels;
    const int step = format.bits / 8;
    for (int ch = 0; ch < channels; ++ch)
    {
        // Channels are interleaved, so each starts at its own sample and steps by a whole frame:
        // in 16-bit stereo, channel 1 reads bytes 2, 6, 10 and so on.
        const uint8_t* p = bytes + ch * step;
        float* const dst = out[ch];
        if (format.is_float)
        {
            for (int i = 0; i < frames; ++i, p += format.frame_bytes)
            {
                float v;
                // Copied because p need not be aligned for a float.
                std::memcpy(&v, p, sizeof v);
                dst[i] = bounded_sample(v);
            }
            continue;
        }
        switch (format.bits)
        {
        case 8:
            // 8-bit WAV samples are unsigned with silence at 128: 0 gives -1.0 and 255 gives
            // 0.9921875.
            for (int i = 0; i < frames; ++i, p += format.frame_bytes)
                dst[i] = float(int(p[0]) - 128) * (1.0f / 128.0f);
            break;
        case 16:
            for (int i = 0; i < frames; ++i, p += format.frame_bytes)
                dst[i] = float(int16_t(u16(p))) * (1.0f / 32768.0f);
            break;
        case 24:
            // The three bytes go into the top of a 32-bit word, so the sample's sign bit becomes
            // the word's and no separate sign extension is needed: 0x800000 gives -1.0.
            for (int i = 0; i < frames; ++i, p += format.frame_bytes)
                dst[i] = float(int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24)) *
                         (1.0f / 2147483648.0f);
            break;
        // Only 32-bit integers are left here, as check_fmt refuses other sizes. The largest value
        // rounds up to exactly 1.0 as a float.
        default:
            for (int i = 0; i < frames; ++i, p += format.frame_bytes)
                dst[i] = float(int32_t(u32(p))) * (1.0f / 2147483648.0f);
            break;
        }
    }
}
