// Cost of encoding one 512-frame host block, per codec, channel count and host
// rate: our encoders next to the same work written directly against libopus,
// libavcodec and libsoxr (or, for PCM, a plain conversion loop). Prints the
// ratio ours/direct at the end; the target is at most 1.10.

#include "common/adts.h"
#include "transmitter/codec/encoder.h"

#include <benchmark/benchmark.h>

#include <opus/opus_multistream.h>
#include <soxr.h>

// The FFmpeg headers have no C++ guards of their own; without this block their functions would get
// C++ linkage and the calls would not link.
extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr int c_block = 512;

// The values travel as plain integers through the benchmark arguments and end up in the benchmark
// names (codec:2 is Opus), from which the ratio table looks its results up.
enum codec_e : int
{
    codec_pcm16,
    codec_pcm24,
    codec_opus,
    codec_aac,
};

const char* codec_name(int codec)
{
    switch (codec)
    {
    case codec_pcm16:
        return "pcm16";
    case codec_pcm24:
        return "pcm24";
    case codec_opus:
        return "opus";
    default:
        return "aac";
    }
}

// The settings our encoders are built with. The direct structs below carry their own copies of the
// bitrates and sample sizes, so a change here has to be made there too, or the two sides no longer
// do the same work.
shared::audio_format format_for(int codec, int channels, double rate)
{
    shared::audio_format fmt;
    fmt.sample_rate = rate;
    fmt.is_float = true;
    fmt.num_channels = channels;
    fmt.channel_mask = 0;
    switch (codec)
    {
    case codec_pcm16:
        fmt.codec = 0, fmt.bit_depth = 16, fmt.bitrate = 0;
        break;
    case codec_pcm24:
        fmt.codec = 0, fmt.bit_depth = 24, fmt.bitrate = 0;
        break;
    case codec_opus:
        fmt.codec = 3, fmt.bit_depth = 0, fmt.bitrate = 128000;
        break;
    default:
        fmt.codec = 2, fmt.bit_depth = 0, fmt.bitrate = 256000;
        break;
    }
    return fmt;
}

// A few seconds of music-like input, read block by block in a loop so the
// codecs do not see the same block over and over.
struct input_t
{
    // 256 blocks of 512 frames are 131072 samples per channel, about 2.7 s at 48000 Hz.
    static constexpr int c_blocks = 256;
    std::vector<std::vector<float>> data;

    input_t(int channels, double rate)
        : data(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(c_block * c_blocks)))
    {
        for (size_t c = 0; c < data.size(); ++c)
            for (size_t i = 0; i < data[c].size(); ++i)
            {
                const double t = static_cast<double>(i) / rate;
                // The peak is at most 0.3 + 0.1 = 0.4, so nothing clips. Channels differ on
                // purpose: the low tone is 220 Hz times c + 1 (1760 Hz on the eighth channel) and
                // the 3150 Hz tone is shifted by c radians, so no channel is a copy of another.
                data[c][i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220.0 * static_cast<double>(c + 1) * t) +
                                                0.1 * std::sin(2 * M_PI * 3150.0 * t + static_cast<double>(c)));
            }
    }

    // Copies no samples: it points ptrs, which must already hold one entry per channel, into data.
    // The block number wraps, so k = 257 gives the same block as k = 1, at offset 512.
    void block(int k, std::vector<const float*>& ptrs) const
    {
        const size_t offset = static_cast<size_t>((k % c_blocks) * c_block);
        for (size_t c = 0; c < data.size(); ++c)
            ptrs[c] = data[c].data() + offset;
    }
};

// ---- direct use of the libraries ----

struct direct_pcm_t
{
    int channels;
    int bytes;
    std::vector<uint8_t> out;

    direct_pcm_t(int ch, int sample_bytes)
        : channels(ch), bytes(sample_bytes), out(static_cast<size_t>(ch * c_block * sample_bytes))
    {
    }

    // Writes planar output, all 512 samples of one channel before the next, each sample with its
    // low byte first. Each call overwrites the previous block from the start of out.
    void encode(float const* const* in)
    {
        uint8_t* dst = out.data();
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < c_block; ++i)
            {
                const float x = in[c][i];
                if (bytes == 2)
                {
                    // Clamped before the cast, since converting an out-of-range float to int16_t
                    // is undefined: an input of 1.0 scales to 32768 and becomes 32767.
                    const float v = std::min(32767.0f, std::max(-32768.0f, x * 32768.0f));
                    const uint16_t s = static_cast<uint16_t>(static_cast<int16_t>(v));
                    *dst++ = static_cast<uint8_t>(s);
                    *dst++ = static_cast<uint8_t>(s >> 8);
                }
                else
                {
                    const double v = std::min(8388607.0, std::max(-8388608.0, static_cast<double>(x) * 8388608.0));
                    // The low three bytes of the 32-bit two's complement value are the 24-bit
                    // sample: -1.0 gives -8388608, or 0xFF800000, stored as 00 00 80.
                    const uint32_t s = static_cast<uint32_t>(static_cast<int32_t>(v));
                    *dst++ = static_cast<uint8_t>(s);
                    *dst++ = static_cast<uint8_t>(s >> 8);
                    *dst++ = static_cast<uint8_t>(s >> 16);
                }
            }
        // Makes the result count as used, so the compiler cannot drop the conversion loop.
        benchmark::DoNotOptimize(out.data());
    }
};

