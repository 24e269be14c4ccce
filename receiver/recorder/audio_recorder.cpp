#include "receiver/recorder/audio_recorder.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include "common/logger.h"
#include "common/thread_name.h"
#include "receiver/recorder/record_file.h"
#include "receiver/recorder/take_format.h"
#include "receiver/recorder/take_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <utility>

#include "common/audio_block_code.h"

namespace
{
/// Takes are 24-bit WAV.
constexpr int c_take_bits = 24;

/// What the audio thread tells the recorder's thread of a block: its channels and its rate
/// rounded up, which is all a FIFO's size depends on.
uint64_t format_code(double rate, int channels) noexcept
{
    return (uint64_t)std::ceil(rate) << 8 | (uint64_t)channels;
}

/// Floats as the WAV writer takes them: left-justified 32-bit integers, clipped and rounded
/// as the writer's own conversion does, so a take is what it always was.
void to_ints(int* dest, const float* src, size_t n) noexcept
{
    for (size_t i = 0; i < n; ++i)
    {
        const double v = src[i];
        if (v <= -1.0)
            dest[i] = std::numeric_limits<int>::min();
        else if (v >= 1.0)
            dest[i] = std::numeric_limits<int>::max();
        else
            dest[i] = juce::roundToInt(std::numeric_limits<int>::max() * v);
    }
}
} // namespace

audio_recorder_t::ring_t::ring_t(int channels_, uint64_t frames_)
    : channels(channels_), frames(frames_), samples((size_t)channels_ * (size_t)frames_, 0.0f)
{
    // Filled with zeros: every page is touched here, so the audio thread never faults one in.
}

uint64_t audio_recorder_t::buffer_frames(double rate) noexcept
{
    return (uint64_t)std::ceil(c_buffer_seconds * rate);
}

audio_recorder_t::audio_recorder_t(audio_recorder_helper_t* owner_, std::chrono::milliseconds header_interval_,
                                   take_write_t write)
    : owner(owner_), header_interval(header_interval_), write_fn(std::move(write)),
      start_ring(c_max_channels, c_start_frames)
{
    sem_init(&wake_sem, 0, 0);
    thread = std::thread([this] { run(); });
}

audio_recorder_t::~audio_recorder_t()
{
    quit.store(true, std::memory_order_release);
    wake();
    thread.join();
    // The audio thread has stopped: whatever FIFO it held or was offered goes.
    ring_t* const left[] = {read_ring, audio_ring, audio_spare, ready.exchange(nullptr)};
    for (size_t i = 0; i < std::size(left); ++i)
        if (std::find(left, left + i, left[i]) == left + i)
            free_ring(left[i]);
    sem_destroy(&wake_sem);
}

void audio_recorder_t::wake() noexcept
{
    sem_post(&wake_sem);
}

void audio_recorder_t::set_record_request(bool on) noexcept
{
    request.store(on, std::memory_order_release);
    if (!on)
    {
        stop_recording(false);
        return;
    }
    // The recorder's thread makes the FIFO for the stream now, before the take's first block.
    wake();
}

void audio_recorder_t::stop_recording(bool) noexcept
{
    // The audio thread may be pushing into the take right now, so nothing of the take is
    // touched here: the recorder's thread writes what was pushed until now and closes the
    // take, and the audio thread sees the new generation and starts a fresh take when the
    // request is still on.
    stop_frame.store(write_pos.load(std::memory_order_acquire), std::memory_order_release);
    stop_generation.fetch_add(1, std::memory_order_acq_rel);
    wake();
}

bool audio_recorder_t::push_event(const event_t& e) noexcept
{
    const uint64_t w = event_write.load(std::memory_order_relaxed);
    if (w - event_read.load(std::memory_order_acquire) >= c_events)
        return false;
    events[w % c_events] = e;
    event_write.store(w + 1, std::memory_order_release);
    return true;
}

bool audio_recorder_t::switch_audio_ring(ring_t* to, uint64_t w) noexcept
{
    if (to == audio_ring)
        return true;
    if (!push_event({event_kind_e::ring, 0, 0, 0, w, to}))
        return false;
    if (audio_ring == &start_ring)
        start_ring_left_at = w;
    audio_ring = to;
    audio_ring_base = w;
    wake();
    return true;
}

