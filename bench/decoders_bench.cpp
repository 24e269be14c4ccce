// Cost of one 512-frame host block of a received stream, per codec and
// channel count: a 48 kHz stream played into a 44.1 kHz host. Each iteration
// decodes the messages the block needs and pulls 512 converted frames. "ours"
// is decoder_create + decode_impl + pull; "direct" is the same work written
// straight against libopus / libavcodec / a plain PCM loop and libsoxr, with
// a planar FIFO between decoder and converter. The messages are made once by
// the transmitter's encoders. Prints the ratio ours/direct at the end; the
// target is at most 1.15.

#include "receiver/codec/decoder.h"
#include "transmitter/codec/encoder.h"

#include <benchmark/benchmark.h>

#include <opus/opus_multistream.h>
#include <soxr.h>

// Two benchmarks share one shape: make_messages fills a ring of encoded messages before timing
// starts, then every iteration decodes until at least c_keep_waiting stream frames are queued and
// converts one host block. bm_ours does this through decoder_t, whose read and write positions
// tell how much is queued. bm_direct picks one direct_*_t decoder, which appends to a fifo_t that
// direct_soxr_t drains. ratio_reporter_t collects the medians by benchmark name while they run, so
// the table can be printed only after the run, and its names must match those that arguments()
// produces.
extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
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
// Serves both as the block fed to the encoder and as the host block pulled, so the output buffers
// on both sides are sized by it.
constexpr int c_block = 512;
constexpr double c_stream_rate = 48000;
constexpr double c_host_rate = 44100;
/// Decode another message while fewer stream frames than this are waiting
/// (a 512-frame host block takes about 557).
constexpr uint64_t c_keep_waiting = 1200;

// These values are the benchmark's "codec" argument and appear in its name. They are not the codec
// numbers of shared::audio_format: Opus is 2 here but 3 in the format, so convert with format_for.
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

// Used for the encoder and for decoder_create alike, so both ends agree on the stream. Bitrate is
// set only for Opus and AAC, bit depth only for PCM.
shared::audio_format format_for(int codec, int channels)
{
    shared::audio_format fmt;
    fmt.sample_rate = c_stream_rate;
    fmt.is_float = true;
    fmt.num_channels = channels;
    switch (codec)
    {
    case codec_pcm16:
        fmt.codec = 0, fmt.bit_depth = 16;
        break;
    case codec_pcm24:
        fmt.codec = 0, fmt.bit_depth = 24;
        break;
    case codec_opus:
        fmt.codec = 3, fmt.bitrate = 128000;
        break;
    default:
        fmt.codec = 2, fmt.bitrate = 256000;
        break;
    }
    return fmt;
}

/// Four seconds of music-like input through our encoder: the messages a receiver gets.
std::vector<std::string> make_messages(int codec, int channels)
{
    auto enc = encoder_create(format_for(codec, channels), c_block);
    std::vector<std::vector<float>> in(static_cast<size_t>(channels), std::vector<float>(c_block));
    std::vector<const float*> ptrs;
    for (auto& channel : in)
        ptrs.push_back(channel.data());
    std::vector<std::string> messages;
    // 192000 frames in steps of 512 make exactly 375 blocks. Input the encoder still holds after
    // the last one is not flushed, so it is in no message.
    for (int64_t at = 0; at < 4 * 48000; at += c_block)
    {
        for (size_t c = 0; c < in.size(); ++c)
            for (int i = 0; i < c_block; ++i)
            {
                const double t = static_cast<double>(at + i) / c_stream_rate;
                // Each channel gets its own base tone (220 Hz for the first, 1760 Hz for the
                // eighth) and its own phase of the high tone, so channels are not copies of each
                // other. The sum peaks at 0.4 at most, clear of clipping.
                in[c][static_cast<size_t>(i)] =
                    static_cast<float>(0.3 * std::sin(2 * M_PI * 220.0 * static_cast<double>(c + 1) * t) +
                                       0.1 * std::sin(2 * M_PI * 3150.0 * t + static_cast<double>(c)));
            }
        enc->encode_samples(ptrs.data(), c_block);
        if (!enc->has_data_to_send())
            continue;
        // packet_sizes and out_bytes are read only between data_lock and data_was_sent, and copied
        // into strings, because the encoder goes on to the next block afterwards.
        enc->data_lock();
        size_t offset = 0;
        // Packets lie back to back in out_bytes: sizes 300 and 310 would start at offsets 0 and
        // 300. Each becomes one message.
        for (int32_t size : enc->packet_sizes)
        {
            messages.emplace_back(reinterpret_cast<const char*>(enc->out_bytes.data() + offset),
                                  static_cast<size_t>(size));
            offset += static_cast<size_t>(size);
        }
        enc->data_was_sent();
    }
    return messages;
}

