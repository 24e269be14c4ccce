#pragma once
// The receiver's decoders: each turns the binary audio messages of one stream
// into float samples in one ring per channel, and the audio thread takes them
// out, converted to the host's rate when the rates differ.
//
// Threads:
//   network thread  decode_impl (one call per binary message), push_tag,
//                   timestamp_next_push, migrate_tags_from
//   audio thread    pull
//   any thread      request_reset (the host preparing to play, the sync switch, the
//                   audio thread while nothing plays): the network thread resets before
//                   the next message it decodes, and pull delivers nothing until then
//
// Positions count frames since the last reset and never wrap; the ring index
// of a position is the position modulo `capacity`. The writer fills the rings
// first and then publishes the frames with one atomic add to write_position
// (the commit); the reader snapshots write_position once per pull and
// advances read_position after copying. Frames between the two are waiting.
//
// The writer writes only over frames the reader has let go of: before it
// writes, it reads read_position, which the reader advances only once its copy
// is done. A message that does not fit behind the waiting frames (the reader
// stalled, or a burst more than a ring ahead) moves read_position forward
// itself, to one latency behind the message's end, and waits for a pull that
// may still be copying from the old place to end (pull_seq is odd while a
// pull runs; a pull takes microseconds); the next pull then plays from one
// latency behind the newest frames, as before. A reset waits for a running
// pull the same way before it clears the rings. pull itself never waits.
//
// When the rates differ, read_position counts what the converter took, and the
// converter holds its lead of that (about 20 ms) before it is heard. Whatever
// is handed back about playback (tags, the play position the time code reads)
// counts frames as they are played: read_position less the converter's hold.
//
// Following the sender's clock (follow_clock on, the client's note_arrival before each
// message and the time of each pull): the sender's device and the host's run at rates a
// little apart, so the pull measures the delay from each message's arrival to the play of its
// last frame, and clock_follower_t finds the ratio that holds it where it settled. The frames
// are then taken at that ratio through drift_resampler_t, after the converter when the rates
// differ (its hold stays at its lead); the positions handed back count what the drift stage
// holds as not played yet either. Until the delay moves a few ms from where it settled, or
// the clocks' difference is beyond doubt, the stage is not used at all and the pull is what
// it was, frame for frame.
//
// pull never allocates, never waits on a lock and never logs:
//   - the tag hand-back only try-locks; when the network thread holds a tag
//     lock the tags come back with the next pull instead;
//   - a reset requested by the network thread (a clock gap) does not touch the
//     converter the audio thread is using: the next pull swaps in a spare that
//     was cleared and warmed off the audio thread, and the network thread
//     clears the used one at the following reset.
//
// Lock order: commit_mutex, then stamp_mutex; queue_mutex, then
// processed_mutex; between two decoders, the new one's processed_mutex first.

#include "common/shared_data.h"
#include "receiver/codec/clock_follower.h"
#include "receiver/codec/decoder_resampler.h"
#include "receiver/codec/drift_resampler.h"
#include "receiver/codec/tag_fifo.h"
#include "receiver/codec/decoder_tag.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

/// Bounds of what a relay may announce; anything else is refused by decoder_create.
constexpr double c_decoder_min_rate = 8000.0;
constexpr double c_decoder_max_rate = 384000.0;
constexpr int32_t c_decoder_max_channels = 16;
constexpr double c_decoder_max_latency = 10.0; ///< seconds; the latency must also be above 0
/// Host rates a decoder converts to.
constexpr double c_decoder_min_host_rate = 8000.0;
constexpr double c_decoder_max_host_rate = 768000.0;
/// Largest ring, in frames per channel: what 10 s at 384000 Hz needs.
constexpr uint64_t c_decoder_max_capacity = uint64_t(1) << 23;
/// Handed-back tags kept when nobody fetches them.
constexpr size_t c_decoder_max_processed_tags = 16384;
/// Most tags queued ahead of playback (a few per message over the latency).
constexpr size_t c_decoder_max_queued_tags = 4096;

