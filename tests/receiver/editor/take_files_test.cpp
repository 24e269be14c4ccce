// Any file in the recordings folder, taken the way the window takes a chosen take: loaded by its
// name, played in host-sized blocks, its waveform drawn in the view. Each file is made here, a
// small one. Files against the header's rules are refused and logged once with their name and
// the reason; well-formed takes from other programs play their samples, whatever metadata they
// carry. For every file: no crash, no hang, no allocation above c_max_allocation (c_max_allocated
// in all), and every sample the host gets finite and within +-4.

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "receiver/editor/waveform_view.h"
#include "receiver/recorder/audio_player.h"
#include "receiver/recorder/record_file.h"
#include "tests/receiver/recorder/wav_test_util.h"
#include "tests/support/file_text.h"
#include "tests/support/hostile_files.h"
#include "tests/support/tr_temp_home.h"

// ---- Allocations while a case runs, on every thread ----------------------------------------

namespace
{
std::atomic<bool> g_watching{false};
std::atomic<size_t> g_largest{0};
std::atomic<size_t> g_total{0};

void note_allocation(size_t bytes)
{
    if (!g_watching.load(std::memory_order_relaxed))
        return;
    g_total.fetch_add(bytes, std::memory_order_relaxed);
    size_t seen = g_largest.load(std::memory_order_relaxed);
    while (bytes > seen && !g_largest.compare_exchange_weak(seen, bytes, std::memory_order_relaxed))
    {
    }
}

void* allocate(size_t bytes)
{
    note_allocation(bytes);
    if (void* p = std::malloc(bytes != 0 ? bytes : 1))
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new(size_t bytes)
{
    return allocate(bytes);
}
void* operator new[](size_t bytes)
{
    return allocate(bytes);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    std::free(p);
}

namespace
{
constexpr double c_host_rate = 48000;
constexpr int c_block = 512;
/// The player's read-ahead for 64 channels is 8 MiB in one piece; a file's claims never count.
constexpr size_t c_max_allocation = size_t(16) << 20;
constexpr size_t c_max_allocated = size_t(64) << 20;

// ---- Making WAV files ---------------------------------------------------------------------

/// A chunk whose size field says `claimed`, whatever follows.
std::string chunk_claiming(const char* id, uint32_t claimed, const std::string& body)
{
    return std::string(id, 4) + le(claimed, 4) + body;
}

std::string chunk(const char* id, const std::string& body)
{
    return chunk_claiming(id, (uint32_t)body.size(), body) + (body.size() % 2 != 0 ? std::string(1, '\0') : "");
}

std::string wave(const std::string& chunks, const char* riff = "RIFF", uint32_t riff_size = 0)
{
    return std::string(riff, 4) + le(riff_size != 0 ? riff_size : 4 + chunks.size(), 4) + "WAVE" + chunks;
}

std::string extensible_body(int channels, uint32_t rate, int bits, int sub_tag, bool known_guid = true)
{
    const std::string tail = known_guid ? std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14)
                                        : std::string(14, '\x42');
    return fmt_body(0xFFFE, channels, rate, bits) + le(22, 2) + le(bits, 2) + le(0, 4) + le(sub_tag, 2) + tail;
}

std::string fmt(int tag, int channels, uint32_t rate, int bits)
{
    return chunk("fmt ", fmt_body(tag, channels, rate, bits));
}

/// Frames as a file holds them, and what the player should make of them.
struct samples_t
{
    std::string bytes;
    std::vector<std::vector<float>> expected; ///< per channel
};

/// `frames` frames of a signal (or, `level` given, that constant level) in one sample format.
samples_t make_samples(int channels, int frames, int bits, bool is_float, float level = NAN)
{
    samples_t s;
    s.expected.assign((size_t)channels, {});
    for (int i = 0; i < frames; ++i)
        for (int ch = 0; ch < channels; ++ch)
        {
            const float v = std::isnan(level) ? 0.5f * std::sin(0.01f * float(i + 1) * float(ch + 1)) : level;
            float heard = v;
            if (is_float)
            {
                uint32_t u;
                std::memcpy(&u, &v, 4);
                s.bytes += le(u, 4);
            }
            else
            {
                const double full = std::ldexp(1.0, bits - 1);
                const long long q = std::llround(double(v) * (full - 1));
                s.bytes += le(uint64_t(bits == 8 ? q + 128 : q), bits / 8);
                heard = float(double(q) / full);
            }
            s.expected[(size_t)ch].push_back(heard);
        }
    return s;
}

// ---- The window's path ----------------------------------------------------------------------

/// The processor's part for the player: keeps the latest waveform picture for the view.
struct owner_t : audio_player_helper_t
{
    std::mutex mx;
    std::condition_variable drawn;
    std::vector<thumb_bar_t> picture;
    int picture_current = 0;
    int pictures = 0;
    /// Given, what the waveform had done when it sent its first picture holding a bar, and its
    /// latest picture.
    audio_player_t* player = nullptr;
    thumbnail_work_t at_first_bars;
    thumbnail_work_t at_picture;

    void update_playhead(const std::string&) override {}
    void draw_audio_thumbnails(thumbnail_buffer_t* buffer) override
    {
        if (buffer == nullptr)
            return;
        {
            std::lock_guard<std::mutex> lk(mx);
            picture = buffer->bars;
            picture_current = buffer->current;
            ++pictures;
            if (player != nullptr)
            {
                at_picture = player->work_counts();
                if (at_first_bars.bytes_read == 0 && !picture.empty())
                    at_first_bars = at_picture;
            }
        }
        drawn.notify_all();
    }
    void recorder_player_state_changed() override {}

    /// The window's waveform view draws the last picture.
    void paint_last_picture(const juce::String& name)
    {
        wave_form_t view;
        view.name_provider = [&] { return name; };
        view.setSize(287, 30);
        {
            std::lock_guard<std::mutex> lk(mx);
            thumbnail_buffer_t buffer;
            buffer.bars = picture;
            buffer.current = picture_current;
            view.set_thumbnail(buffer);
        }
        mtr::meter_info_t meter;
        view.meter_source = &meter;
        juce::Image image(juce::Image::ARGB, view.getWidth(), view.getHeight(), true);
        juce::Graphics g(image);
        view.paint(g);
    }
};

struct outcome_t
{
    bool loaded = false;
    int channels = 0;
    bool ended = false;
    std::vector<std::vector<float>> heard; ///< the frames that came from the take
    int bad_samples = 0;                   ///< not finite, or beyond +-4
    size_t largest = 0;
    size_t allocated = 0;
};

/// Loads `name` as the window does, waits for the waveform, plays it through to its end in
/// 512-frame blocks at 48 kHz (a host's blocks as fast as they come: a block the read-ahead
/// has not filled yet holds fewer frames from the take) and draws the view.
outcome_t play_as_the_window_does(const juce::String& name)
{
    outcome_t out;
    owner_t owner;
    g_largest = 0;
    g_total = 0;
    g_watching = true;
    {
        audio_player_t player(&owner);
        player.prepare_to_play(c_block, c_host_rate);
        out.loaded = player.load_file(name);
        out.channels = player.num_channels();
        if (out.loaded)
        {
            // Bounded: every case below is more than one bar long, so a picture comes.
            std::unique_lock<std::mutex> lk(owner.mx);
            owner.drawn.wait_for(lk, std::chrono::seconds(30), [&] { return owner.pictures > 0; });
        }

        const int host_channels = std::max(out.channels, 2);
        std::vector<std::vector<float>> block((size_t)host_channels, std::vector<float>(c_block));
        std::vector<float*> ptrs;
        for (auto& b : block)
            ptrs.push_back(b.data());
        out.heard.assign((size_t)out.channels, {});
        player.set_play_state(true);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do
        {
            for (auto& b : block)
                std::fill(b.begin(), b.end(), 9.0f); // what the player leaves unwritten shows
            const int n = player.render(ptrs.data(), std::max(out.channels, 1), c_block);
            for (int ch = 0; ch < std::max(out.channels, 1); ++ch)
                for (float v : block[(size_t)ch])
                    out.bad_samples += std::isfinite(v) && std::abs(v) <= 4.0f ? 0 : 1;
            for (int ch = 0; ch < out.channels; ++ch)
                out.heard[(size_t)ch].insert(out.heard[(size_t)ch].end(), block[(size_t)ch].begin(),
                                             block[(size_t)ch].begin() + n);
            if (n == 0)
                std::this_thread::yield();
        } while (player.is_playing() && std::chrono::steady_clock::now() < give_up);
        out.ended = !player.is_playing();

        owner.paint_last_picture(juce::String(name));
    }
    g_watching = false;
    out.largest = g_largest;
    out.allocated = g_total;
    return out;
}

struct take_files : ::testing::Test
{
    tr_temp_home_t home;
    std::string log_path;

    void SetUp() override
    {
        ASSERT_TRUE(recordings_folder().createDirectory());
        log_path = (home.path / "log.txt").string();
        lgr_init_t log;
        log.file_path = log_path;
        log.log_startup_line = false;
        lgr_init(log);
    }
    void TearDown() override { lgr_init(lgr_init_t{}); }

    static std::string put(const std::string& name, const std::string& bytes)
    {
        const std::string path = recordings_folder().getChildFile(name).getFullPathName().toStdString();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }

    void expect_bounded(const outcome_t& o)
    {
        EXPECT_EQ(o.bad_samples, 0);
        EXPECT_TRUE(o.ended) << "still playing";
        EXPECT_LE(o.largest, c_max_allocation);
        EXPECT_LE(o.allocated, c_max_allocated);
    }

    void expect_refused(const std::string& name, const std::string& reason)
    {
        SCOPED_TRACE(name);
        const outcome_t o = play_as_the_window_does(name);
        EXPECT_FALSE(o.loaded);
        EXPECT_EQ(o.channels, 0);
        EXPECT_TRUE(o.heard.empty());
        expect_bounded(o);
        {
            // Chosen again after another file: not logged again.
            owner_t owner;
            audio_player_t player(&owner);
            player.load_file(name);
            player.load_file("other.wav");
            player.load_file(name);
        }
        lgr_flush();
        const std::string log = read_text(log_path);
        EXPECT_EQ(count_of(log, name + ": " + reason), 2u) << log; // one for each player
        EXPECT_EQ(count_of(log, name), 2u) << log;
    }
};

std::string signal_data(int channels = 2, int frames = 4800)
{
    return chunk("data", make_samples(channels, frames, 16, false).bytes);
}
} // namespace

TEST_F(take_files, files_against_the_rules_are_refused_and_logged_once_with_their_reason)
{
    const std::string fmt16 = fmt(1, 2, 48000, 16);
    const std::string filler(600, 'm');
    std::string many_junk;
    for (int i = 0; i < 300; ++i)
        many_junk += chunk("JUNK", "");
    struct case_t
    {
        std::string name;
        std::string bytes;
        std::string reason;
    };
    std::vector<case_t> cases = {
        {"fmt past the end.wav", wave(chunk_claiming("fmt ", 0x7FFFFFF0, fmt_body(1, 2, 48000, 16))),
         "\"fmt \" chunk runs past the end of the file"},
        {"LIST INFO past the end.wav", wave(fmt16 + chunk_claiming("LIST", 1000, "INFO")),
         "\"LIST\" chunk runs past the end of the file"},
        {"LIST adtl past the end.wav", wave(fmt16 + chunk_claiming("LIST", 0x00FFFFF0, "adtl") + signal_data()),
         "\"LIST\" chunk runs past the end of the file"},
        {"ds64 past the end.wav",
         wave(chunk_claiming("ds64", 0x7FFFFFF0, std::string(28, '\0')) + fmt16 + signal_data(), "RF64", 0xFFFFFFFF),
         "\"ds64\" chunk runs past the end of the file"},
        {"RF64 without ds64.wav", wave(fmt16 + chunk_claiming("data", 0xFFFFFFFF, std::string(400, '\0')), "RF64"),
         "RF64 data chunk without a ds64 chunk"},
        {"2000 channels.wav", wave(fmt(1, 2000, 48000, 24) + chunk("data", std::string(12000, '\0'))),
         "2000 channels (1 to 64 play)"},
        {"frame past its channels.wav",
         wave(chunk("fmt ", fmt_body(1, 2, 48000, 16, 6000)) + chunk("data", std::string(12000, '\0'))),
         "block align 6000 for 2 channels of 16 bits"},
        {"no channels.wav", wave(fmt(1, 0, 48000, 16) + signal_data()), "0 channels (1 to 64 play)"},
        {"65535 channels.wav", wave(chunk("fmt ", fmt_body(1, 65535, 48000, 16, 0)) + signal_data()),
         "65535 channels (1 to 64 play)"},
        {"2^31 Hz.wav", wave(fmt(1, 2, 0x80000000u, 16) + signal_data()), "2147483648 Hz (8000 to 768000 play)"},
        {"zero Hz.wav", wave(fmt(1, 2, 0, 16) + signal_data()), "0 Hz (8000 to 768000 play)"},
        // 144 bytes claiming 4 GiB of samples.
        {"20 Hz.wav", wave(fmt(1, 2, 20, 16) + chunk_claiming("data", 0xFFFFFFFF, std::string(100, '\1'))),
         "20 Hz (8000 to 768000 play)"},
        {"float over 16 bits.wav", wave(fmt(3, 2, 48000, 16) + signal_data()),
         "float format with 16-bit samples (32 play)"},
        {"12-bit integers.wav", wave(fmt(1, 2, 48000, 12) + signal_data()), "12-bit integer samples"},
        {"ADPCM.wav", wave(fmt(2, 2, 48000, 4) + signal_data()), "format tag 2 (only PCM and float play)"},
        {"unknown sub-format.wav", wave(chunk("fmt ", extensible_body(2, 48000, 16, 1, false)) + signal_data()),
         "unknown extensible sub-format"},
        {"big-endian.wav", "RIFX" + wave(fmt16 + signal_data()).substr(4), "not a RIFF WAVE file"},
        {"text.wav", "x", "shorter than a WAV header"},
        {"many chunks.wav", wave(many_junk + fmt16 + signal_data()), "more than 256 chunks before its samples"},
    };
    // Metadata claiming 2 GB in a file of under 1 KB, before the samples.
    for (const char* id : {"bext", "cue ", "smpl", "iXML", "axml"})
        cases.push_back({std::string("2 GB ") + id + ".wav",
                         wave(fmt16 + chunk_claiming(id, 0x7FFFFFFF, filler) + signal_data(2, 10)),
                         "\"" + std::string(id) + "\" chunk runs past the end of the file"});
    for (const case_t& c : cases)
    {
        put(c.name, c.bytes);
        expect_refused(c.name, c.reason);
    }

    const std::pair<const char*, hostile_file_e> others[] = {{"fifo.wav", hostile_file_e::fifo},
                                                             {"zero device.wav", hostile_file_e::endless_device}};
    for (const auto& [name, kind] : others)
    {
        make_hostile_file(recordings_folder().getChildFile(name).getFullPathName().toStdString(), kind);
        expect_refused(name, "not a regular file");
    }
}

TEST_F(take_files, a_header_cut_anywhere_before_its_first_frame_is_refused)
{
    const std::string full = wave(fmt(1, 2, 48000, 16) + chunk("LIST", "INFOISFT" + le(4, 4) + "test") + signal_data());
    const size_t first_frame_end = full.size() - 4800 * 4 + 4;
    for (size_t length = 0; length < first_frame_end; ++length)
    {
        const std::string name = "cut at " + std::to_string(length) + ".wav";
        put(name, full.substr(0, length));
        const outcome_t o = play_as_the_window_does(name);
        EXPECT_FALSE(o.loaded) << name;
        expect_bounded(o);
    }
    lgr_flush();
    const std::string log = read_text(log_path);
    for (size_t length = 0; length < first_frame_end; ++length)
        EXPECT_EQ(count_of(log, "cut at " + std::to_string(length) + ".wav: "), 1u) << length;
}

TEST_F(take_files, well_formed_takes_play_their_samples_whatever_metadata_they_carry)
{
    struct case_t
    {
        std::string name;
        std::string bytes;
        samples_t samples;
        int rate = 48000;
    };
    std::vector<case_t> cases;
    auto add = [&](const std::string& name, const std::string& fmt_chunk, samples_t s, int rate = 48000,
                   const std::string& before = {}, const std::string& after = {})
    {
        const std::string bytes = wave(fmt_chunk + before + chunk("data", s.bytes) + after);
        cases.push_back({name, bytes, std::move(s), rate});
    };
    for (const int bits : {8, 16, 24, 32})
        add(std::to_string(bits) + "-bit.wav", fmt(1, 2, 48000, bits), make_samples(2, 4800, bits, false));
    add("float.wav", fmt(3, 2, 48000, 32), make_samples(2, 4800, 32, true));
    add("extensible 6 channels.wav", chunk("fmt ", extensible_body(6, 48000, 24, 1)), make_samples(6, 4800, 24, false));
    add("extensible float mono.wav", chunk("fmt ", extensible_body(1, 48000, 32, 3)), make_samples(1, 4800, 32, true));
    add("64 channels.wav", fmt(1, 64, 48000, 16), make_samples(64, 4800, 16, false));
    // Other rates are converted to the host's: a steady level stays that level.
    for (const int rate : {8000, 44100, 96000, 384000, 768000})
        add(std::to_string(rate) + " Hz.wav", fmt(1, 2, rate, 16), make_samples(2, rate / 10, 16, false, 0.25f), rate);

    // Metadata no reader should trust, each in its place before the samples.
    std::string nested; // 600 KB of XML, 200000 levels deep
    for (int i = 0; i < 200000; ++i)
        nested += "<a>";
    add("deep iXML.wav", fmt(1, 2, 48000, 16), make_samples(2, 4800, 16, false), 48000, chunk("iXML", nested));
    add("deep axml.wav", fmt(1, 2, 48000, 16), make_samples(2, 4800, 16, false), 48000, chunk("axml", nested));
    add("lying cue.wav", fmt(1, 2, 48000, 16), make_samples(2, 4800, 16, false), 48000,
        chunk("cue ", le(0x7FFFFFFF, 4) + std::string(24, '\1')));
    add("lying smpl.wav", fmt(1, 2, 48000, 16), make_samples(2, 4800, 16, false), 48000,
        chunk("smpl", std::string(28, '\0') + le(0x7FFFFFFF, 4) + le(0xFFFFFFF0, 4)));
    add("short bext.wav", fmt(1, 2, 48000, 16), make_samples(2, 4800, 16, false), 48000,
        chunk("bext", std::string(10, 'b')));
    add("lying adtl.wav", fmt(1, 2, 48000, 16), make_samples(2, 4800, 16, false), 48000,
        chunk("LIST", "adtl" + chunk_claiming("labl", 0x7FFFFFF0, "abcd")));
    add("metadata after the samples.wav", fmt(1, 2, 48000, 16), make_samples(2, 4800, 16, false), 48000, {},
        chunk_claiming("LIST", 0x7FFFFFF0, "INFO"));

    // Float samples that are not levels: played as silence or at +-4.
    {
        samples_t odd = make_samples(1, 4800, 32, true);
        const float values[] = {NAN, INFINITY, -INFINITY, 3.4e38f, -3.4e38f, 4.5f};
        const float heard[] = {0.0f, 0.0f, 0.0f, 4.0f, -4.0f, 4.0f};
        for (size_t i = 0; i < 6; ++i)
        {
            uint32_t u;
            std::memcpy(&u, &values[i], 4);
            odd.bytes.replace(i * 4, 4, le(u, 4));
            odd.expected[0][i] = heard[i];
        }
        add("odd floats.wav", fmt(3, 1, 48000, 32), odd);
    }
    // Data that claims more than the file holds (a copy cut short, half a frame at its end):
    // what the file holds plays.
    {
        samples_t held = make_samples(2, 4800, 16, false);
        cases.push_back({"cut in its data.wav",
                         wave(fmt(1, 2, 48000, 16) + chunk_claiming("data", 48000 * 4, held.bytes + "\1\2")), held});
        // An RF64 file whose ds64 claims far more than it holds.
        cases.push_back(
            {"lying ds64.wav",
             wave(chunk("ds64", le(0xFFFFFFFFFFFull, 8) + le(0xFFFFFFFFFFull, 8) + le(1u << 30, 8) + le(0, 4)) +
                      fmt(1, 2, 48000, 16) + chunk_claiming("data", 0xFFFFFFFF, held.bytes),
                  "RF64", 0xFFFFFFFF),
             held});
    }
    // A take cut by a crash: its header names the half that was written when it was last
    // rewritten; the rest is not played.
    {
        samples_t all = make_samples(2, 4800, 16, false);
        const std::string bytes = wave(fmt(1, 2, 48000, 16) + chunk_claiming("data", 2400 * 4, all.bytes));
        for (auto& ch : all.expected)
            ch.resize(2400);
        cases.push_back({"crash-cut take.wav", bytes, all});
    }

    for (const case_t& c : cases)
    {
        SCOPED_TRACE(c.name);
        put(c.name, c.bytes);
        const outcome_t o = play_as_the_window_does(c.name);
        ASSERT_TRUE(o.loaded);
        expect_bounded(o);
        const auto& want = c.samples.expected;
        ASSERT_EQ(o.channels, (int)want.size());
        for (size_t ch = 0; ch < want.size(); ++ch)
        {
            const auto& heard = o.heard[ch];
            if (c.rate == (int)c_host_rate)
            {
                ASSERT_EQ(heard.size(), want[ch].size()) << ch;
                for (size_t i = 0; i < heard.size(); ++i)
                    ASSERT_NEAR(heard[i], want[ch][i], 1e-6) << ch << " " << i;
            }
            else
            {
                const double frames = double(want[ch].size()) * c_host_rate / c.rate;
                ASSERT_NEAR((double)heard.size(), frames, 4.0) << ch;
                // Past the converter's start and end, where its filter rings from and into
                // silence: 64 frames at the lower of the two rates.
                const size_t edge = (size_t)(64 * std::max(1.0, c_host_rate / c.rate));
                for (size_t i = edge; i + edge < heard.size(); ++i)
                    ASSERT_NEAR(heard[i], want[ch][0], 1e-4) << ch << " " << i;
            }
        }
    }
    // None was refused.
    lgr_flush();
    EXPECT_EQ(count_of(read_text(log_path), "not played"), 0u);
}

TEST_F(take_files, a_take_at_another_rate_plays_at_the_hosts_rate_without_folding)
{
    // Half a second of a tone at half full scale. What lies above half the host's rate must be
    // filtered out on the way down, not folded back into what the host plays.
    constexpr double c_amplitude = 0.5;
    const struct
    {
        int rate;
        double tone_hz;
        bool heard; ///< the tone is within the host's band
    } rows[] = {{96000, 30000, false}, {96000, 1000, true}, {44100, 1000, true}};
    for (const auto& row : rows)
    {
        const std::string name = std::to_string((int)row.tone_hz) + " Hz at " + std::to_string(row.rate) + ".wav";
        SCOPED_TRACE(name);
        const int frames = row.rate / 2;
        std::string bytes;
        for (int i = 0; i < frames; ++i)
        {
            const float v = float(c_amplitude * std::sin(2 * M_PI * row.tone_hz * i / row.rate));
            uint32_t u;
            std::memcpy(&u, &v, 4);
            bytes += le(u, 4);
        }
        put(name, wave(fmt(3, 1, (uint32_t)row.rate, 32) + chunk("data", bytes)));
        const outcome_t o = play_as_the_window_does(name);
        ASSERT_TRUE(o.loaded);
        expect_bounded(o);
        const std::vector<float>& heard = o.heard[0];
        EXPECT_NEAR((double)heard.size(), frames * c_host_rate / row.rate, 4.0);

        // Away from the take's ends, where the conversion starts from and ends in silence: the
        // tone fitted at its frequency (least squares), and what is left besides.
        constexpr size_t c_edge = 2048;
        ASSERT_GT(heard.size(), 4 * c_edge);
        const double w = 2 * M_PI * row.tone_hz / c_host_rate;
        double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
        for (size_t i = c_edge; i + c_edge < heard.size(); ++i)
        {
            const double s = std::sin(w * double(i)), c = std::cos(w * double(i));
            ss += s * s, sc += s * c, cc += c * c, xs += heard[i] * s, xc += heard[i] * c;
        }
        const double det = ss * cc - sc * sc;
        const double a = row.heard ? (xs * cc - xc * sc) / det : 0.0;
        const double b = row.heard ? (xc * ss - xs * sc) / det : 0.0;
        double rest = 0;
        for (size_t i = c_edge; i + c_edge < heard.size(); ++i)
        {
            const double e = heard[i] - a * std::sin(w * double(i)) - b * std::cos(w * double(i));
            rest += e * e;
        }
        const auto db = [&](double amplitude) { return 20 * std::log10(amplitude / c_amplitude); };
        if (row.heard)
        {
            EXPECT_NEAR(db(std::hypot(a, b)), 0.0, 0.5);
        }
        EXPECT_LT(db(std::sqrt(2 * rest / double(heard.size() - 2 * c_edge))), -60.0);
    }
}

TEST_F(take_files, a_take_the_recorders_writer_made_plays_as_written)
{
    write_wav(recordings_folder().getChildFile("take.wav"), 48000, 2, 24000);
    const outcome_t o = play_as_the_window_does("take.wav");
    ASSERT_TRUE(o.loaded);
    expect_bounded(o);
    ASSERT_EQ(o.channels, 2);
    for (int ch = 0; ch < 2; ++ch)
    {
        ASSERT_EQ(o.heard[(size_t)ch].size(), 24000u);
        for (int i = 0; i < 24000; ++i)
            ASSERT_NEAR(o.heard[(size_t)ch][(size_t)i], test_sample(ch, i), 1.0 / (1 << 23)) << ch << " " << i;
    }
}

// A take of any length or claim costs what the window shows. Sparse takes (a true RF64 header,
// then nothing on disk) of a day and of a year: the first bars show after a slice's read, and
// what the waveform reads for its view is the few seconds the view shows; loaded and not playing, it then does nothing
// more; playing, it reads as the play position moves, with bars ahead of it; its memory stays
// within 1 MiB throughout.
TEST_F(take_files, a_take_of_any_length_costs_what_the_window_shows)
{
    constexpr int64_t c_max_held = int64_t(1) << 20;
    const struct
    {
        const char* name;
        int channels, rate, bits;
        int64_t seconds;
    } rows[] = {{"a day in stereo.wav", 2, 48000, 24, 86400}, {"a year at 8 kHz.wav", 1, 8000, 8, 365 * 86400}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        const int64_t per_second = int64_t(row.rate) * row.channels * row.bits / 8;
        ASSERT_TRUE(write_sparse_wav(recordings_folder().getChildFile(row.name), row.channels, row.rate, row.bits,
                                     false, row.seconds * row.rate));

        owner_t owner;
        audio_player_t player(&owner);
        owner.player = &player;
        player.prepare_to_play(c_block, c_host_rate);
        ASSERT_TRUE(player.load_file(row.name));
        {
            std::unique_lock<std::mutex> lk(owner.mx);
            ASSERT_TRUE(owner.drawn.wait_for(lk, std::chrono::seconds(30), [&] { return owner.picture.size() == 99; }));
            // The bars show as they are made: the first ones after a slice's read at most.
            EXPECT_GT(owner.at_first_bars.bytes_read, 0);
            EXPECT_LE(owner.at_first_bars.bytes_read, audio_thumbnail_t::c_slice_bytes);
            // The view shows 5 s (99 bars of 50 ms): little more was read for it.
            EXPECT_GE(owner.at_picture.bytes_read, 5 * per_second);
            EXPECT_LE(owner.at_picture.bytes_read, 6 * per_second);
            EXPECT_LE(owner.at_picture.bytes_held, c_max_held);
        }

        // Loaded, not playing: no more reading, no more bars.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const thumbnail_work_t idle = player.work_counts();
        {
            std::lock_guard<std::mutex> lk(owner.mx);
            EXPECT_EQ(idle.bytes_read, owner.at_picture.bytes_read);
            EXPECT_EQ(idle.bars_computed, owner.at_picture.bars_computed);
        }
        EXPECT_LE(idle.bytes_held, c_max_held);

        // Playing, blocks at four times real time (the read-ahead comes first, so a host far
        // faster than it would leave the waveform waiting): the view moves a bar per block at
        // most, onto bars made, and what is read follows it.
        player.set_play_state(true);
        std::vector<std::vector<float>> block((size_t)row.channels, std::vector<float>(c_block));
        std::vector<float*> ptrs;
        for (auto& b : block)
            ptrs.push_back(b.data());
        const auto started = std::chrono::steady_clock::now();
        const auto give_up = started + std::chrono::seconds(60);
        int64_t view_ms = 0;
        int64_t most_held = 0;
        for (int blocks = 0; view_ms < 12000 && std::chrono::steady_clock::now() < give_up; ++blocks)
        {
            std::this_thread::sleep_until(
                started + std::chrono::microseconds(blocks * 1000000LL * c_block / (4 * (int64_t)c_host_rate)));
            player.render(ptrs.data(), row.channels, c_block);
            if (blocks % 64 == 0)
                most_held = std::max(most_held, player.work_counts().bytes_held);
            std::lock_guard<std::mutex> lk(owner.mx);
            if (owner.picture_current >= 0 && owner.picture_current < (int)owner.picture.size())
                view_ms = owner.picture[(size_t)owner.picture_current].time_ms;
        }
        ASSERT_GE(view_ms, 12000);
        // Once the player's thread has looked again, the picture of the block that next moves
        // the play position by a bar shows the view's right half full, 99 bars ahead of it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int pictures = 0;
        {
            std::lock_guard<std::mutex> lk(owner.mx);
            pictures = owner.pictures;
        }
        for (int blocks = 0; blocks < 100; ++blocks)
        {
            player.render(ptrs.data(), row.channels, c_block);
            std::unique_lock<std::mutex> lk(owner.mx);
            if (owner.drawn.wait_for(lk, std::chrono::milliseconds(50), [&] { return owner.pictures > pictures; }))
                break;
        }
        {
            std::lock_guard<std::mutex> lk(owner.mx);
            ASSERT_GT(owner.pictures, pictures);
            ASSERT_EQ(owner.picture.size(), 199u);
            EXPECT_EQ(owner.picture_current, 99);
            EXPECT_EQ(owner.picture.back().time_ms - owner.picture[99].time_ms, 99 * 50);
            view_ms = owner.picture[99].time_ms;
        }
        // What was read reaches at most the lead past the view's right edge.
        const thumbnail_work_t played = player.work_counts();
        const int64_t view_bars = view_ms / 50 + 100;
        EXPECT_LE(played.bars_computed, view_bars + 60);
        EXPECT_LE(played.bytes_read, (view_bars + 60) * per_second / 20);
        EXPECT_LE(std::max(most_held, played.bytes_held), c_max_held);
        player.set_play_state(false);

        // The window draws the last picture.
        owner.paint_last_picture(juce::String(row.name));
    }
}
