// Connecting and disconnecting a device through the device API, against tavik-control-emulator idle in its own
// process: the first CreateAndConnect of a factory that stays alive, every later one, Disconnect, and a factory
// made, asked isTavikControlRunning and dropped (which opens and closes the factory channel). Each is timed in
// rounds of 20 cycles; the median of each round and the median of the rounds are printed with the goal.
#include "NewTavikAPI/TavikFactory.h"

#include "BenchEmulator.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using namespace kel::api;
using Clock = std::chrono::steady_clock;

constexpr int Rounds = 3;
constexpr int CyclesPerRound = 20;
constexpr double GoalMilliseconds = 10.0;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Series {
    const char* What;
    double Goal;  // 0: none
    std::vector<double> RoundMedians;
    std::vector<double> Cycles;  // of the current round

    void Add(double milliseconds) { Cycles.push_back(milliseconds); }
    void EndRound()
    {
        if (!Cycles.empty()) RoundMedians.push_back(Median(Cycles));
        Cycles.clear();
    }
    void Print(benchmark::State& state, const char* counter) const
    {
        if (RoundMedians.empty()) return;
        std::printf("%-52s medians of %d rounds x %d:", What, Rounds, CyclesPerRound);
        for (double median : RoundMedians) std::printf(" %.2f", median);
        std::printf(" ms");
        if (Goal > 0) std::printf(" (goal at most %.0f ms)", Goal);
        std::printf("\n");
        state.counters[counter] = Median(RoundMedians);
    }
};

void DeviceConnect(benchmark::State& state)
{
    kel::bench::Emulator emulator({"--device", "TavikScanner:BENCH-1"});
    if (!emulator.Ready()) {
        state.SkipWithError("the emulator did not start");
        return;
    }
    Series first{"CreateAndConnect, first of a kept factory", 0, {}, {}};
    Series later{"CreateAndConnect, every later one", GoalMilliseconds, {}, {}};
    Series disconnect{"Disconnect", GoalMilliseconds, {}, {}};
    Series ping{"factory create + isTavikControlRunning + drop", GoalMilliseconds, {}, {}};
    for (auto _ : state) {
        for (int round = 0; round < Rounds; ++round) {
            for (int cycle = 0; cycle < CyclesPerRound; ++cycle) {
                TavikFactory factory;
                for (Series* series : {&first, &later}) {
                    auto start = Clock::now();
                    PTavik device = factory.CreateAndConnect("BENCH-1", TavikTimeout(5000));
                    series->Add(MillisecondsSince(start));
                    if (!device) {
                        state.SkipWithError("CreateAndConnect failed");
                        return;
                    }
                    start = Clock::now();
                    device->Disconnect();
                    disconnect.Add(MillisecondsSince(start));
                }
            }
            // No factory is alive between these cycles: each opens and closes the factory channel.
            for (int cycle = 0; cycle < CyclesPerRound; ++cycle) {
                const auto start = Clock::now();
                {
                    TavikFactory factory;
                    if (!factory.isTavikControlRunning()) {
                        state.SkipWithError("the emulator did not answer");
                        return;
                    }
                }
                ping.Add(MillisecondsSince(start));
            }
            for (Series* series : {&first, &later, &disconnect, &ping}) series->EndRound();
        }
    }
    first.Print(state, "first_connect_ms");
    later.Print(state, "later_connect_ms");
    disconnect.Print(state, "disconnect_ms");
    ping.Print(state, "factory_ping_ms");
}
BENCHMARK(DeviceConnect)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