// Streaming resampler that keeps its filter state from block to block. It owns the soxr handle,
// and ptrs points into the buffers of out, so those must not be resized after construction.
struct direct_soxr_t
{
    soxr_t handle = nullptr;
    std::vector<std::vector<float>> out;
    std::vector<float*> ptrs;

    direct_soxr_t(double in_rate, double out_rate, int channels)
        : out(static_cast<size_t>(channels), std::vector<float>(4096))
    {
        // The _S formats are split: one pointer per channel on both sides, which matches the
        // host's blocks and saves a deinterleaving step.
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
        handle = soxr_create(in_rate, out_rate, static_cast<unsigned>(channels), nullptr, &io, nullptr, nullptr);
        for (auto& channel : out)
            ptrs.push_back(channel.data());
    }
    ~direct_soxr_t() { soxr_delete(handle); }

    // Returns the frames written per channel, to be read through ptrs until the next call. The
    // count varies: 512 frames at 44100 Hz are about 557 at 48000 Hz on average, and the first
    // calls can give fewer while the filter fills.
    int process(float const* const* in, int frames)
    {
        size_t used = 0, done = 0;
        soxr_process(handle, in, static_cast<size_t>(frames), &used, ptrs.data(), 4096, &done);
        return static_cast<int>(done);
    }
};

struct direct_opus_t
{
    int channels;
    OpusMSEncoder* enc = nullptr;
    std::unique_ptr<direct_soxr_t> soxr;
    // Interleaved samples waiting for a full Opus frame. queued counts frames, not floats, so the
    // next free float is at queued * channels.
    std::vector<float> queue;
    size_t queued = 0;
    std::vector<unsigned char> out;

    direct_opus_t(int ch, double rate)
        : channels(ch), queue(static_cast<size_t>(ch) * 8192), out(static_cast<size_t>(ch) * 9011 * 4)
    {
        // Identity mapping with ch streams and none coupled: every channel is coded as a mono
        // stream of its own, even in stereo.
        std::vector<unsigned char> mapping;
        for (int c = 0; c < ch; ++c)
            mapping.push_back(static_cast<unsigned char>(c));
        int error = 0;
        enc = opus_multistream_encoder_create(48000, ch, ch, 0, mapping.data(), OPUS_APPLICATION_AUDIO, &error);
        // The multistream bitrate is the total over all streams, hence the factor: 256000 for two
        // channels, 1024000 for eight.
        opus_multistream_encoder_ctl(enc, OPUS_SET_BITRATE(128000 * ch));
        opus_multistream_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
        opus_multistream_encoder_ctl(enc, OPUS_SET_INBAND_FEC(0));
        if (rate != 48000)
            soxr = std::make_unique<direct_soxr_t>(rate, 48000, ch);
    }
    ~direct_opus_t() { opus_multistream_encoder_destroy(enc); }

    // Resamples if needed, interleaves into the queue, then encodes as many 960-frame packets (20
    // ms at 48000 Hz) as the queue holds. At 48000 Hz the first call only queues 512 frames; the
    // second reaches 1024, encodes one packet and leaves 64.
    void encode(float const* const* in)
    {
        int frames = c_block;
        if (soxr)
        {
            frames = soxr->process(in, c_block);
            in = soxr->ptrs.data();
        }
        const size_t n = static_cast<size_t>(channels);
        for (size_t c = 0; c < n; ++c)
            for (size_t i = 0; i < static_cast<size_t>(frames); ++i)
                queue[(queued + i) * n + c] = in[c][i];
        queued += static_cast<size_t>(frames);
        size_t read = 0, at = 0;
        while (queued - read >= 960)
        {
            const int size = opus_multistream_encode_float(enc, queue.data() + read * n, 960, out.data() + at,
                                                           static_cast<opus_int32>(n * 9011));
            // libopus returns a negative code on failure; it adds nothing to the write position.
            at += static_cast<size_t>(std::max(size, 0));
            read += 960;
        }
        // Moves the remainder to the front for the next call. When no packet was due, read is 0
        // and source and destination are the same, which memmove allows and memcpy does not.
        std::memmove(queue.data(), queue.data() + read * n, (queued - read) * n * sizeof(float));
        queued -= read;
        benchmark::DoNotOptimize(out.data());
    }
};

