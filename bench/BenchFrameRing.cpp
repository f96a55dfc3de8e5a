// One frame of all five maps at 2064 x 1544 (point cloud and normals float32C3; depth, confidence and texture
// float32C1) read through the frame ring from channel buffers, next to memcpy of the same bytes into
// already-allocated memory. Prints the ratio ring / memcpy.
#include "NewTavikAPI/internal/TavikFrameRing.h"
#include "NewTavikAPI/internal/FrameRingTools.h"

#include <benchmark/benchmark.h>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kel::api;
using Channel = CommunicationDataBufferManager::CommunicationChannelIndex;

constexpr int Width = 2064;
constexpr int Height = 1544;

uint64_t ElementSize(int channel)
{
    return channel == Channel::PointCloudBuffer || channel == Channel::NormalMapBuffer ? 12 : 4;
}
uint64_t MapBytes(int channel) { return uint64_t(Width) * Height * ElementSize(channel); }

// The control application's side: five channel buffers, one frame written.
struct Control {
    std::string prefix = "kbench-ring-" + std::to_string(getpid());
    std::array<std::unique_ptr<CommunicationDataBuffer>, Channel::Count> buffers;
    FrameCommunicationStruct descriptor;
    int64_t nextId = 0;

    Control()
    {
        for (int channel = 0; channel < Channel::Count; ++channel) {
            buffers[channel] = std::make_unique<CommunicationDataBuffer>(
                prefix + "-" + static_cast<std::string>(Channel(channel)), true, MapBytes(channel), 5, false);
        }
    }
    // Writes the next frame into every buffer and describes it.
    const FrameCommunicationStruct& Write()
    {
        descriptor = FrameCommunicationStruct();
        descriptor.FrameId = nextId++;
        Mat2DCommunicationInfo* infos[] = {&descriptor.DepthMap, &descriptor.PointCloud, &descriptor.Texture,
                                           &descriptor.ConfidenceMap, &descriptor.NormalMap};
        for (int channel = 0; channel < Channel::Count; ++channel) {
            std::vector<unsigned char> data(MapBytes(channel), static_cast<unsigned char>(channel + 1));
            buffers[channel]->Write(data.data(), data.size(), descriptor.FrameId);
            infos[channel]->Size = TavikSize(Width, Height);
            infos[channel]->IsEmpty = false;
            infos[channel]->ElementName = ElementSize(channel) == 12 ? "float32C3" : "float32C1";
            infos[channel]->DataSize = MapBytes(channel);
        }
        return descriptor;
    }
};

Control& TheControl()
{
    static Control control;
    return control;
}

double ringSeconds = 0;
double memcpySeconds = 0;

void BM_ReadFrameThroughRing(benchmark::State& state)
{
    Control& control = TheControl();
    CommunicationDataBufferManager ring(control.prefix, nullptr, nullptr, 5, false);
    const FrameCommunicationStruct& descriptor = control.Write();
    double total = 0;
    for (auto _ : state) {
        ring.Tools->NewFrameArrived(descriptor);
        const auto start = std::chrono::steady_clock::now();
        PFrame frame = ring.ReadFrame();
        benchmark::DoNotOptimize(frame);
        if (!frame) state.SkipWithError("no frame");
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        frame.reset();  // the application's release of the frame is not part of the read
        state.ResumeTiming();
    }
    ringSeconds = total / static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(2 * MapBytes(1) + 3 * MapBytes(0)));
}

// The same bytes copied from the same shared-memory slots into fresh allocations with memcpy: what a read costs
// at least (the frame's buffers are new for every frame too).
void BM_MemcpySameBytes(benchmark::State& state)
{
    namespace bip = boost::interprocess;
    Control& control = TheControl();
    control.Write();
    std::array<bip::mapped_region, Channel::Count> regions;
    std::array<const unsigned char*, Channel::Count> sources{};
    for (int channel = 0; channel < Channel::Count; ++channel) {
        bip::shared_memory_object object(bip::open_only,
                                         (control.prefix + "-" + static_cast<std::string>(Channel(channel))).c_str(),
                                         bip::read_only);
        regions[channel] = bip::mapped_region(object, bip::read_only);
        const uint64_t slot = static_cast<uint64_t>(control.descriptor.FrameId) % 5;
        sources[channel] = static_cast<const unsigned char*>(regions[channel].get_address()) + 52 + 156 * 5 +
                           slot * MapBytes(channel);
    }
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::array<std::unique_ptr<unsigned char[]>, Channel::Count> targets;
        for (int channel = 0; channel < Channel::Count; ++channel) {
            targets[channel].reset(new unsigned char[MapBytes(channel)]);
            std::memcpy(targets[channel].get(), sources[channel], MapBytes(channel));
        }
        benchmark::DoNotOptimize(targets);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        for (auto& target : targets) target.reset();
        state.ResumeTiming();
    }
    memcpySeconds = total / static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(2 * MapBytes(1) + 3 * MapBytes(0)));
}

BENCHMARK(BM_ReadFrameThroughRing)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int channel = 0; channel < Channel::Count; ++channel) TheControl().buffers[channel].reset();
    if (memcpySeconds > 0)
        std::printf("frame read through the ring / memcpy of the same bytes: %.2fx (goal at most 1.5x)\n",
                    ringSeconds / memcpySeconds);
    return 0;
}