// ---- direct use of the libraries ----

/// Planar FIFO between a decoder and libsoxr, the way a direct user would write it.
struct fifo_t
{
    // 65536 frames per channel, never resized. Nothing checks the bound: it holds because the
    // benchmark decodes only while fewer than 1200 frames wait, and an Opus message, for one, adds
    // at most 5760.
    std::vector<std::vector<float>> data;
    size_t filled = 0;

    explicit fifo_t(int channels) : data(static_cast<size_t>(channels), std::vector<float>(65536)) {}

    // Where the next decoded frame of channel c goes. Decoders write every channel here first and
    // raise filled once at the end; raising it earlier would shift the later channels.
    float* tail(size_t c) { return data[c].data() + filled; }

    // Moves the unread frames to the front, so the converter can always read from index 0. With
    // 1300 filled, dropping 557 moves 743. frames must not exceed filled, or the unsigned
    // subtraction wraps.
    void drop(size_t frames)
    {
        for (auto& channel : data)
            std::memmove(channel.data(), channel.data() + frames, (filled - frames) * sizeof(float));
        filled -= frames;
    }
};

struct direct_soxr_t
{
    soxr_t handle = nullptr;
    std::vector<std::vector<float>> out;
    std::vector<float*> out_ptrs;
    std::vector<const float*> in_ptrs;

    explicit direct_soxr_t(int channels)
        : out(static_cast<size_t>(channels), std::vector<float>(c_block)), in_ptrs(static_cast<size_t>(channels))
    {
        // The _S types mean split channels: soxr takes an array of pointers, one per channel,
        // which matches the planar FIFO. The null quality and runtime specs below select the
        // library's defaults.
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
        handle =
            soxr_create(c_stream_rate, c_host_rate, static_cast<unsigned>(channels), nullptr, &io, nullptr, nullptr);
        for (auto& channel : out)
            out_ptrs.push_back(channel.data());
    }
    ~direct_soxr_t() { soxr_delete(handle); }

    void pull(fifo_t& fifo)
    {
        for (size_t c = 0; c < in_ptrs.size(); ++c)
            in_ptrs[c] = fifo.data[c].data();
        size_t used = 0, done = 0;
        // soxr may take fewer frames than it is offered. Only the used ones are dropped; the rest
        // stay queued and are offered again on the next call.
        soxr_process(handle, in_ptrs.data(), fifo.filled, &used, out_ptrs.data(), c_block, &done);
        fifo.drop(used);
        benchmark::DoNotOptimize(out_ptrs.data());
    }
};

struct direct_pcm_t
{
    int channels;
    int bytes;

    // PCM messages are planar, one whole channel after another. A stereo 24-bit message of 3072
    // bytes holds 3072 / (3 * 2) = 512 frames, and its second channel starts at byte 1536.
    void decode(const std::string& m, fifo_t& fifo) const
    {
        const auto* p = reinterpret_cast<const uint8_t*>(m.data());
        const size_t frames = m.size() / static_cast<size_t>(bytes * channels);
        for (size_t c = 0; c < static_cast<size_t>(channels); ++c)
        {
            float* dst = fifo.tail(c);
            const uint8_t* src = p + c * frames * static_cast<size_t>(bytes);
            // Samples are little-endian. A 24-bit one is shifted to the top of 32 bits and back
            // down so its sign bit spreads: 00 00 80 becomes 0x80000000, then -8388608, then -1.0.
            // The 16-bit path gets its sign from the int16_t cast.
            for (size_t i = 0; i < frames; ++i, src += bytes)
                dst[i] = bytes == 2
                             ? static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(src[0] | (src[1] << 8)))) /
                                   32768.0f
                             : static_cast<float>(static_cast<int32_t>((static_cast<uint32_t>(src[0]) |
                                                                        (static_cast<uint32_t>(src[1]) << 8) |
                                                                        (static_cast<uint32_t>(src[2]) << 16))
                                                                       << 8) >>
                                                  8) /
                                   8388608.0f;
        }
        fifo.filled += frames;
    }
};

struct direct_opus_t
{
    int channels;
    OpusMSDecoder* dec = nullptr;
    std::vector<float> pcm;