class decoder_t
{
public:
    /// Sizes the rings for twice the latency at the stream rate plus 2048
    /// frames, rounded up to a power of two; creates the converter when the
    /// rates differ. Throws std::runtime_error("Bad number of channels in
    /// audio format: <n>") for 0 or more than c_decoder_max_channels channels,
    /// and the converter's error when libsoxr cannot be set up.
    decoder_t(const shared::audio_format& format, double host_rate, double latency);
    virtual ~decoder_t();

    decoder_t(const decoder_t&) = delete;
    decoder_t& operator=(const decoder_t&) = delete;

    /// One binary message; network thread.
    virtual void decode_impl(void const* data, size_t bytes) = 0;

    /// Fills `frames` frames of the first `channels` outputs: the waiting
    /// frames of the matching rings (converted to the host rate when the rates
    /// differ), zeros after them and in outputs beyond the stream's channels.
    /// A writer more than a ring ahead makes playback jump to one latency
    /// behind it. Returns the frames delivered. Audio thread.
    /// `now_us`: the steady clock as the block began (steady_clock_us()); without it (0) the
    /// pull measures nothing for following the sender's clock.
    /// `burst_start`: the first pull of a burst, which its owner makes one latency after the
    /// burst's first message arrived, following a pause in the stream longer than the latency.
    /// More than a latency, a block and a message waiting then is what the sender owed when it
    /// came back (its side fell behind and caught up, or the network held the stream and let
    /// it go at once), not a cushion: playback starts a latency and a message behind the newest
    /// frames, as if the newest message had begun the burst, and the tags of the frames jumped
    /// over come back skipped. Either way the burst is a break: its delay settles anew.
    unsigned pull(float* const* out, int channels, unsigned frames, uint64_t now_us = 0, bool burst_start = false);

    /// The steady-clock time (microseconds) the next message arrived at: the pull measures
    /// the delay of its frames from then. Network thread, before decode_impl.
    void note_arrival(uint64_t time_us) { next_arrival_us = time_us; }

    /// Follow the sender's clock (see above); off: the pull runs at the host's pace alone.
    /// Set by the owner before the decoder plays.
    std::atomic<bool> follow_clock{false};
    /// The ratio at which the last pull took the stream (1: as it comes). Audio thread.
    double drift_ratio() const { return follower.ratio(); }

    /// The play time, in microseconds, of the frames decoded next. A time more
    /// than one latency after the previous stamp (and the first stamp) resets
    /// the decoder. Network thread.
    void timestamp_next_push(uint64_t time_us);

    /// Empties the rings and restarts the positions at 0; queued tags come
    /// back as skipped, a reset tag among them. The writer's thread only (it
    /// writes the rings); any other uses request_reset.
    void reset();

    /// Asks for a reset without touching the rings, which only their writer and their reader
    /// may: the writer resets before it decodes its next message, and until then pull delivers
    /// silence. Any thread; never waits, locks or allocates.
    void request_reset() noexcept { reset_requested.store(true, std::memory_order_release); }

    /// Queues a tag at the current write position when its class is enabled.
    void push_tag(decoder_tag_class_t tag_class, uint64_t value);

    /// Hands back, from the front of the queue, every tag whose position is
    /// below start + count: skipped (offset 0), or with its offset from start.
    void process_tags(uint64_t start, uint64_t count, bool skipped);

    /// Hands back every queued tag as skipped.
    void discard_tags();

    /// Takes over the tags of the decoder this one replaces: the old one's
    /// queued tags (as skipped) and those it handed back but nobody fetched.
    void migrate_tags_from(const std::shared_ptr<decoder_t>& old);

    const shared::audio_format format; ///< its sample rate is the stream rate
    const double host_rate;
    const double latency; ///< seconds

    std::vector<std::vector<float>> rings; ///< one per channel, `capacity` floats each
    const uint64_t ring_count;

    /// Converter in use by pull; present only when the rates differ.
    std::unique_ptr<decoder_resampler_t> resampler;

