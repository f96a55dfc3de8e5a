// Connecting and disconnecting a device through the device API, against tavik-control-emulator idle in its own
// process: the first CreateAndConnect of a process (a child started for each, which times only that call), the
// first of each new factory, every later one, Disconnect, and a factory made, asked isTavikControlRunning and
// dropped (which opens and closes the factory channel). Each is timed in rounds of 20 cycles (the first of a
// process: one child per cycle, 5 a round); the median of each round is printed with the goal. The baseline from
// the same run: isTavikControlRunning on a factory that stays alive, one command round trip to the emulator.
#include "NewTavikAPI/TavikFactory.h"

#include "BenchEmulator.h"

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace kel::api;
using Clock = std::chrono::steady_clock;

constexpr int Rounds = 3;
constexpr int CyclesPerRound = 20;
constexpr int ProcessesPerRound = 5;
// The role of a child that times the first CreateAndConnect of its process and prints the milliseconds.
constexpr const char* FirstConnectRole = "--first-connect-of-process";
constexpr const char* FirstConnectMarker = "first connect ms: ";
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
    void Print(benchmark::State& state, const char* counter, int cycles = CyclesPerRound) const
    {
        if (RoundMedians.empty()) return;
        std::printf("%-52s medians of %d rounds x %d:", What, Rounds, cycles);
        for (double median : RoundMedians) std::printf(" %.2f", median);
        std::printf(" ms");
        if (Goal > 0) std::printf(" (goal at most %.0f ms)", Goal);
        std::printf("\n");
        state.counters[counter] = Median(RoundMedians);
    }
};

// Milliseconds of the first CreateAndConnect in a new process (this program re-run in its child role), or a
// negative number when it failed.
double FirstConnectOfProcess()
{
    int output[2];
    if (pipe(output) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        close(output[1]);
        execl("/proc/self/exe", "bench_device_connect", FirstConnectRole, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(output[1]);
    // The library may print lines of its own first: the time follows the marker.
    char text[4096] = {};
    size_t got = 0;
    for (ssize_t n; got + 1 < sizeof text && (n = read(output[0], text + got, sizeof text - 1 - got)) > 0;)
        got += static_cast<size_t>(n);
    close(output[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    const char* marker = std::strstr(text, FirstConnectMarker);
    return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && marker != nullptr
               ? std::atof(marker + std::strlen(FirstConnectMarker))
               : -1;
}

int RunFirstConnect()
{
    const auto start = Clock::now();
    TavikFactory factory;
    PTavik device = factory.CreateAndConnect("BENCH-1", TavikTimeout(5000));
    const double milliseconds = MillisecondsSince(start);
    if (!device) return 1;
    device->Disconnect();
    std::printf("%s%.3f\n", FirstConnectMarker, milliseconds);
    return 0;
}

void DeviceConnect(benchmark::State& state)
{
    kel::bench::Emulator emulator({"--device", "TavikScanner:BENCH-1"});
    if (!emulator.Ready()) {
        state.SkipWithError("the emulator did not start");
        return;
    }
    Series firstOfProcess{"CreateAndConnect, first of a process", GoalMilliseconds, {}, {}};
    Series first{"CreateAndConnect, first of a new factory", 0, {}, {}};
    Series later{"CreateAndConnect, every later one", GoalMilliseconds, {}, {}};
    Series disconnect{"Disconnect", GoalMilliseconds, {}, {}};
    Series ping{"factory create + isTavikControlRunning + drop", GoalMilliseconds, {}, {}};
    Series baseline{"baseline: isTavikControlRunning, kept factory", 0, {}, {}};
    for (auto _ : state) {
        for (int round = 0; round < Rounds; ++round) {
            for (int process = 0; process < ProcessesPerRound; ++process) {
                const double milliseconds = FirstConnectOfProcess();
                if (milliseconds < 0) {
                    state.SkipWithError("the first CreateAndConnect of a process failed");
                    return;
                }
                firstOfProcess.Add(milliseconds);
            }
            {
                TavikFactory factory;
                for (int cycle = 0; cycle < CyclesPerRound; ++cycle) {
                    const auto start = Clock::now();
                    if (!factory.isTavikControlRunning()) {
                        state.SkipWithError("the emulator did not answer");
                        return;
                    }
                    baseline.Add(MillisecondsSince(start));
                }
            }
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
            for (Series* series : {&firstOfProcess, &first, &later, &disconnect, &ping, &baseline}) series->EndRound();
        }
    }
    firstOfProcess.Print(state, "first_of_process_ms", ProcessesPerRound);
    first.Print(state, "first_of_factory_ms");
    later.Print(state, "later_connect_ms");
    disconnect.Print(state, "disconnect_ms");
    ping.Print(state, "factory_ping_ms");
    baseline.Print(state, "baseline_ping_ms");
}
BENCHMARK(DeviceConnect)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], FirstConnectRole) == 0) return RunFirstConnect();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
