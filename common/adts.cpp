/*
 * Maps an output rate to its table index, and packs index, channel configuration and frame length
 * into a seven-byte header, keeping no state between calls.
 */
#include "common/adts.h"

#include <stdexcept>
#include <string>

int adts_sample_rate(double sample_rate)
{
    const int64_t rate = static_cast<int64_t>(sample_rate);
    switch (rate)
    {
    case 96000:
        return 0;
    case 88200:
        return 1;
    case 48000:
        return 3;
    case 44100:
        return 4;
    case 22050:
        return 7;
    default:
        throw std::runtime_error("adts_sample_rate - cannot map sample rate to AAC ADTS value. Sample Rate is: " +
                                 std::to_string(rate));
    }
}

void adts_write_header(uint8_t* dst, int payload_bytes, int sampling_index, int channel_config)
{
    // The masks keep each value within its bit field, so no high bits spill into a neighbour.
    const unsigned length = static_cast<unsigned>(payload_bytes + c_adts_header_bytes) & 0x1fff;
    const unsigned index = static_cast<unsigned>(sampling_index) & 0xf;
    const unsigned config = static_cast<unsigned>(channel_config) & 0x7;
    dst[0] = 0xff;
    dst[1] = 0xf1;
    dst[2] = static_cast<uint8_t>((index << 2) | (config >> 2));
    dst[3] = static_cast<uint8_t>(((config & 0x3) << 6) | (length >> 11));
    // For a 400-byte payload, length is 407: byte 4 gets 407 >> 3 = 50, byte 5 gets 7 << 5 = 0xe0.
    dst[4] = static_cast<uint8_t>((length >> 3) & 0xff);
    dst[5] = static_cast<uint8_t>((length & 0x7) << 5);
    dst[6] = 0x00;
}
