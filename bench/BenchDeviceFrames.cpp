// End to end: a client fetching every frame through the device API (TavikFactory, PTavik::GetFrame) from
// tavik-control-emulator in freerun at 2064 x 1544 with all five maps, the emulator asked for 30 frames per
// second and, to show the headroom, for its maximum rate. The emulator runs as a separate process; timing starts
// after its READY line. Reported per run: frames fetched per second, the rate at which the emulator announced
// frames (from the frame indices seen), and how many announced frames the client never got (gaps in the frame
// indices). The first window is the warm-up: printed, left out of the minimum and median. The baseline, from the
// same run: the rate the emulator announces at while the client fetches nothing (frame indices and times of two
// frames some seconds apart, before and after the windows). Goal: at least 15 fetched frames per second.
//
// DeviceFirstFrames: the first frames after each of several connects at 30 frames per second: how long the first
// one takes after StartAcquisition (the trigger in freerun) and after the start of CreateAndConnect, and the
// slowest of the next ones, in frame periods (goal: the first within 2 periods of the trigger, the next ones at the
// camera's rate).
#include "NewTavikAPI/TavikFactory.h"

#include "BenchEmulator.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using namespace kel::api;

// The emulator's highest freerun rate.
constexpr int MaximumFps = 1000;

struct Window {
    double FetchedPerSecond;
    double AnnouncedPerSecond;
    uint64_t Dropped;
    uint64_t Announced;
};