    uint64_t stamp_position = 0; ///< write_position when the last time stamp was taken
    uint64_t stamp_time_us = 0;
    std::mutex stamp_mutex;

    std::atomic<uint64_t> read_position{0}; ///< frames taken out of the rings (into the converter, if any)
    std::atomic<uint64_t> write_position{0};

    /// Audio thread (the client reads them right after its pull): the stream
    /// position, in stream frames since the last reset, of the first frame the
    /// last pull delivered, and of the next frame a pull delivers. Fractional
    /// when the rates differ; they trail read_position by what the converter holds.
    double block_start_position = 0.0;
    double play_position = 0.0;
    uint64_t committed_position = 0;
    uint64_t committed_time_us = 0; ///< play time of the end of the committed data
    std::mutex commit_mutex;

    const uint32_t capacity; ///< frames per ring, a power of two
    const uint32_t mask;     ///< capacity - 1
    /// Frames of one latency at the stream rate (never above half a ring).
    const uint64_t latency_frames;

    std::atomic<uint32_t> enabled_tags{0};
    /// Tags waiting for playback to reach them; a tag pushed into a full
    /// queue is dropped (and logged).
    tag_fifo_t tag_queue{c_decoder_max_queued_tags};
    std::mutex queue_mutex;
    /// Handed back, waiting to be fetched: never more than
    /// c_decoder_max_processed_tags (the oldest are dropped), within the
    /// capacity reserved at construction, so a hand-back never allocates.
    /// Whoever fetches them swaps in an empty vector of the same capacity.
    std::vector<decoder_tag_t> processed_tags;
    std::mutex processed_mutex;
    /// Whether tag_queue (under queue_mutex) or processed_tags (under
    /// processed_mutex) holds anything: set with the lock held, read without
    /// it, so pull and the fetcher skip the locks when there is nothing.
    std::atomic<bool> tags_queued{false};
    std::atomic<bool> processed_ready{false};

protected:
    /// Every decode_impl first: the reset another thread asked for, before anything of the
    /// message (of a block's first channel message, for one message per channel) is written.
    void take_requested_reset();

    /// Frames of a message that the rings can take: `frames`, cut to `capacity`.
    uint32_t writable(uint64_t frames) const;

    /// The ring span of `frames` frames (at most `capacity`) starting at the
    /// write position: `first` frames at `a`, the rest at the ring's start.
    struct span_t
    {
        float* a;
        uint32_t first;
        float* b;
        uint32_t second;
    };
    span_t write_span(size_t channel, uint32_t frames);

    /// Makes room for `frames` frames (at most `capacity`) at the write position:
    /// when the waiting frames leave too little, read_position moves on to one
    /// latency behind the end of those frames, and the next pull on to one
    /// latency behind the newest (the tags jumped over come back skipped).
    /// write_span calls it; idempotent until the next commit.
    void make_room(uint32_t frames);

    /// Copies `frames` floats (at most `capacity`) into the ring at the write position.
    void write_channel(size_t channel, const float* src, uint32_t frames);
    /// Writes zeros there instead.
    void zero_channel(size_t channel, uint32_t frames);

    /// Publishes `frames` frames written at the write position.
    void commit(uint32_t frames);

    /// Above 0: the converter's output is limited to +-output_limit. A decoder
    /// that bounds its samples sets it, since the converter's filter can ring
    /// above the level of its input. Set once, in the constructor.
    float output_limit = 0.0f;

private:
    void reset_locked();
    unsigned pull_resampling(float* const* out, unsigned channels, unsigned frames, uint64_t snapshot,
                             uint64_t& position);
    /// The frames of the first `channels` channels from `position` on (converted when the
    /// rates differ), at most `frames`; advances `position` by what it took.
    unsigned take(float* const* out, unsigned channels, unsigned frames, uint64_t snapshot, uint64_t& position);
    /// take() through the drift stage at the follower's ratio.
    unsigned take_drifting(float* const* out, unsigned channels, unsigned frames, uint64_t snapshot,
                           uint64_t& position);
    /// The follower's part of a pull: the newest arrival's delay, breaks, the ratio's step.
    void follow(uint64_t now_us, double block_start, unsigned frames, unsigned delivered, bool broke);
    void swap_in_clean_resampler();
    /// pull's tag hand-back: tags below skip_end come back skipped, those
    /// below play_end with their offset, in host frames, from block_start
    /// (a stream position). Only try-locks.
    bool hand_back(uint64_t skip_end, uint64_t play_end, double block_start);
    void log_dropped_tags();

