#pragma once

// Comparisons of our code against a reference doing the same work in the same run.
//
// Every figure is printed as our throughput over the reference's (above 1 = ours is faster),
// with the goal beside it and the raw throughput of both sides. Each comparison runs several
// rounds and alternates which side goes first (ours, reference; reference, ours; ...), so a
// machine that slows down or warms up during the run weighs on both sides alike; the median
// ratio is reported with its min and max.
//
//   bench::RatioReport report(argc, argv);
//   report.add({"unpack 5000 files", "files/s", 0.8, [] { return ours(); }, [] { return unzip(); }});
//   return report.run();
//
// Arguments: --rounds=N (default 5), --filter=TEXT (only comparisons whose name contains TEXT);
// --duration=SECONDS is left to the benchmarks that run for a time.
// A side returns what one round did: units of work and the seconds they took (wall time,
// or CPU time where the comparison is about CPU). A round that measured nothing (no units or
// no time) makes the comparison "not measured" and the program's exit status 1.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct Sample
{
    double units = 0.0;   // work done in the round (bytes, files, messages, frames ...)
    double seconds = 0.0; // what it cost (wall or CPU seconds, as the comparison says)

    double throughput() const { return seconds > 0.0 ? units / seconds : 0.0; }
};

struct Comparison
{
    std::string name;                  // what is compared, e.g. "unpack 5000 small files"
    std::string unit;                  // unit of throughput, e.g. "files/s" or "MB per CPU-s"
    double goal = 1.0;                 // the ratio we aim for (ours / reference); 0: none of its own
    std::function<Sample()> ours;      // one round of our code
    std::function<Sample()> reference; // one round of the reference
    // Where the goal is a throughput of ours rather than a ratio (e.g. 100000 messages per CPU-s): that
    // throughput; the ratio is then printed without a goal of its own. 0: the ratio is the goal.
    double oursAtLeast = 0.0;
};

// Wall-clock stopwatch.
class WallTimer
{
public:
    WallTimer() : m_start(std::chrono::steady_clock::now()) {}
    double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count(); }

private:
    std::chrono::steady_clock::time_point m_start;
};

