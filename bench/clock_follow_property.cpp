// Following the sender's clock over networks drawn at random, by hand: N draws of every family
// (default 20, the clock differences taken in turn: equal, constant, a step of 100 ppm, a step
// up to 4000 ppm), each hours of simulated time beside a decoder that does not follow, on
// threads. Prints a line per draw (family, seed, parameters, figures, the checks it fails) and
// the worst draw of each family; exits nonzero if any draw fails a check. Build it in Release.
//
//   sonvia_clock_follow_property [--draws N] [--jobs J] [--minutes M] [--family NAME]
//   sonvia_clock_follow_property --family NAME --difference NAME --seed S [--minutes M]  (a replay)
//   --from N draws the same seeds on every run (to compare two builds on the same networks).
//
// Seeds come from the system's random source unless one is given, so the draws are new on
// every run; each line carries what replays it.

#include "tests/receiver/codec/clock_follow_figures.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace clock_follow_world;

namespace
{

struct job_t
{
    draw_t draw;
    figures_t figures;
    std::vector<check_t> checks;
    double worst = 0; ///< the largest score of its checks
    bool passes = true;
};

/// Hours enough for several of the family's events: a jitter level changes every 10-120 minutes.
double default_minutes(family_t f)
{
    return f == family_t::levels ? 240 : 120;
}

std::string line_of(const job_t& j)
{
    std::string failed;
    for (const check_t& c : j.checks)
        if (!c.passes())
        {
            char text[200];
            std::snprintf(text, sizeof text, "%s%s %.6g > %.6g", failed.empty() ? "" : "; ", c.name.c_str(), c.value,
                          c.limit);
            failed += text;
        }
    char head[200];
    std::snprintf(head, sizeof head, "%-9s %-10s seed %10u %4.0f min  %s", name_of(j.draw.family),
                  name_of(j.draw.difference), j.draw.seed, j.draw.minutes, j.passes ? "PASS" : "FAIL");
    return std::string(head) + "  " + j.draw.parameters + "\n    " + describe(j.figures) +
           (failed.empty() ? "" : "\n    failed: " + failed);
}

bool parse_family(const char* text, family_t& out)
{
    for (int i = 0; i < c_families; ++i)
        if (std::strcmp(text, name_of(family_t(i))) == 0)
            return out = family_t(i), true;
    return false;
}

bool parse_difference(const char* text, difference_t& out)
{
    for (int i = 0; i < c_differences; ++i)
        if (std::strcmp(text, name_of(difference_t(i))) == 0)
            return out = difference_t(i), true;
    return false;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: sonvia_clock_follow_property [--draws N] [--jobs J] [--minutes M] [--family NAME]\n"
                 "       [--from N] [--difference NAME --seed S]  (families: jitter levels wifi queue switching moved "
                 "stall; differences: equal constant small_step large_step)\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    int draws = 20;
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    double minutes = 0;
    bool one_family = false, one_difference = false, seeded = false;
    family_t family = family_t::jitter;
    difference_t difference = difference_t::equal;
    uint32_t seed = 0;
    uint32_t from = 0; // 0: fresh draws each run; else the draws' seeds come from this one
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value)
            return usage();
        ++i;
        if (arg == "--draws")
            draws = std::max(1, std::atoi(value));
        else if (arg == "--jobs")
            jobs = unsigned(std::max(1, std::atoi(value)));
        else if (arg == "--minutes")
            minutes = std::atof(value);
        else if (arg == "--from")
            from = uint32_t(std::strtoul(value, nullptr, 10));
        else if (arg == "--seed")
            seed = uint32_t(std::strtoul(value, nullptr, 10)), seeded = true;
        else if (arg == "--family" && parse_family(value, family))
            one_family = true;
        else if (arg == "--difference" && parse_difference(value, difference))
            one_difference = true;
        else
            return usage();
    }
    if (seeded && !(one_family && one_difference))
        return usage(); // a replay names its draw whole

    std::vector<job_t> all;
    std::random_device fresh;
    std::mt19937 repeatable(from);
    const auto source = [&]() { return from != 0 ? uint32_t(repeatable()) : uint32_t(fresh()); };
    for (int f = 0; f < c_families; ++f)
    {
        if (one_family && family_t(f) != family)
            continue;
        const double length = minutes > 0 ? minutes : default_minutes(family_t(f));
        for (int i = 0; i < (seeded ? 1 : draws); ++i)
        {
            const difference_t d = one_difference ? difference : difference_t(i % c_differences);
            job_t j;
            j.draw = draw(family_t(f), d, seeded ? seed : uint32_t(source()), length);
            all.push_back(j);
        }
    }

    std::mutex print_lock;
    std::atomic<size_t> next{0};
    auto work = [&]
    {
        for (size_t i = next++; i < all.size(); i = next++)
        {
            job_t& j = all[i];
            j.figures = measure(j.draw);
            j.checks = checks(j.draw, j.figures);
            for (const check_t& c : j.checks)
                j.worst = std::max(j.worst, c.score()), j.passes = j.passes && c.passes();
            const std::lock_guard<std::mutex> lock(print_lock);
            std::printf("%s\n", line_of(j).c_str());
            std::fflush(stdout);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::min<size_t>(jobs, all.size()); ++t)
        threads.emplace_back(work);
    for (auto& t : threads)
        t.join();

    int failing = 0;
    std::printf("\nWorst draw of each family (the largest share of a check's limit):\n");
    for (int f = 0; f < c_families; ++f)
    {
        const job_t* worst = nullptr;
        int failed = 0, count = 0;
        for (const job_t& j : all)
            if (j.draw.family == family_t(f))
            {
                ++count, failed += !j.passes;
                if (!worst || j.worst > worst->worst)
                    worst = &j;
            }
        if (!worst)
            continue;
        failing += failed;
        std::printf("%s: %d of %d draws fail\n  %s\n", name_of(family_t(f)), failed, count, line_of(*worst).c_str());
    }
    return failing > 0 ? 1 : 0;
}
