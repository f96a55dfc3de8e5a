// Frames per second fetched through the device API (TavikFactory, PTavik::GetFrame) from tavik-control-emulator
// in freerun at 2064 x 1544, all five maps. The emulator runs as a separate process; its own frame rate is set
// far above what it can render, so the figure is the end-to-end rate of the pair. Compare with bench_frame_ring
// (one frame read straight from the ring).
#include "NewTavikAPI/TavikFactory.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using namespace kel::api;

pid_t StartEmulator() {
    const pid_t pid = fork();
    if (pid == 0) {
        execl(KEL_EMULATOR_PATH, KEL_EMULATOR_PATH, "--device", "TavikScanner:BENCH-1", "--modes", "2064x1544",
              "--fps", "1000", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

void DeviceFrames(benchmark::State& state) {
    const pid_t emulator = StartEmulator();
    {
        TavikFactory factory;
        PTavik device = factory.CreateAndConnect("BENCH-1", TavikTimeout(20000));
        if (!device || !(device->TriggerMode = TavikTriggerMode(TavikTriggerMode::Freerun)) ||
            !device->StartAcquisition()) {
            state.SkipWithError("no device from the emulator");
        } else {
            device->GetFrame(TavikTimeout(10000));  // first frame opens the channel buffers
            int64_t frames = 0;
            for (auto _ : state) {
                PFrame frame = device->GetFrame(TavikTimeout(10000));
                if (!frame) {
                    state.SkipWithError("no frame");
                    break;
                }
                benchmark::DoNotOptimize(frame->Texture.GetDataPtr());
                ++frames;
            }
            state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
            device->Disconnect();
        }
    }
    kill(emulator, SIGTERM);
    waitpid(emulator, nullptr, 0);
}
BENCHMARK(DeviceFrames)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
