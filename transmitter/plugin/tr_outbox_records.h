#pragma once
// The records the transmitter's audio callback writes into its outbox and the
// sender thread turns into messages. Plain values only: the audio thread
// copies them in with memcpy, the sender thread reads them back the same way.

#include <cstdint>

namespace tr_rec
{
enum kind_e : uint32_t
{
    k_transport = 1,    ///< transport_t -> "p2s_transport"
    k_clock_rst = 2,    ///< clock_rst_t -> "p2s_clock_rst_time"
    k_clock = 3,        ///< clock_t -> "p2s_clock"
    k_sync = 4,         ///< sync_t -> "p2s_sync"
    k_packet = 5,       ///< encoded packet bytes -> one binary message
    k_last_packet = 6,  ///< the block's last packet (its send outcome is logged)
    k_raw_channel = 7,  ///< one channel's floats -> one binary message
    k_midi = 8,         ///< midi_t + the event's bytes -> "p2s_midi"
    k_slow_warning = 9, ///< congestion: warn the owner and log
    k_format = 10,      ///< the stream format changed: the sender commits it (builds the encoder)
};

struct transport_t
{
    double position = 0.0;
    uint8_t started = 0;
};

struct clock_rst_t
{
    int64_t smp = 0;
    int64_t sec = 0;
    int64_t nsec = 0;
    double sample_rate = 0.0;
    uint8_t is_playing = 0;
};

struct clock_t
{
    int64_t smp = 0;
    int64_t bs = 0;
    int64_t sec = 0;
    int64_t nsec = 0;
};

struct sync_t
{
    double seconds = 0.0;
    double ppq = 0.0;
    double edit_origin = 0.0;
    int32_t frame_base = 0;
    uint8_t has_ppq = 0;
    uint8_t has_edit_origin = 0;
    uint8_t has_frame_rate = 0;
    uint8_t drop_frame = 0;
    uint8_t pull_down = 0;
};

struct midi_t
{
    int64_t sec = 0;
    int64_t nsec = 0;
};
} // namespace tr_rec
