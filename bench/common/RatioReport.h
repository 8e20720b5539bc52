#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Runs the registered benchmarks, then prints each measured figure as a ratio against its
// reference from the same run: "<measured> / <reference> = <ratio>". Absolute times vary
// from machine to machine; the ratio is what the benchmarks are read by.
class RatioReport : public benchmark::ConsoleReporter
{
public:
    // pairs: (measured benchmark name, reference benchmark name), names as Google Benchmark reports them.
    static int run(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs)
    {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
            return 1;
        }
        RatioReport reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();

        std::printf("\nratios (lower is faster than the reference):\n");
        int missing = 0;
        for (const auto& pair : pairs) {
            const auto measured = reporter.m_nsPerIteration.find(pair.first);
            const auto reference = reporter.m_nsPerIteration.find(pair.second);
            if (measured == reporter.m_nsPerIteration.end() || reference == reporter.m_nsPerIteration.end() ||
                reference->second <= 0.0) {
                std::printf("  %s / %s: not measured\n", pair.first.c_str(), pair.second.c_str());
                ++missing;
                continue;
            }
            std::printf("  %s / %s = %.2f\n", pair.first.c_str(), pair.second.c_str(),
                        measured->second / reference->second);
        }
        return missing == 0 ? 0 : 1;
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                m_nsPerIteration[run.benchmark_name()] =
                    run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::map<std::string, double> m_nsPerIteration;
};