// Fetches frames for one window and counts what the frame indices tell.
Window FetchWindow(TavikInterface& device, int frames, uint64_t& lastIndex)
{
    const uint64_t firstIndex = lastIndex;
    const auto start = std::chrono::steady_clock::now();
    int fetched = 0;
    for (; fetched < frames; ++fetched) {
        PFrame frame = device.GetFrame(TavikTimeout(10000));
        if (!frame) break;
        benchmark::DoNotOptimize(frame->Texture.GetDataPtr());
        lastIndex = frame->Info.FrameIndex;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t announced = lastIndex - firstIndex;
    return {fetched / seconds, static_cast<double>(announced) / seconds,
            announced - static_cast<uint64_t>(fetched), announced};
}

// The rate the emulator announces frames at while the client fetches nothing: between two frames some seconds
// apart, from their indices and the emulator's own time stamps. 0 when a frame did not come.
double IdleAnnouncedPerSecond(Tavik& device)
{
    device.ClearBuffer();
    PFrame before = device.GetFrame(TavikTimeout(10000));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    device.ClearBuffer();
    PFrame after = device.GetFrame(TavikTimeout(10000));
    if (!before || !after || after->Info.FrameTimestamp <= before->Info.FrameTimestamp) return 0;
    return static_cast<double>(after->Info.FrameIndex - before->Info.FrameIndex) /
           (after->Info.FrameTimestamp - before->Info.FrameTimestamp);
}

void DeviceFrames(benchmark::State& state)
{
    constexpr int Windows = 6;  // the first is the warm-up
    constexpr int FramesPerWindow = 90;
    const int fps = static_cast<int>(state.range(0));
    kel::bench::Emulator emulator(
        {"--device", "TavikScanner:BENCH-1", "--modes", "2064x1544", "--fps", std::to_string(fps)});
    if (!emulator.Ready()) {
        state.SkipWithError("the emulator did not start");
        return;
    }
    {
        TavikFactory factory;
        PTavik device = factory.CreateAndConnect("BENCH-1", TavikTimeout(20000));
        if (!device || !(device->TriggerMode = TavikTriggerMode(TavikTriggerMode::Freerun)) ||
            !device->StartAcquisition()) {
            state.SkipWithError("no device from the emulator");
        } else {
            PFrame first = device->GetFrame(TavikTimeout(10000));  // opens the channel buffers
            uint64_t lastIndex = first ? first->Info.FrameIndex : 0;
            first.reset();
            std::vector<Window> windows;
            std::vector<double> idle;
            for (auto _ : state) {
                for (int window = 0; window < Windows; ++window)
                    windows.push_back(FetchWindow(*device.operator->(), FramesPerWindow, lastIndex));
                idle.push_back(IdleAnnouncedPerSecond(*device.operator->()));
                idle.push_back(IdleAnnouncedPerSecond(*device.operator->()));
            }
            std::vector<double> fetched;
            uint64_t dropped = 0;
            uint64_t announced = 0;
            for (size_t index = 0; index < windows.size(); ++index) {
                const Window& window = windows[index];
                std::printf("  %s of %d frames: %.1f fetched/s, %.1f announced/s, %llu dropped\n",
                            index == 0 ? "warm-up window" : "window", FramesPerWindow, window.FetchedPerSecond,
                            window.AnnouncedPerSecond, static_cast<unsigned long long>(window.Dropped));
                if (index == 0) continue;
                fetched.push_back(window.FetchedPerSecond);
                dropped += window.Dropped;
                announced += window.Announced;
            }
            std::sort(fetched.begin(), fetched.end());
            std::sort(idle.begin(), idle.end());
            std::printf("end to end at 2064x1544, emulator at --fps %d: fetched frames/s min %.1f median %.1f; "
                        "%llu of %llu announced frames dropped (warm-up left out; goal at least 15 fetched/s)\n",
                        fps, fetched.front(), fetched[fetched.size() / 2], static_cast<unsigned long long>(dropped),
                        static_cast<unsigned long long>(announced));
            std::printf("  baseline, the emulator announcing while nothing is fetched: %.1f and %.1f frames/s; "
                        "fetched median %.2fx of the lower\n",
                        idle.front(), idle.back(), idle.front() > 0 ? fetched[fetched.size() / 2] / idle.front() : 0);
            state.counters["fetched_fps_median"] = fetched[fetched.size() / 2];
            state.counters["idle_announced_fps"] = idle.front();
            state.counters["dropped"] = static_cast<double>(dropped);
            device->Disconnect();
        }
    }
}
BENCHMARK(DeviceFrames)->ArgName("fps")->Arg(30)->Arg(MaximumFps)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The first frames after each of several connects to one emulator at 30 frames per second: the wait for the first
// from StartAcquisition, and the slowest wait of the next ones, in frame periods.
void DeviceFirstFrames(benchmark::State& state)
{
    constexpr int Connects = 4;
    constexpr int FramesAfterFirst = 8;
    constexpr double PeriodMs = 1000.0 / 30;
    kel::bench::Emulator emulator({"--device", "TavikScanner:BENCH-1", "--modes", "2064x1544", "--fps", "30"});
    if (!emulator.Ready()) {
        state.SkipWithError("the emulator did not start");
        return;
    }
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::time_point from) {
        return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
    };
    std::vector<double> firsts, fromConnect, slowestNext;
    for (auto _ : state) {
        TavikFactory factory;
        for (int connect = 0; connect < Connects; ++connect) {
            const auto connectStart = Clock::now();
            PTavik device = factory.CreateAndConnect("BENCH-1", TavikTimeout(20000));
            if (!device || !(device->TriggerMode = TavikTriggerMode(TavikTriggerMode::Freerun))) {
                state.SkipWithError("no device from the emulator");
                return;
            }
            auto start = Clock::now();
            if (!device->StartAcquisition() || !device->GetFrame(TavikTimeout(20000))) {
                state.SkipWithError("no first frame");
                return;
            }
            firsts.push_back(ms(start));
            fromConnect.push_back(ms(connectStart));
            double slowest = 0;
            for (int frame = 0; frame < FramesAfterFirst; ++frame) {
                start = Clock::now();
                if (!device->GetFrame(TavikTimeout(20000))) break;
                slowest = std::max(slowest, ms(start));
            }
            slowestNext.push_back(slowest);
            device->Disconnect();
        }
    }
    std::printf("first frames after a connect at 30 frames/s (a period is %.1f ms), %d connects:\n", PeriodMs,
                Connects);
    for (size_t i = 0; i < firsts.size(); ++i)
        std::printf("  connect %zu: first frame %.1f ms after the trigger (%.1f periods), %.1f ms after the connect "
                    "began; slowest of the next %d: %.1f ms (%.1f periods)\n",
                    i + 1, firsts[i], firsts[i] / PeriodMs, fromConnect[i], FramesAfterFirst, slowestNext[i],
                    slowestNext[i] / PeriodMs);
    const auto sorted = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values;
    };
    const std::vector<double> trigger = sorted(firsts), connected = sorted(fromConnect), next = sorted(slowestNext);
    std::printf("  first frame from the trigger: min %.1f median %.1f max %.1f ms (goal at most 2 periods, %.1f ms)\n",
                trigger.front(), trigger[trigger.size() / 2], trigger.back(), 2 * PeriodMs);
    std::printf("  first frame from the connect: min %.1f median %.1f max %.1f ms\n", connected.front(),
                connected[connected.size() / 2], connected.back());
    std::printf("  slowest of the next frames: min %.1f median %.1f max %.1f ms (goal the camera's rate, a period "
                "%.1f ms)\n",
                next.front(), next[next.size() / 2], next.back(), PeriodMs);
    state.counters["first_frame_ms_median"] = trigger[trigger.size() / 2];
    state.counters["first_frame_ms_max"] = trigger.back();
    state.counters["connect_to_first_frame_ms_median"] = connected[connected.size() / 2];
    state.counters["slowest_next_frame_ms_median"] = next[next.size() / 2];
}
BENCHMARK(DeviceFirstFrames)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