// Splits the channels over several AAC encoders that run in step: they share one fill level, so
// all their frames become full at the same moment.
struct direct_aac_t
{
    std::vector<AVCodecContext*> ctx;
    std::vector<AVFrame*> frames;
    std::vector<int> first;
    AVPacket* packet = nullptr;
    int filled = 0;
    int index = 0;
    std::vector<uint8_t> out;

    direct_aac_t(int channels, double rate) : index(adts_sample_rate(rate)), out(64 * 1024)
    {
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        // The first encoder takes up to two channels and each further channel gets a mono one: 2
        // channels need one encoder, 8 need seven.
        const int instances = channels < 3 ? 1 : channels - 1;
        for (int i = 0; i < instances; ++i)
        {
            const int c = i == 0 ? std::min(channels, 2) : 1;
            AVCodecContext* cx = avcodec_alloc_context3(codec);
            cx->sample_fmt = AV_SAMPLE_FMT_FLTP;
            cx->sample_rate = static_cast<int>(rate);
            av_channel_layout_default(&cx->ch_layout, c);
            // Set per encoder, so the total grows with the number of encoders.
            cx->bit_rate = 256000;
            avcodec_open2(cx, codec, nullptr);
            AVFrame* f = av_frame_alloc();
            f->nb_samples = 1024;
            f->format = AV_SAMPLE_FMT_FLTP;
            av_channel_layout_copy(&f->ch_layout, &cx->ch_layout);
            // Allocates from the sample count, format and layout, which therefore have to be set
            // before this call.
            av_frame_get_buffer(f, 0);
            ctx.push_back(cx);
            frames.push_back(f);
            // First input channel of each encoder: 0 for the first, then 2, 3 and so on, as
            // channel 1 is already in the stereo pair.
            first.push_back(i == 0 ? 0 : i + 1);
        }
        packet = av_packet_alloc();
    }
    ~direct_aac_t()
    {
        // By reference, because the free functions take the pointer's address and set it to null.
        for (auto& cx : ctx)
            avcodec_free_context(&cx);
        for (auto& f : frames)
            av_frame_free(&f);
        av_packet_free(&packet);
    }

