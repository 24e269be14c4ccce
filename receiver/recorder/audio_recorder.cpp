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
#include <cstring>
#include <utility>

#include "common/audio_block_code.h"

namespace
{
/// Takes are 24-bit WAV.
constexpr int c_take_bits = 24;
/// Most frames handed to the writer at once: between two such writes the header may be
/// written again, so it never trails the file by more than this past its interval's worth.
constexpr uint64_t c_write_piece_frames = 2048;
} // namespace

audio_recorder_t::audio_recorder_t(audio_recorder_helper_t* owner_, std::chrono::milliseconds header_interval_,
                                   take_write_t write)
    : owner(owner_), header_interval(header_interval_), write_fn(std::move(write)),
      ring((size_t)c_max_channels * c_fifo_frames, 0.0f)
{
    thread = std::thread([this] { run(); });
}

audio_recorder_t::~audio_recorder_t()
{
    {
        std::lock_guard<std::mutex> lk(wake_mx);
        quit = true;
    }
    wake.notify_one();
    thread.join();
}

void audio_recorder_t::set_record_request(bool on) noexcept
{
    request.store(on, std::memory_order_release);
    if (!on)
    {
        stop_recording(false);
        return;
    }
    // The recorder's thread may be sleeping with nothing to do: it looked at the request under
    // this lock, so taking it here orders the store before its next look or its wait.
    {
        std::lock_guard<std::mutex> lk(wake_mx);
    }
    wake.notify_one();
}

void audio_recorder_t::stop_recording(bool) noexcept
{
    // The audio thread may be pushing into the take right now, so nothing of the take is
    // touched here: the recorder's thread writes what was pushed until now and closes the
    // take, and the audio thread sees the new generation and starts a fresh take when the
    // request is still on.
    stop_frame.store(write_pos.load(std::memory_order_acquire), std::memory_order_release);
    stop_generation.fetch_add(1, std::memory_order_acq_rel);
    wake.notify_one();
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

SONVIA_AUDIO_BLOCK_CODE void audio_recorder_t::push_block(const float* const* data, int num_channels, int num_frames,
                                                          double sample_rate) noexcept
{
    const uint32_t generation = stop_generation.load(std::memory_order_acquire);
    const uint64_t w = write_pos.load(std::memory_order_relaxed);
    if (!request.load(std::memory_order_acquire))
    {
        // When the event queue is full the stop is tried again next block.
        if (audio_take_open && push_event({event_kind_e::stop, 0, 0, audio_take_generation, w}))
            audio_take_open = false;
        return;
    }
    if (num_frames <= 0)
        return;
    // Only rates the player takes: every take plays back.
    if (data == nullptr || num_channels < 1 || num_channels > c_max_channels || num_frames > c_fifo_frames ||
        !(sample_rate >= c_take_min_rate && sample_rate <= c_take_max_rate))
    {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!audio_take_open || sample_rate != audio_take_rate || num_channels != audio_take_channels ||
        generation != audio_take_generation)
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
        audio_take_overrun = false;
    }
    if (!audio_take_overrun &&
        (uint64_t)c_fifo_frames - (w - read_pos.load(std::memory_order_acquire)) < (uint64_t)num_frames)
    {
        // The disk does not keep up. A take with a hole in it would sound whole and be wrong,
        // so it ends before this block: nothing more goes into it, and the recorder's thread
        // writes what it holds and turns recording off.
        audio_take_overrun = true;
        audio_overrun_sent = false;
    }
    if (audio_take_overrun)
    {
        // When the event queue is full the overrun is sent again with the next block, at the
        // same frame, since nothing was pushed meanwhile.
        if (!audio_overrun_sent)
            audio_overrun_sent = push_event({event_kind_e::overrun, 0, 0, audio_take_generation, w});
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const size_t start = (size_t)(w % c_fifo_frames);
    const size_t first = std::min((size_t)num_frames, (size_t)c_fifo_frames - start);
    for (int ch = 0; ch < num_channels; ++ch)
    {
        float* dest = ring.data() + (size_t)ch * c_fifo_frames;
        std::memcpy(dest + start, data[ch], first * sizeof(float));
        std::memcpy(dest, data[ch] + first, ((size_t)num_frames - first) * sizeof(float));
    }
    write_pos.store(w + (uint64_t)num_frames, std::memory_order_release);
}

void audio_recorder_t::run()
{
    shared::set_current_thread_name("sv-rc-recorder");
    for (;;)
    {
        while (service())
        {
        }
        refresh_header();
        std::unique_lock<std::mutex> lk(wake_mx);
        if (quit)
            break;
        if (!writer && !request.load(std::memory_order_acquire))
        {
            // Nothing records and nothing can start before the window asks for a take, which
            // wakes this thread (as do a stop and the destructor).
            wake.wait(lk);
            continue;
        }
        // The audio thread never wakes this thread (that would take a lock); polling often
        // enough keeps the FIFO far from full at any rate a host runs.
        wake.wait_for(lk, writer ? std::chrono::milliseconds(5) : std::chrono::milliseconds(20));
    }
    closing_down = true;
    while (service())
    {
    }
    close_take(false);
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
            if (e.at_frame <= r)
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
    if (e.kind == event_kind_e::overrun)
    {
        // Only the take it happened in ends: one closed before (by a stop) lost nothing.
        if (writer && e.generation == take_generation)
            fall_behind();
        return;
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
    // Two takes started within one second get the same name: keep both.
    const juce::File target = free_record_file(owner->get_record_file());

    std::unique_ptr<take_stream_t> out;
    if (target != juce::File())
        out = std::make_unique<take_stream_t>(target, write_fn);
    std::unique_ptr<juce::AudioFormatWriter> made;
    if (out != nullptr && out->opened())
    {
        juce::WavAudioFormat wav;
        made.reset(wav.createWriterFor(out.get(), e.rate, juce::AudioChannelSet::canonicalChannelSet(e.channels),
                                       c_take_bits, {}, 0));
    }
    if (made == nullptr)
    {
        const juce::String why = out != nullptr ? out->error_text() : juce::String();
        const bool created = out != nullptr && out->opened();
        out.reset();
        if (!open_failed)
            lgr_err(lgr_area_audio | lgr_area_fs, "audio_recorder_t::open_take - cannot record into %s%s%s",
                    target.getFullPathName().toRawUTF8(), why.isEmpty() ? "" : ": ", why.toRawUTF8());
        if (created)
            target.deleteFile();
        open_failed = true;
        // The audio thread starts the take again with its next block.
        stop_generation.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    open_failed = false;
    stream = out.release(); // the writer owns the stream now
    writer = std::move(made);
    file = target;
    rate = e.rate;
    channels = e.channels;
    take_generation = e.generation;
    header_written_at = std::chrono::steady_clock::now();
    header_data_bytes = 0;
    dropped_at_start = dropped.load(std::memory_order_relaxed);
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
        const size_t start = (size_t)(from % c_fifo_frames);
        const size_t count = (size_t)std::min({to - from, (uint64_t)c_fifo_frames - start, c_write_piece_frames});
        if (writer)
        {
            const float* chans[c_max_channels];
            for (int ch = 0; ch < channels; ++ch)
                chans[ch] = ring.data() + (size_t)ch * c_fifo_frames + start;
            if (!writer->writeFromFloatArrays(chans, channels, (int)count) || stream->failed())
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
    dropped_at_start = dropped.load(std::memory_order_relaxed);
    end_recording();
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
