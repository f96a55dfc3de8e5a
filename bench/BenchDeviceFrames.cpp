// End to end: a client fetching every frame through the device API (TavikFactory, PTavik::GetFrame) from
// tavik-control-emulator in freerun at 2064 x 1544 with all five maps, the emulator asked for 30 frames per
// second and, to show the headroom, for its maximum rate. The emulator runs as a separate process; timing starts
// after its READY line. Reported per run: frames fetched per second, the rate at which the emulator announced
// frames (from the frame indices seen), and how many announced frames the client never got (gaps in the frame
// indices). Goal: at least 15 fetched frames per second.
#include "NewTavikAPI/TavikFactory.h"

#include "BenchEmulator.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

void DeviceFrames(benchmark::State& state)
{
    constexpr int Windows = 5;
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
            for (auto _ : state)
                for (int window = 0; window < Windows; ++window)
                    windows.push_back(FetchWindow(*device.operator->(), FramesPerWindow, lastIndex));
            std::vector<double> fetched;
            uint64_t dropped = 0;
            uint64_t announced = 0;
            for (const Window& window : windows) {
                std::printf("  window of %d frames: %.1f fetched/s, %.1f announced/s, %llu dropped\n", FramesPerWindow,
                            window.FetchedPerSecond, window.AnnouncedPerSecond,
                            static_cast<unsigned long long>(window.Dropped));
                fetched.push_back(window.FetchedPerSecond);
                dropped += window.Dropped;
                announced += window.Announced;
            }
            std::sort(fetched.begin(), fetched.end());
            std::printf("end to end at 2064x1544, emulator at --fps %d: fetched frames/s min %.1f median %.1f; "
                        "%llu of %llu announced frames dropped (goal at least 15 fetched/s)\n",
                        fps, fetched.front(), fetched[fetched.size() / 2], static_cast<unsigned long long>(dropped),
                        static_cast<unsigned long long>(announced));
            state.counters["fetched_fps_median"] = fetched[fetched.size() / 2];
            state.counters["dropped"] = static_cast<double>(dropped);
            device->Disconnect();
        }
    }
}
BENCHMARK(DeviceFrames)->ArgName("fps")->Arg(30)->Arg(MaximumFps)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