bool audio_recorder_t::audio_ring_for(int num_channels, double sample_rate, uint64_t w) noexcept
{
    const uint64_t wanted_frames = buffer_frames(sample_rate);
    const auto fits = [&](const ring_t* r)
    { return r != nullptr && r->channels >= num_channels && r->frames >= wanted_frames; };
    if (fits(audio_ring))
        return true;
    // The FIFO made for this stream, once the recorder's thread has made it.
    if (audio_spare == nullptr && ready.load(std::memory_order_relaxed) != nullptr)
    {
        ring_t* const made = ready.exchange(nullptr, std::memory_order_acq_rel);
        if (made != nullptr && !(fits(made) && switch_audio_ring(made, w)) &&
            !push_event({event_kind_e::retire, 0, 0, 0, w, made}))
            audio_spare = made; // handed back with a later block
        if (fits(audio_ring))
            return true;
    }
    // Meanwhile the FIFO in use, when the stream's channels fit it, or the small one.
    if (audio_ring != nullptr && audio_ring->channels >= num_channels)
        return true;
    return read_pos.load(std::memory_order_acquire) >= start_ring_left_at && switch_audio_ring(&start_ring, w);
}

SONVIA_AUDIO_BLOCK_CODE void audio_recorder_t::push_block(const float* const* data, int num_channels, int num_frames,
                                                          double sample_rate) noexcept
{
    const uint32_t generation = stop_generation.load(std::memory_order_acquire);
    const uint64_t w = write_pos.load(std::memory_order_relaxed);
    const bool on = request.load(std::memory_order_acquire);
    // Only rates the player takes: every take plays back.
    const bool valid = data != nullptr && num_channels >= 1 && num_channels <= c_max_channels &&
                       num_frames <= c_max_block_frames && sample_rate >= c_take_min_rate &&
                       sample_rate <= c_take_max_rate;
    if (valid && num_frames > 0)
    {
        // The recorder's thread sizes the FIFO by the stream, also before recording is asked for.
        const uint64_t code = format_code(sample_rate, num_channels);
        if (SONVIA_RARELY(code != audio_format))
        {
            audio_format = code;
            format_seen.store(code, std::memory_order_relaxed);
            if (on)
                wake();
        }
    }
    // Events that found the queue full are sent first, in order: nothing is pushed meanwhile.
    if (SONVIA_RARELY(audio_spare != nullptr) && push_event({event_kind_e::retire, 0, 0, 0, w, audio_spare}))
        audio_spare = nullptr;
    if (SONVIA_RARELY(audio_overrun_pending))
    {
        audio_overrun_pending = !push_event({event_kind_e::overrun, 0, 0, audio_overrun_generation, w});
        if (audio_overrun_pending)
        {
            dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    if (!on)
    {
        // When the event queue is full the stop is tried again next block.
        if (audio_take_open && push_event({event_kind_e::stop, 0, 0, audio_take_generation, w}))
        {
            audio_take_open = false;
            wake();
        }
        // Nothing records: the FIFO goes back to the recorder's thread, which frees it.
        if (!audio_take_open && audio_ring != nullptr)
            switch_audio_ring(nullptr, w);
        return;
    }
    if (num_frames <= 0)
        return;
    if (!valid || !audio_ring_for(num_channels, sample_rate, w))
    {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const bool new_take = !audio_take_open || sample_rate != audio_take_rate || num_channels != audio_take_channels ||
                          generation != audio_take_generation;
    const uint64_t used = w - std::max(read_pos.load(std::memory_order_acquire), audio_ring_base);
    if (SONVIA_RARELY(audio_ring->frames - used < (uint64_t)num_frames))
    {
        // The disk has not kept up for as long as the FIFO lasts. A take with a hole in it would
        // sound whole and be wrong, so it ends before this block, and recording is off from now
        // on: the window shows it at once, whatever the disk does. The recorder's thread writes
        // what the take holds and says so in the log.
        request.store(false, std::memory_order_release);
        const uint32_t take = new_take ? generation : audio_take_generation;
        audio_take_open = false;
        dropped.fetch_add(1, std::memory_order_relaxed);
        audio_overrun_generation = take;
        audio_overrun_pending = !push_event({event_kind_e::overrun, 0, 0, take, w});
        wake();
        return;
    }
    if (new_take)
    {
        if (!push_event({event_kind_e::start, sample_rate, num_channels, generation, w}))
        {
            dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        audio_take_open = true;
        audio_take_rate = sample_rate;
        audio_take_channels = num_channels;
        audio_take_generation = generation;
        // Often enough that the small FIFO never fills while the one for the stream is made.
        audio_wake_frames = std::clamp<uint64_t>(
            (uint64_t)(sample_rate * std::chrono::duration<double>(header_interval).count()), 1, c_wake_frames);
        audio_wake_at = w + audio_wake_frames;
        wake();
    }
    const uint64_t frames = audio_ring->frames;
    const size_t start = (size_t)((w - audio_ring_base) % frames);
    const size_t first = std::min((size_t)num_frames, (size_t)frames - start);
    for (int ch = 0; ch < num_channels; ++ch)
    {
        float* dest = audio_ring->samples.data() + (size_t)ch * frames;
        std::memcpy(dest + start, data[ch], first * sizeof(float));
        std::memcpy(dest, data[ch] + first, ((size_t)num_frames - first) * sizeof(float));
    }
    const uint64_t end = w + (uint64_t)num_frames;
    write_pos.store(end, std::memory_order_release);
    if (end >= audio_wake_at)
    {
        audio_wake_at = end + audio_wake_frames;
        wake();
    }
}

void audio_recorder_t::run()
{
    shared::set_current_thread_name("sv-rc-recorder");
    for (;;)
    {
        offer_ring();
        while (service())
        {
        }
        refresh_header();
        if (quit.load(std::memory_order_acquire))
            break;
        if (!writer && !request.load(std::memory_order_acquire))
        {
            // Nothing records and nothing can start before the window asks for a take, which
            // wakes this thread (as do a stop, the audio thread and the destructor).
            while (sem_wait(&wake_sem) != 0 && errno == EINTR)
            {
            }
            continue;
        }
        // The audio thread wakes this thread when there is work; the header is also kept
        // current by the clock while the host sends nothing.
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        const int64_t ns = (int64_t)until.tv_nsec + std::chrono::nanoseconds(header_interval).count();
        until.tv_sec += (time_t)(ns / 1000000000);
        until.tv_nsec = (long)(ns % 1000000000);
        sem_clockwait(&wake_sem, CLOCK_MONOTONIC, &until);
    }
    closing_down = true;
    while (service())
    {
    }
    close_take(false);
}

void audio_recorder_t::offer_ring()
{
    if (!writer && !request.load(std::memory_order_acquire))
    {
        // Nothing records: a FIFO made but not taken goes.
        free_ring(ready.exchange(nullptr, std::memory_order_acq_rel));
        return;
    }
    const uint64_t code = format_seen.load(std::memory_order_relaxed);
    if (code == 0)
        return;
    const int want_channels = (int)(code & 0xff);
    const uint64_t want_frames = buffer_frames((double)(code >> 8));
    if (offered != nullptr && offered->channels >= want_channels && offered->frames >= want_frames)
        return;
    ring_t* made = nullptr;
    try
    {
        made = new ring_t(want_channels, want_frames);
    }
    catch (const std::bad_alloc&)
    {
        lgr_err(lgr_area_audio, "audio_recorder_t::offer_ring - no memory for %.0f s of %d channels at %llu Hz",
                c_buffer_seconds, want_channels, (unsigned long long)(code >> 8));
        return;
    }
    // One not taken yet was made for an earlier format.
    free_ring(ready.exchange(made, std::memory_order_acq_rel));
    offered = made;
}

void audio_recorder_t::free_ring(ring_t* r)
{
    if (r == nullptr || r == &start_ring)
        return;
    if (r == offered)
        offered = nullptr;
    delete r;
}

bool audio_recorder_t::service()
{
    bool did = false;
    const uint64_t w = write_pos.load(std::memory_order_acquire);
    uint64_t r = read_pos.load(std::memory_order_relaxed);
    for (;;)
    {
        uint64_t limit = w;
        if (writer && take_generation != stop_generation.load(std::memory_order_acquire))
        {
            const uint64_t stop_at = stop_frame.load(std::memory_order_acquire);
            if (r >= stop_at)
            {
                close_take(true);
                did = true;
                continue;
            }
            limit = std::min(limit, stop_at);
        }
        const uint64_t er = event_read.load(std::memory_order_relaxed);
        if (er < event_write.load(std::memory_order_acquire))
        {
            const event_t e = events[er % c_events];
            if (e.at_frame <= r || e.kind == event_kind_e::retire)
            {
                apply(e);
                event_read.store(er + 1, std::memory_order_release);
                did = true;
                continue;
            }
            limit = std::min(limit, e.at_frame);
        }
        if (r >= limit)
            break;
        write_frames(r, limit);
        r = limit;
        did = true;
    }
    return did;
}

void audio_recorder_t::apply(const event_t& e)
{
    switch (e.kind)
    {
    case event_kind_e::ring:
        // Every frame of the FIFO left was written: it goes (the small one stays).
        free_ring(read_ring);
        read_ring = e.ring;
        read_base = e.at_frame;
        return;
    case event_kind_e::retire:
        free_ring(e.ring);
        return;
    case event_kind_e::overrun:
        // Only the take it happened in ends: one closed before (by a stop) lost nothing.
        if (writer && e.generation == take_generation)
            fall_behind();
        else
            lgr_err(lgr_area_audio | lgr_area_fs,
                    "audio_recorder_t::fall_behind - the disk does not keep up; recording stopped");
        return;
    case event_kind_e::start:
    case event_kind_e::stop:
        break;
    }
    close_take(true);
    if (e.kind != event_kind_e::start)
        return;
    // A take whose start came after a stop it had not seen yet is not opened; its frames are
    // skipped until the audio thread starts the next take.
    if (e.generation != stop_generation.load(std::memory_order_acquire) &&
        e.at_frame >= stop_frame.load(std::memory_order_acquire))
        return;
    // Nor is one queued before a failed write turned recording off.
    if ((int32_t)(e.generation - no_take_before) < 0)
        return;
    open_take(e);
}

void audio_recorder_t::open_take(const event_t& e)
{
    if (closing_down || owner == nullptr)
        return;
    // The standard layout of the channel count where the WAV writer takes it, else discrete
    // channels: it takes no rear surround channels (the standard 7.0 and 7.1).
    juce::WavAudioFormat wav;
    juce::AudioChannelSet layout = juce::AudioChannelSet::canonicalChannelSet(e.channels);
    if (!wav.isChannelLayoutSupported(layout))
        layout = juce::AudioChannelSet::discreteChannels(e.channels);

    juce::File target;
    std::unique_ptr<take_stream_t> out;
    // Two takes started within one second get the same name: keep both. Should another file
    // take the free name first, the next free one is tried.
    for (int tries = 0; tries < 3 && (out == nullptr || out->error_code() == EEXIST); ++tries)
    {
        target = free_record_file(owner->get_record_file());
        out.reset();
        if (target != juce::File())
            out = std::make_unique<take_stream_t>(target, write_fn);
    }
    std::unique_ptr<juce::AudioFormatWriter> made;
    if (out != nullptr && out->opened())
        made.reset(wav.createWriterFor(out.get(), e.rate, layout, c_take_bits, {}, 0));
    if (made == nullptr)
    {
        juce::String why = out != nullptr ? out->error_text() : juce::String("no file name is free");
        if (why.isEmpty())
            why = "the WAV writer does not take " + juce::String(e.channels) + " channels";
        const bool created = out != nullptr && out->opened();
        out.reset();
        if (created)
            target.deleteFile();
        // Whatever made it fail (no folder, no permission, a file where the folder should be)
        // stays so until the user acts: recording is off until asked again, rather than a new
        // file tried with every block.
        lgr_err(lgr_area_audio | lgr_area_fs,
                "audio_recorder_t::open_take - cannot record into %s: %s; "
                "recording stopped",
                target.getFullPathName().toRawUTF8(), why.toRawUTF8());
        request.store(false, std::memory_order_release);
        stop_recording(false);
        no_take_before = stop_generation.load(std::memory_order_acquire);
        owner->update_records({});
        return;
    }
    stream = out.release(); // the writer owns the stream now
    writer = std::move(made);
    file = target;
    rate = e.rate;
    channels = e.channels;
    take_generation = e.generation;
    header_written_at = std::chrono::steady_clock::now();
    header_data_bytes = 0;
    dropped_at_start = dropped.load(std::memory_order_relaxed);
    const int frame_bytes = c_take_bits / 8 * channels;
    piece_frames = (c_write_bytes + frame_bytes - 1) / frame_bytes;
    piece.resize((size_t)piece_frames * (size_t)channels);
    if (!stream->begin_data())
    {
        fail_take("open_take");
        return;
    }
    lgr_msg(lgr_area_audio, "audio_recorder_t::open_take - recording %d channels at %.0f Hz into %s", channels, rate,
            file.getFullPathName().toRawUTF8());
}

void audio_recorder_t::write_frames(uint64_t from, uint64_t to)
{
    while (from < to)
    {
        // The frames of a take not opened are skipped.
        const uint64_t count = writer ? std::min(to - from, (uint64_t)piece_frames) : to - from;
        if (writer && read_ring != nullptr)
        {
            // One piece is one write of the file, gathered across the FIFO's end.
            const int* chans[c_max_channels + 1] = {};
            const uint64_t frames = read_ring->frames;
            const size_t at = (size_t)((from - read_base) % frames);
            const size_t first = std::min((size_t)count, (size_t)frames - at);
            for (int ch = 0; ch < channels; ++ch)
            {
                int* dest = piece.data() + (size_t)ch * (size_t)piece_frames;
                const float* src = read_ring->samples.data() + (size_t)ch * frames;
                to_ints(dest, src + at, first);
                to_ints(dest + first, src, (size_t)count - first);
                chans[ch] = dest;
            }
            if (!writer->write(chans, (int)count) || stream->failed())
                fail_take("write_frames"); // the rest of the take's frames are skipped
        }
        from += count;
        // The audio thread may use the room at once: a slow disk keeps the FIFO as empty as
        // it can.
        read_pos.store(from, std::memory_order_release);
        // However long each write takes, and however many the FIFO holds, the header keeps
        // up with the file between two of them.
        refresh_header();
    }
}

void audio_recorder_t::refresh_header()
{
    if (!writer)
        return;
    const auto now = std::chrono::steady_clock::now();
    const int64_t written = stream->data_bytes();
    const double interval_bytes =
        rate * (c_take_bits / 8 * channels) * std::chrono::duration<double>(header_interval).count();
    if (now - header_written_at < header_interval && (double)(written - header_data_bytes) < interval_bytes)
        return;
    header_written_at = now;
    header_data_bytes = written;
    // The writer puts the sizes of what it has written so far into the header (switching to
    // the 64-bit form past 4 GiB, as it does at the end) and goes on where it was. The data is
    // already with the kernel, so what a dying process had written survives it.
    writer->flush();
    if (stream->failed())
        fail_take("refresh_header");
}

void audio_recorder_t::fail_take(const char* where)
{
    lgr_err(lgr_area_audio | lgr_area_fs, "audio_recorder_t::%s - cannot write to %s: %s; recording stopped", where,
            file.getFullPathName().toRawUTF8(), stream->error_text().toRawUTF8());
    end_recording();
}

void audio_recorder_t::fall_behind()
{
    lgr_err(lgr_area_audio | lgr_area_fs,
            "audio_recorder_t::fall_behind - the disk does not keep up with %s: the take ends after %.1f s; "
            "recording stopped",
            file.getFullPathName().toRawUTF8(), (double)stream->data_bytes() / (c_take_bits / 8 * channels) / rate);
    // The take ends where the first block was lost; the blocks dropped since are not its own.
    // The audio thread turned recording off there and then; the user may have asked again since.
    dropped_at_start = dropped.load(std::memory_order_relaxed);
    close_take(true);
}

void audio_recorder_t::end_recording()
{
    // A full or slow disk stays so for a while: the take ends and recording is off until the
    // user asks again, rather than a new take failing with every block.
    request.store(false, std::memory_order_release);
    stop_recording(false);
    no_take_before = stop_generation.load(std::memory_order_acquire);
    close_take(true);
}

void audio_recorder_t::close_take(bool report)
{
    if (!writer)
        return;
    // The final sizes go into the header first on their own, so that a header that could not be
    // written is known; the writer's end then writes the same header once more.
    const bool failed_before = stream->failed();
    writer->flush();
    if (!failed_before && stream->failed())
        lgr_err(lgr_area_audio | lgr_area_fs, "audio_recorder_t::close_take - cannot write to %s: %s",
                file.getFullPathName().toRawUTF8(), stream->error_text().toRawUTF8());
    // The frames the file holds: what its stream wrote whole, also when a later write failed.
    const int64_t frames = stream->data_bytes() / (c_take_bits / 8 * channels);
    writer.reset(); // closes the file
    stream = nullptr;
    juce::String name = file.getFileName();
    const uint64_t lost = dropped.load(std::memory_order_relaxed) - dropped_at_start;
    if (lost > 0)
        lgr_err(lgr_area_audio, "audio_recorder_t::close_take - %llu blocks were not recorded into %s",
                (unsigned long long)lost, name.toRawUTF8());
    if ((double)frames / rate < c_min_take_seconds)
    {
        file.deleteFile();
        name = {};
    }
    if (report && !closing_down)
        owner->update_records(name);
}
