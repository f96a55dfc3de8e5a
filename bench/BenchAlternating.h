// Ratios measured honestly on a shared machine: the measured call and its baseline run in turns within one run,
// several times each, so that a busy moment hits both alike; the minimum and the median of each are printed and
// the ratio is taken of the minima (the least disturbed runs) and of the medians.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace kel {
namespace bench {

struct Samples {
    std::vector<double> Seconds;

    double Min() const { return *std::min_element(Seconds.begin(), Seconds.end()); }
    double Median() const
    {
        std::vector<double> sorted = Seconds;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
};

// Seconds one call of work takes; prepare (not timed) runs before it.
inline double TimeOnce(const std::function<void()>& work, const std::function<void()>& prepare = nullptr)
{
    if (prepare) prepare();
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Prints both sample sets and their ratios (and the goal, unless 0); returns the ratio of the medians.
inline double PrintRatio(const char* what, const Samples& measured, const char* baselineName, const Samples& baseline,
                         double goal)
{
    std::printf("%s: min %.2f ms, median %.2f ms; %s: min %.2f ms, median %.2f ms (%zu runs each, alternating)\n",
                what, measured.Min() * 1e3, measured.Median() * 1e3, baselineName, baseline.Min() * 1e3,
                baseline.Median() * 1e3, measured.Seconds.size());
    const double medianRatio = measured.Median() / baseline.Median();
    std::printf("  ratio: %.2fx of minima, %.2fx of medians", measured.Min() / baseline.Min(), medianRatio);
    if (goal > 0) std::printf(" (goal at most %.2fx)", goal);
    std::printf("\n");
    return medianRatio;
}

}  // namespace bench
}  // namespace kel