    /// A cleared, warmed-up converter for the next reset. Owned by the audio
    /// thread while spare_dirty is false and by the resetting thread while it
    /// is true.
    std::unique_ptr<decoder_resampler_t> spare_resampler;
    std::atomic<bool> spare_dirty{false};
    /// Counts resets; the audio thread compares it with the last one it saw.
    std::atomic<uint64_t> reset_generation{0};
    /// Odd while a pull runs; written by the audio thread only.
    std::atomic<uint64_t> pull_seq{0};
    /// Set by a writer that moved read_position on to make room; the next pull takes it.
    std::atomic<bool> writer_jumped{false};
    /// A reset asked for by request_reset and not yet made by the writer.
    std::atomic<bool> reset_requested{false};
    /// Returns once no pull that began before the call is still running. Not
    /// on the audio thread inside pull.
    void wait_for_running_pull() const;

    // Audio-thread state.
    uint64_t seen_generation = 0;
    uint64_t pending_skip_end = 0; ///< tags below it still to hand back as skipped
    bool tags_pending = false;
    std::vector<std::vector<float>> scratch; ///< converter output of channels the caller lacks
    /// Frames of the largest commit so far: a burst starts with up to one more message waiting
    /// than its latency. Written by the writer, read by pull.
    std::atomic<uint32_t> largest_commit{0};

    std::atomic<bool> tags_dropped{false};

    // Following the sender's clock.
    uint64_t next_arrival_us = 0; ///< writer thread
    /// The newest commit's arrival, published by the writer as a sequence lock (odd while it
    /// writes); the reader skips a pull's measurement rather than wait.
    std::atomic<uint32_t> arrival_seq{0};
    std::atomic<uint64_t> arrival_us{0};
    std::atomic<uint64_t> arrival_end{0};        ///< write_position after that commit
    std::atomic<uint64_t> arrival_generation{0}; ///< the reset generation it counts in
    uint32_t seen_arrival_seq = 0;               ///< audio thread
    uint64_t last_pull_us = 0;                   ///< audio thread
    /// Host time pulled and real time passed over the last second or so (audio thread): a
    /// host pulling more than c_racing_pace times real time renders faster than real time.
    double pace_pulled_s = 0, pace_elapsed_s = 0;
    static constexpr double c_pace_memory_s = 1.0;
    /// The pace's fade over one block, for blocks of pace_fade_block_s (audio thread): a host
    /// keeps its block length, and the exponential is worked out again only when it changes.
    double pace_fade_block_s = -1, pace_fade = 0;
    static constexpr double c_racing_pace = 1.5;
    clock_follower_t follower;                ///< audio thread
    std::unique_ptr<drift_resampler_t> drift; ///< audio thread; made with the decoder
};

/// The decoder of a stream format:
///   codec 0 (raw), bit depth 32 / 24 / 16  -> decoder_pcm_32_t / _24_t / _16_t
///   codec 0, any other bit depth           -> none, nothing said
///   codec 2 (aac)                          -> decoder_aac_t
///   codec 3 (opus)                         -> decoder_opus_t
///   codec 1 (mp3) or any other             -> none, " decoder_create - error: codec <n> is not supported" on stderr
/// A format outside the bounds above (rate, channels, latency, host rate; NaN
/// included) gives none and an error line in area "audio"; the caller keeps
/// its previous decoder. Codec and converter set-up errors throw
/// std::runtime_error. The new decoder accepts no tag until the caller sets
/// `enabled_tags`.
std::shared_ptr<decoder_t> decoder_create(const shared::audio_format& format, double host_rate, double latency);