    // 5760 frames per channel is 120 ms at 48 kHz, the longest Opus packet, so any packet fits in
    // pcm.
    explicit direct_opus_t(int ch) : channels(ch), pcm(static_cast<size_t>(ch) * 5760)
    {
        // Identity mapping with ch streams and none coupled: every channel is a mono stream of its
        // own. The messages must have been encoded with the same layout.
        std::vector<unsigned char> mapping;
        for (int c = 0; c < ch; ++c)
            mapping.push_back(static_cast<unsigned char>(c));
        int error = 0;
        dec = opus_multistream_decoder_create(48000, ch, ch, 0, mapping.data(), &error);
    }
    ~direct_opus_t() { opus_multistream_decoder_destroy(dec); }

    void decode(const std::string& m, fifo_t& fifo)
    {
        // The result is negative on an error. It is clamped to 0 below, so a failed message adds
        // no frames and the caller's loop moves on to the next one.
        const int frames = opus_multistream_decode_float(dec, reinterpret_cast<const unsigned char*>(m.data()),
                                                         static_cast<opus_int32>(m.size()), pcm.data(), 5760, 0);
        const size_t n = static_cast<size_t>(channels);
        // libopus returns interleaved samples; this spreads them into the planar FIFO.
        for (size_t c = 0; c < n; ++c)
        {
            float* dst = fifo.tail(c);
            for (size_t i = 0; i < static_cast<size_t>(std::max(frames, 0)); ++i)
                dst[i] = pcm[i * n + c];
        }
        fifo.filled += static_cast<size_t>(std::max(frames, 0));
    }
};

struct direct_aac_t
{
    std::vector<AVCodecContext*> ctx;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    // An ADTS length has 13 bits, so a frame is at most 8191 bytes and its payload fits in 8192.
    // libavcodec requires the padding because it may read past the end of a packet.
    std::vector<uint8_t> payload = std::vector<uint8_t>(8192 + AV_INPUT_BUFFER_PADDING_SIZE);

    explicit direct_aac_t(int channels)
    {
        const AVCodec* codec = avcodec_find_decoder_by_name("aac");
        // The first decoder takes a stereo pair and each further one a single channel: 8 channels
        // need 7 decoders (2 + 6 * 1), 2 channels need one.
        const int instances = channels < 3 ? 1 : channels - 1;
        for (int i = 0; i < instances; ++i)
        {
            const int c = (i == 0 && channels >= 2) ? 2 : 1;
            AVCodecContext* cx = avcodec_alloc_context3(codec);
            cx->sample_rate = static_cast<int>(c_stream_rate);
            av_channel_layout_default(&cx->ch_layout, c);
            // Must come from libavutil's allocator, since avcodec_free_context frees it along with
            // the context.
            cx->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
            cx->extradata_size = 2;
            // Five bits of object type, four of rate index, four of channel count: stereo gives
            // 0x11 0x90, mono 0x11 0x88.
            cx->extradata[0] = static_cast<uint8_t>((2 << 3) | (3 >> 1)); // AAC-LC, 48000 Hz
            cx->extradata[1] = static_cast<uint8_t>(((3 & 1) << 7) | (c << 3));
            avcodec_open2(cx, codec, nullptr);
            ctx.push_back(cx);
        }
        packet = av_packet_alloc();
        frame = av_frame_alloc();
    }
    ~direct_aac_t()
    {
        for (auto& cx : ctx)
            avcodec_free_context(&cx);
        av_packet_free(&packet);
        av_frame_free(&frame);
    }

    // A message holds one ADTS frame per decoder, back to back and in the order of ctx. at walks
    // the bytes and channel the FIFO's channels.
    void decode(const std::string& m, fifo_t& fifo)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(m.data());
        size_t at = 0;
        size_t channel = 0;
        int frames = 0;
        for (AVCodecContext* cx : ctx)
        {
            // The length spans header bytes 3 to 5 and includes the 7-byte header: 0, 0x20 and
            // 0x1F in those places give 256, so 249 bytes of payload. The header is stripped
            // because extradata already carries the configuration.
            const size_t length =
                (static_cast<size_t>(p[at + 3] & 3) << 11) | (static_cast<size_t>(p[at + 4]) << 3) | (p[at + 5] >> 5);
            std::memcpy(payload.data(), p + at + 7, length - 7);
            packet->data = payload.data();
            packet->size = static_cast<int>(length - 7);
            avcodec_send_packet(cx, packet);
            if (avcodec_receive_frame(cx, frame) == 0)
            {
                // The decoder's output is planar float, one plane per channel, so whole planes are
                // copied without conversion.
                for (int k = 0; k < frame->ch_layout.nb_channels; ++k)
                    std::memcpy(fifo.tail(channel + static_cast<size_t>(k)), frame->extended_data[k],
                                sizeof(float) * static_cast<size_t>(frame->nb_samples));
                frames = frame->nb_samples;
                av_frame_unref(frame);
            }
            // Both advance even when a decoder returned no frame, so the following decoders keep
            // their own bytes and channels.
            channel += static_cast<size_t>(cx->ch_layout.nb_channels);
            at += length;
        }
        fifo.filled += static_cast<size_t>(frames);
    }
};