inline double toSeconds(const timeval& tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// CPU seconds (user + system) of every thread of this process so far.
inline double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

// CPU seconds of the children this process has waited for so far.
inline double childrenCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

// CPU seconds of the calling thread so far.
inline double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class RatioReport
{
public:
    RatioReport(int argc, char** argv)
    {
        for (int i = 1; i < argc; ++i) {
            const char* arg = argv[i];
            if (std::strncmp(arg, "--rounds=", 9) == 0) {
                m_rounds = std::max(1, std::atoi(arg + 9));
            } else if (std::strncmp(arg, "--filter=", 9) == 0) {
                m_filter = arg + 9;
            } else if (std::strncmp(arg, "--duration=", 11) == 0) {
                // For the benchmarks that run for a time (a class, a soak), which read it themselves; the
                // others take it too, so one command line serves every benchmark.
            } else {
                std::fprintf(stderr, "unknown argument %s (use --rounds=N, --filter=TEXT)\n", arg);
                m_badArguments = true;
            }
        }
    }

    void add(Comparison comparison) { m_comparisons.push_back(std::move(comparison)); }

    int rounds() const { return m_rounds; }

    int run()
    {
        if (m_badArguments) {
            return 2;
        }
        int missing = 0;
        std::vector<std::string> lines;
        for (const Comparison& c : m_comparisons) {
            if (!m_filter.empty() && c.name.find(m_filter) == std::string::npos) {
                continue;
            }
            std::vector<double> ratios;
            std::vector<double> ours;
            std::vector<double> reference;
            bool measured = true;
            for (int round = 0; round < m_rounds && measured; ++round) {
                Sample a;
                Sample b;
                if (round % 2 == 0) {
                    a = c.ours();
                    b = c.reference();
                } else {
                    b = c.reference();
                    a = c.ours();
                }
                if (a.throughput() <= 0.0 || b.throughput() <= 0.0) {
                    measured = false;
                    break;
                }
                ours.push_back(a.throughput());
                reference.push_back(b.throughput());
                ratios.push_back(a.throughput() / b.throughput());
                std::printf("  %s, round %d: ours %.4g %s, reference %.4g %s, ratio %s\n", c.name.c_str(), round + 1,
                            a.throughput(), c.unit.c_str(), b.throughput(), c.unit.c_str(),
                            ratioText(ratios.back(), 3).c_str());
                std::fflush(stdout);
            }
            char line[1024];
            const std::string minRatio =
                ratios.empty() ? std::string() : ratioText(*std::min_element(ratios.begin(), ratios.end()));
            const std::string maxRatio =
                ratios.empty() ? std::string() : ratioText(*std::max_element(ratios.begin(), ratios.end()));
            if (!measured) {
                std::snprintf(line, sizeof line, "%s: not measured", c.name.c_str());
                ++missing;
            } else if (c.oursAtLeast > 0.0) {
                const double median = medianOf(ratios);
                const double oursMedian = medianOf(ours);
                std::snprintf(line, sizeof line,
                              "%s: ours / reference = %s (median of %zu; min %s, max %s)\n"
                              "    ours %.4g %s (min %.4g, max %.4g), goal %.4g %s %s; reference %.4g %s (medians)",
                              c.name.c_str(), ratioText(median).c_str(), ratios.size(), minRatio.c_str(),
                              maxRatio.c_str(), oursMedian, c.unit.c_str(), *std::min_element(ours.begin(), ours.end()),
                              *std::max_element(ours.begin(), ours.end()), c.oursAtLeast, c.unit.c_str(),
                              oursMedian >= c.oursAtLeast ? "(met)" : "(not met)", medianOf(reference), c.unit.c_str());
            } else if (c.goal <= 0.0) {
                const double median = medianOf(ratios);
                std::snprintf(line, sizeof line,
                              "%s: ours / reference = %s (median of %zu; min %s, max %s), no goal of its own\n"
                              "    ours %.4g %s, reference %.4g %s (medians)",
                              c.name.c_str(), ratioText(median).c_str(), ratios.size(), minRatio.c_str(),
                              maxRatio.c_str(), medianOf(ours), c.unit.c_str(), medianOf(reference), c.unit.c_str());
            } else {
                const double median = medianOf(ratios);
                std::snprintf(line, sizeof line,
                              "%s: ours / reference = %s (median of %zu; min %s, max %s), goal %.2f %s\n"
                              "    ours %.4g %s, reference %.4g %s (medians)",
                              c.name.c_str(), ratioText(median).c_str(), ratios.size(), minRatio.c_str(),
                              maxRatio.c_str(), c.goal, median >= c.goal ? "(met)" : "(not met)", medianOf(ours),
                              c.unit.c_str(), medianOf(reference), c.unit.c_str());
            }
            lines.emplace_back(line);
        }
        std::printf("\nthroughput ratios (ours / reference; above 1 = ours is faster):\n");
        for (const std::string& line : lines) {
            std::printf("  %s\n", line.c_str());
        }
        return missing == 0 ? 0 : 1;
    }

    // A ratio with decimals places, or with two significant digits where those would show only zeros
    // (a side many times slower than the other).
    static std::string ratioText(double ratio, int decimals = 2)
    {
        char text[32];
        if (ratio > 0.0 && ratio < std::pow(10.0, -decimals) * 10.0)
            std::snprintf(text, sizeof text, "%.2g", ratio);
        else
            std::snprintf(text, sizeof text, "%.*f", decimals, ratio);
        return text;
    }

    static double medianOf(std::vector<double> values)
    {
        if (values.empty()) {
            return 0.0;
        }
        std::sort(values.begin(), values.end());
        const size_t mid = values.size() / 2;
        return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
    }

private:
    std::vector<Comparison> m_comparisons;
    std::string m_filter;
    int m_rounds = 5;
    bool m_badArguments = false;
};

} // namespace bench
