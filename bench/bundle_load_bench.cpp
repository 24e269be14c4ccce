// What loading one of our bundles costs a host: the time to load it and make
// its instance (headless VST3 host, warm page cache), and the shared libraries
// it maps, counted from /proc/self/maps (distinct files named *.so*) before
// and after. Then, as the reference from the same process, what the first AAC
// stream adds: opening libavcodec by the soname the AAC codecs open.
//
// Every run is a fresh child process (a library once mapped stays mapped), so
// each figure is a median over runs of a whole load.
//
//     sonvia_bench_bundle_load [runs]        (default 9)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C"
{
#include <libavcodec/version_major.h>
}
#include "tests/support/headless_host.h"

namespace
{
struct maps_t
{
    size_t libraries = 0;
    bool avcodec = false;
};

maps_t read_maps()
{
    std::ifstream in("/proc/self/maps");
    std::set<std::string> files;
    std::string line;
    while (std::getline(in, line))
    {
        const size_t slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        const std::string path = line.substr(slash);
        const size_t base = path.rfind('/');
        if (path.find(".so", base) != std::string::npos)
            files.insert(path);
    }
    maps_t m;
    m.libraries = files.size();
    for (const std::string& f : files)
        m.avcodec = m.avcodec || f.find("/libavcodec.so") != std::string::npos;
    return m;
}

double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// One run, in this (fresh) process: prints "load_ms host_libs bundle_libs avcodec aac_ms aac_libs".
int child(const char* bundle)
{
    juce::ScopedJuceInitialiser_GUI juce_runtime;
    const maps_t before = read_maps();
    const auto t0 = std::chrono::steady_clock::now();
    juce::String error;
    auto host = sonvia::test::headless_host_t::load(juce::File(juce::String::fromUTF8(bundle)), error);
    if (!host)
    {
        std::fprintf(stderr, "cannot load %s: %s\n", bundle, error.toRawUTF8());
        return 3;
    }
    host->prepare(48000, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    for (int i = 0; i < 4; ++i)
    {
        buffer.clear();
        host->process(buffer, midi, {});
    }
    const double load_ms = ms_since(t0);
    const maps_t loaded = read_maps();

    // What the first AAC stream adds.
    const auto t1 = std::chrono::steady_clock::now();
    const std::string soname = "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR);
    void* avcodec = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    const double aac_ms = ms_since(t1);
    const maps_t with_aac = read_maps();
    std::printf("%f %zu %zu %d %f %zu\n", load_ms, before.libraries, loaded.libraries - before.libraries,
                loaded.avcodec ? 1 : 0, avcodec ? aac_ms : -1.0, with_aac.libraries - before.libraries);
    std::fflush(stdout);
    host.reset();
    // Leave without unloading anything more: only the figures above matter.
    std::_Exit(0);
}

struct run_t
{
    double load_ms = 0, aac_ms = 0;
    size_t host_libs = 0, bundle_libs = 0, aac_libs = 0;
    int avcodec = 0;
};

bool run_child(const char* self, const char* bundle, run_t& out)
{
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0)
        return false;
    const pid_t pid = fork();
    if (pid == 0)
    {
        dup2(pipe_fd[1], 1);
        close(pipe_fd[0]);
        close(pipe_fd[1]);
        execl(self, self, "--child", bundle, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipe_fd[1]);
    std::string text;
    char chunk[256];
    for (ssize_t n; (n = read(pipe_fd[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, size_t(n));
    close(pipe_fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return std::sscanf(text.c_str(), "%lf %zu %zu %d %lf %zu", &out.load_ms, &out.host_libs, &out.bundle_libs,
                       &out.avcodec, &out.aac_ms, &out.aac_libs) == 6;
}

template <typename T>
T median(std::vector<T> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? T{} : v[v.size() / 2];
}
} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--child")
        return child(argv[2]);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const std::pair<const char*, const char*> bundles[] = {
        {"effect", SONVIA_FX_BINARY}, {"instrument", SONVIA_INSTRUMENT_BINARY}, {"receiver", SONVIA_RECEIVER_BINARY}};

    std::printf("%-11s %22s %14s %9s | %28s\n", "bundle", "load+4 blocks ms (min)", "libraries", "libavcodec",
                "reference: first AAC +ms, libs");
    size_t host_libs = 0;
    for (const auto& [name, path] : bundles)
    {
        std::vector<run_t> all;
        for (int i = 0; i < runs; ++i)
        {
            run_t r;
            if (run_child(argv[0], path, r))
                all.push_back(r);
        }
        if (all.empty())
        {
            std::printf("%-11s failed\n", name);
            continue;
        }
        auto pick = [&](auto field)
        {
            std::vector<double> v;
            for (const run_t& r : all)
                v.push_back(double(field(r)));
            return v;
        };
        host_libs = size_t(median(pick([](const run_t& r) { return r.host_libs; })));
        const auto loads = pick([](const run_t& r) { return r.load_ms; });
        std::printf("%-11s %13.1f (%6.1f) %14.0f %9s | %19.1f ms %5.0f\n", name, median(loads),
                    *std::min_element(loads.begin(), loads.end()),
                    median(pick([](const run_t& r) { return r.bundle_libs; })),
                    median(pick([](const run_t& r) { return r.avcodec; })) > 0 ? "mapped" : "not mapped",
                    median(pick([](const run_t& r) { return r.aac_ms; })),
                    median(pick([](const run_t& r) { return r.aac_libs; })));
    }
    std::printf("(libraries: distinct shared objects the bundle added to the host's %zu; %d runs, medians)\n",
                host_libs, runs);
    return 0;
}
