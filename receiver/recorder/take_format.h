#pragma once
// Which WAV files the player plays, and how their samples become floats.
//
// A take is a RIFF (or RF64) WAVE file with a "fmt " chunk and a "data" chunk. The check reads
// the chunk headers from the file's start until it has both, and nothing else: any other chunk
// (LIST, bext, iXML, cue, ...) is skipped by its size and never read, since playing needs none
// of them. Its work is bounded whatever the file holds: at most c_take_max_chunks chunk headers.
//
// A file is refused when:
// - a chunk before the samples (fmt, ds64, any metadata) runs past the end of the file, or the
//   header ends before both fmt and data were found;
// - fmt is not integer PCM of 8, 16, 24 or 32 bits or 32-bit float (plain or
//   WAVE_FORMAT_EXTENSIBLE), its block alignment is not channels x bytes per sample, or its
//   channels or rate lie outside the bounds below;
// - the file holds no whole frame of samples.
// The samples are the whole frames of what the data chunk claims that the file really holds:
// a file cut inside its data (a failed copy) plays what it holds, and a take cut by a crash,
// which holds samples past what its header names, plays what the header names. Sizes the
// RIFF or ds64 header claim for the whole file are not used.

#include <cstdint>
#include <functional>
#include <string>

#include "receiver/codec/sample_bound.h"

/// Channels and rates the player takes: every take the recorder writes (1..16 channels at the
/// rates the receiver plays into a host) and common multichannel files.
constexpr int c_take_max_channels = 64;
constexpr int c_take_min_rate = 8000;
constexpr int c_take_max_rate = 768000;
/// Chunk headers read before giving up on finding fmt and data.
constexpr int c_take_max_chunks = 256;
/// Decoded samples never leave [-c_take_max_level, c_take_max_level]: the stream's decoders'
/// bound, so a take plays no louder than a stream may.
constexpr float c_take_max_level = c_max_decoded_sample;

/// A take that passed the check.
struct take_format_t
{
    int channels = 0;
    int rate = 0; ///< Hz
    int bits = 0; ///< 8 (unsigned), 16, 24 or 32
    bool is_float = false;
    int frame_bytes = 0;     ///< channels x bits / 8
    int64_t data_offset = 0; ///< where the first frame starts in the file
    int64_t frames = 0;      ///< whole frames both claimed and held; at least 1
};

/// Reads up to `bytes` bytes at `offset` of the file into `into`; returns how many it read.
using take_read_t = std::function<int64_t(int64_t offset, void* into, int64_t bytes)>;

/// Checks the header of a file of `file_size` bytes read through `read`. Returns an empty text
/// and fills `format` when the file plays, otherwise the reason it does not.
std::string check_take(const take_read_t& read, int64_t file_size, take_format_t& format);

/// Converts `frames` frames of `format` at `bytes` into out[ch][0..frames) for every channel of
/// the format. Float samples that are not finite become 0; all are kept within
/// +-c_take_max_level.
void decode_take_frames(const take_format_t& format, const uint8_t* bytes, int frames, float* const* out) noexcept;