// ---- benchmarks ----

void bm_ours(benchmark::State& state)
{
    const int codec = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    const auto messages = make_messages(codec, channels);
    auto dec = decoder_create(format_for(codec, channels), c_host_rate, 0.5); // the receiver's default latency
    std::vector<std::vector<float>> out(static_cast<size_t>(channels), std::vector<float>(c_block));
    std::vector<float*> ptrs;
    for (auto& channel : out)
        ptrs.push_back(channel.data());
    size_t next = 0;
    for (auto _ : state)
    {
        // The difference is the number of stream frames decoded but not yet pulled. Decoding comes
        // in whole messages, so its cost is uneven: a 1024-frame AAC message covers about 1.8
        // blocks of 557, and some iterations decode nothing.
        while (dec->write_position.load() - dec->read_position.load() < c_keep_waiting)
        {
            const std::string& m = messages[next++ % messages.size()];
            dec->decode_impl(m.data(), m.size());
        }
        dec->pull(ptrs.data(), channels, c_block);
        benchmark::DoNotOptimize(ptrs.data());
    }
}

void bm_direct(benchmark::State& state)
{
    const int codec = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    const auto messages = make_messages(codec, channels);
    fifo_t fifo(channels);
    direct_soxr_t soxr(channels);
    size_t next = 0;
    // A generic lambda, instantiated for each decoder type, so the timed loop calls decode
    // directly and the reference carries no virtual call.
    auto run = [&](auto& direct)
    {
        for (auto _ : state)
        {
            while (fifo.filled < c_keep_waiting)
                direct.decode(messages[next++ % messages.size()], fifo);
            soxr.pull(fifo);
        }
    };
    if (codec == codec_pcm16 || codec == codec_pcm24)
    {
        direct_pcm_t direct{channels, codec == codec_pcm16 ? 2 : 3};
        run(direct);
    }
    else if (codec == codec_opus)
    {
        direct_opus_t direct(channels);
        run(direct);
    }
    else
    {
        direct_aac_t direct(channels);
        run(direct);
    }
}

// Eight cases per function. The argument names become part of the benchmark's name, such as
// "codec:2/ch:8", which print_ratios rebuilds; change both together. The repetitions are what
// produce the median that the reporter looks for.
void arguments(benchmark::internal::Benchmark* b)
{
    for (int codec : {codec_pcm16, codec_pcm24, codec_opus, codec_aac})
        for (int channels : {2, 8})
            b->Args({codec, channels});
    b->ArgNames({"codec", "ch"});
    b->Repetitions(5);
    b->ReportAggregatesOnly(true);
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(bm_ours)->Apply(arguments);
BENCHMARK(bm_direct)->Apply(arguments);

// Keeps the median CPU time of every benchmark for the ratio table.
class ratio_reporter_t : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // The key leaves out the repetition suffix, giving for example "bm_ours/codec:2/ch:8". The
        // time is per iteration, in the microseconds set by arguments().
        for (const Run& run : runs)
            if (run.aggregate_name == "median")
                medians[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratios() const
    {
        std::printf("\nours/direct (median CPU time per 512-frame host block, 48 kHz stream into a 44.1 kHz host)\n");
        std::printf("%-6s %3s %12s %12s %7s\n", "codec", "ch", "ours us", "direct us", "ratio");
        for (int codec : {codec_pcm16, codec_pcm24, codec_opus, codec_aac})
            for (int channels : {2, 8})
            {
                const std::string args = "codec:" + std::to_string(codec) + "/ch:" + std::to_string(channels);
                const auto ours = medians.find("bm_ours/" + args);
                const auto direct = medians.find("bm_direct/" + args);
                // A command-line filter can leave out either side; such a pair gets no row.
                if (ours == medians.end() || direct == medians.end())
                    continue;
                std::printf("%-6s %3d %12.2f %12.2f %7.3f\n", codec_name(codec), channels, ours->second, direct->second,
                            ours->second / direct->second);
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
    std::vector<char*> args(argv, argv + argc);
    // A writable array because argv holds char*, and it must outlive Initialize. Placed right
    // after the program name, it comes before the user's own flags, so a later one can override
    // it.
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ratio_reporter_t reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
