#pragma once
// Timed tags carried through a decoder.
//
// Control messages that belong to a point of the audio stream (a sync time, a
// clock reset, a video record) arrive on the network thread long before that
// point is played. The decoder queues each one as a tag stamped with its write
// position and hands it back when playback passes that position, with the
// tag's frame offset in the block that reached it. A tag that playback jumps
// over, or that a reset or a decoder replacement throws away, comes back once
// as skipped.

#include <cstdint>

/// What a tag carries in `value`.
enum decoder_tag_class_t : uint16_t
{
    decoder_tag_reset = 0,         ///< 0; pushed by every decoder reset
    decoder_tag_sync = 1,          ///< bits of a double: the sender's sync time in seconds
    decoder_tag_clock_reset = 2,   ///< 1, plus 256 when the sender's transport plays
    decoder_tag_video_message = 3, ///< pool index of a video record holding a JSON message
    decoder_tag_video_packet = 4,  ///< pool index of a video record holding packet bytes
};

/// Number of tag classes; bit k of a decoder's `enabled_tags` accepts class k.
constexpr uint32_t c_decoder_tag_classes = 5;
constexpr uint32_t c_decoder_all_tags = (1u << c_decoder_tag_classes) - 1; // 0x1f

constexpr uint16_t c_decoder_tag_skipped = 0x1;

struct decoder_tag_t
{
    uint16_t tag_class = 0; ///< a decoder_tag_class_t value
    uint16_t flags = 0;     ///< c_decoder_tag_skipped; 0 while queued
    uint32_t offset = 0;    ///< frame offset in the block whose pull reached the tag; 0 when skipped or queued
    uint64_t value = 0;
    uint64_t position = 0; ///< the decoder's write position when the tag was pushed

    bool skipped() const { return (flags & c_decoder_tag_skipped) != 0; }
};