    // 44100 and 48000 Hz need no conversion: blocks go straight into the
    // codec frames, a frame is sent when it holds 1024 samples.
    void encode(float const* const* in)
    {
        size_t at = 0;
        for (int done = 0; done < c_block;)
        {
            // Takes what is left of the block or of the codec frame, whichever is less. With
            // 512-frame blocks that is the whole block, and every second call completes a frame.
            const int n = std::min(c_block - done, 1024 - filled);
            for (size_t i = 0; i < ctx.size(); ++i)
                for (int k = 0; k < frames[i]->ch_layout.nb_channels; ++k)
                    std::memcpy(reinterpret_cast<float*>(frames[i]->extended_data[k]) + filled, in[first[i] + k] + done,
                                sizeof(float) * static_cast<size_t>(n));
            filled += n;
            done += n;
            if (filled < 1024)
                continue;
            filled = 0;
            for (size_t i = 0; i < ctx.size(); ++i)
            {
                avcodec_send_frame(ctx[i], frames[i]);
                // One frame in need not give one packet out: the encoder may hold back its first
                // frames, so packets are drained until it has none ready.
                while (avcodec_receive_packet(ctx[i], packet) == 0)
                {
                    // The payload goes 7 bytes further on, behind the ADTS header, and at advances
                    // by both, so the packets of all encoders lie back to back in out.
                    adts_write_header(out.data() + at, packet->size, index, 2);
                    std::memcpy(out.data() + at + 7, packet->data, static_cast<size_t>(packet->size));
                    at += static_cast<size_t>(packet->size) + 7;
                    av_packet_unref(packet);
                }
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
};

// ---- benchmarks ----

void bm_ours(benchmark::State& state)
{
    const int codec = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    const double rate = static_cast<double>(state.range(2));
    // Built before the loop, so only encoding is timed; bm_create measures the construction.
    auto enc = encoder_create(format_for(codec, channels, rate), c_block);
    input_t input(channels, rate);
    std::vector<const float*> ptrs(static_cast<size_t>(channels));
    int k = 0;
    for (auto _ : state)
    {
        input.block(k++, ptrs);
        enc->encode_samples(ptrs.data(), c_block);
        // A block does not always complete a codec frame, so output is taken only when there is
        // some. It is read between data_lock and data_was_sent.
        if (enc->has_data_to_send())
        {
            enc->data_lock();
            benchmark::DoNotOptimize(enc->out_bytes.data());
            enc->data_was_sent();
        }
    }
}

void bm_direct(benchmark::State& state)
{
    const int codec = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    const double rate = static_cast<double>(state.range(2));
    input_t input(channels, rate);
    std::vector<const float*> ptrs(static_cast<size_t>(channels));
    int k = 0;
    // A generic lambda, compiled separately for each direct struct, so the loop calls encode
    // without virtual dispatch. Picking the next block is timed here just as in bm_ours, which
    // keeps the ratio fair.
    auto run = [&](auto& direct)
    {
        for (auto _ : state)
        {
            input.block(k++, ptrs);
            direct.encode(ptrs.data());
        }
    };
    if (codec == codec_pcm16 || codec == codec_pcm24)
    {
        direct_pcm_t direct(channels, codec == codec_pcm16 ? 2 : 3);
        run(direct);
    }
    else if (codec == codec_opus)
    {
        direct_opus_t direct(channels, rate);
        run(direct);
    }
    else
    {
        direct_aac_t direct(channels, rate);
        run(direct);
    }
}

void arguments(benchmark::internal::Benchmark* b)
{
    // 4 codecs, 2 channel counts and 2 rates make 16 cases per function. print_ratios walks the
    // same lists, so a value added only here is measured but missing from the table. direct_aac_t
    // has no resampler, which limits the rates that can be added.
    for (int codec : {codec_pcm16, codec_pcm24, codec_opus, codec_aac})
        for (int channels : {2, 8})
            for (int rate : {48000, 44100})
                b->Args({codec, channels, rate});
    // These names become part of each benchmark's name, and print_ratios rebuilds them letter for
    // letter.
    b->ArgNames({"codec", "ch", "rate"});
    // The ratio table needs the median, which the library computes only from two or more
    // repetitions.
    b->Repetitions(5);
    b->ReportAggregatesOnly(true);
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(bm_ours)->Apply(arguments);
BENCHMARK(bm_direct)->Apply(arguments);

// Building an encoder, as a format change does on the transmitter's sender thread (which sends
// every instance's blocks meanwhile): the time another instance's sending waits.
void bm_create(benchmark::State& state)
{
    const int codec = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    const shared::audio_format format = format_for(codec, channels, 48000);
    // The returned object is a temporary that ends with each iteration, so its destruction is
    // timed as well.
    for (auto _ : state)
        benchmark::DoNotOptimize(encoder_create(format, c_block));
}
BENCHMARK(bm_create)
    ->Args({codec_pcm24, 2})
    ->Args({codec_opus, 2})
    ->Args({codec_opus, 8})
    ->Args({codec_aac, 2})
    ->Args({codec_aac, 8})
    ->ArgNames({"codec", "ch"})
    ->Unit(benchmark::kMicrosecond);

// Keeps the median CPU time of every benchmark for the ratio table.
class ratio_reporter_t : public benchmark::ConsoleReporter
{
public:
    // Picks out the median rows under keys such as bm_ours/codec:2/ch:8/rate:44100, then passes
    // everything on to the base class, without which the console would show no results. The time
    // is in the benchmark's own unit, microseconds here.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.aggregate_name == "median")
                medians[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratios() const
    {
        std::printf("\nours/direct (median CPU time per 512-frame block)\n");
        std::printf("%-6s %3s %6s %12s %12s %7s\n", "codec", "ch", "rate", "ours us", "direct us", "ratio");
        for (int codec : {codec_pcm16, codec_pcm24, codec_opus, codec_aac})
            for (int channels : {2, 8})
                for (int rate : {48000, 44100})
                {
                    const std::string args = "codec:" + std::to_string(codec) + "/ch:" + std::to_string(channels) +
                                             "/rate:" + std::to_string(rate);
                    const auto ours = medians.find("bm_ours/" + args);
                    const auto direct = medians.find("bm_direct/" + args);
                    // A case is missing when a filter on the command line left out either side;
                    // its row is skipped.
                    if (ours == medians.end() || direct == medians.end())
                        continue;
                    std::printf("%-6s %3d %6d %12.2f %12.2f %7.3f\n", codec_name(codec), channels, rate, ours->second,
                                direct->second, ours->second / direct->second);
                }
    }

private:
    std::map<std::string, double> medians;
};
} // namespace

int main(int argc, char** argv)
{
    // Repetitions of "ours" and "direct" are interleaved at random, so a
    // change of machine load during the run does not favour either side.
    // Flags given on the command line come later and win.
    std::vector<char*> args(argv, argv + argc);
    // A writable array because the library takes char**, not const strings. It has to live as long
    // as args points to it.
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    // Goes right behind the program name, ahead of the user's flags.
    args.insert(args.begin() + 1, interleave);
    // Count and pointer are taken after the insertion, which may have moved the vector's storage.
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows, so anything left over is a mistyped one and ends
    // the run before any measuring.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ratio_reporter_t reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Only after the run, when the reporter has collected all medians.
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
